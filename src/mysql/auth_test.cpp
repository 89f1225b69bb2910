// SPDX-License-Identifier: Apache-2.0
// Checks the login computations against values from independent implementations. The expected
// values were printed by testdata/gen_auth_vectors.py (Debian's python3-pymysql and python3-nacl:
// PyMySQL's scramble and XOR code, an ed25519 signature computed from its definition, verified
// with PyNaCl and matched against PyMySQL's client_ed25519 response; parsec's from hashlib's PBKDF2
// and PyNaCl's signature, matched against python3-cryptography's); the ed25519 public keys are
// what MariaDB 10.11's ed25519_password() returned for the same passwords, and the parsec salts
// and keys what MariaDB 11.8 stored for its accounts.
#include "mysql/auth.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sodium.h>

#include <memory>
#include <string>

namespace mysql {
namespace {

// Turns each pair of digits into one byte, so "3d1f" gives 0x3d, 0x1f. An odd last digit is
// dropped silently, and std::stoi throws on a pair that does not start with a number, so vectors
// must be written as whole pairs.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up index kDigits correctly. For 0xe4 the
  // indices are 14 and 4, giving "e4"; a signed char would produce a negative index.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Builds passwords longer than one hash block: the accented sample is 10 bytes in UTF-8, so 20
// repetitions make 200 bytes.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(text);
  return out;
}

// `expectedHex` means different things to its two users: the scramble test holds the response
// itself there, while the encryption test holds the plaintext recovered by decrypting.
struct VectorCase {
  std::string password;
  std::string nonceHex;
  std::string expectedHex;
};

// Covers the empty password, which must give an empty response rather than a hash, non-ASCII
// bytes, and a 300-byte password that spans several 64-byte SHA-256 blocks.
TEST(AuthCachingSha2, MatchesReferenceScramble) {
  const VectorCase cases[] = {
      {"", "000102030405060708090a0b0c0d0e0f10111213", ""},
      {"secret", "3d73bba7e8e3f413719c02b0e6d09847e13713ed",
       "4af56a4418c8f140858fbb9588054dcec6e6ab9959f3b60a68f4396382d7f276"},
      {"p\u00e4ssw\u00f6rd", "7f00ff01fe02fd03fc04fb05fa06f907f808f709",
       "535d72d5f3490b44c56f4348af63a0a36107a089ce4f3fc1310d1a384a0e3700"},
      {std::string(300, 'x'), "0a1b2c3d4e5f60718293a4b5c6d7e8f901122334",
       "1af871a4c3a75cbf1472ffdda0b81765d484e8397abf94a60e6536b628fe941b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(scrambleCachingSha2(c.password, unhex(c.nonceHex))), c.expectedHex) << c.password;
  }
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// PEM text of a key's public half; "SubjectPublicKeyInfo" gives "BEGIN PUBLIC KEY", and
// "type-specific" gives PKCS#1's "BEGIN RSA PUBLIC KEY" for an RSA key.
std::string publicPem(EVP_PKEY* key, const char* structure) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", structure, nullptr),
      OSSL_ENCODER_CTX_free);
  unsigned char* data = nullptr;
  size_t size = 0;
  // A failure gives an empty string, which the header check in the encryption test then reports.
  // On success the encoder allocates `data`, so it is copied into the string and released with
  // OPENSSL_free.
  if (!encoder || OSSL_ENCODER_to_data(encoder.get(), &data, &size) != 1) return {};
  std::string pem(reinterpret_cast<char*>(data), size);
  OPENSSL_free(data);
  return pem;
}

// Generating an RSA key is slow, so one key is made on first use and shared by the tests for the
// life of the process. Callers must not free it, and must check for null because generation can
// fail.
EVP_PKEY* rsaKey() {
  static EVP_PKEY* key = EVP_RSA_gen(2048);
  return key;
}

// Reverses encryptOaepSha1, so padding and both digests must match the ones set there. Failures
// come back as marker texts, whose hex form matches no expected value, so the comparison in the
// test fails and shows the marker's bytes.
std::string decryptOaepSha1(EVP_PKEY* key, const std::string& cipher) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
  auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
  size_t size = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &size, in, cipher.size()) != 1) {
    return "<decrypt setup failed>";
  }
  std::string out(size, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size, in,
                       cipher.size()) != 1) {
    return "<decrypt failed>";
  }
  // The sizing call gives only an upper bound, the key size. The second call sets the true
  // plaintext length, and without this trim the result would carry trailing zero bytes.
  out.resize(size);
  return out;
}

// OAEP mixes in fresh random bytes, so the ciphertext differs on every run and cannot be compared
// with a fixed value. The test decrypts it with the private key and compares the plaintext
// instead.
TEST(AuthEncryptPassword, DecryptsToPasswordXorNonceInBothPemForms) {
  ASSERT_NE(rsaKey(), nullptr);
  // In the "secret" case 's' (73) XOR 3d gives 4e, and the seventh byte is the terminating NUL XOR
  // 22, hence the final 22. The 213-byte case shows the nonce repeating every 20 bytes: its NUL
  // sits at index 213, and 213 % 20 = 13 selects nonce byte d7.
  const VectorCase cases[] = {
      {"", "000102030405060708090a0b0c0d0e0f10111213", "00"},
      {"secret", "3d73bba7e8e3f413719c02b0e6d09847e13713ed", "4e7a3919690a22"},
      {"p\u00e4ssw\u00f6rd", "7f00ff01fe02fd03fc04fb05fa06f907f808f709", "0fc35b728d753eb58e60fb"},
      // The longest password a 2048-bit key carries: 256 bytes less OAEP's 42, less the NUL.
      {std::string(213, 'x'), "0a1b2c3d4e5f60718293a4b5c6d7e8f901122334",
       "7263544536271809faebdccdbeaf9081796a5b4c7263544536271809faebdccdbeaf9081796a5b4c"
       "7263544536271809faebdccdbeaf9081796a5b4c7263544536271809faebdccdbeaf9081796a5b4c"
       "7263544536271809faebdccdbeaf9081796a5b4c7263544536271809faebdccdbeaf9081796a5b4c"
       "7263544536271809faebdccdbeaf9081796a5b4c7263544536271809faebdccdbeaf9081796a5b4c"
       "7263544536271809faebdccdbeaf9081796a5b4c7263544536271809faebdccdbeaf9081796a5b4c"
       "7263544536271809faebdccdbed7"},
  };
  const struct {
    const char* structure;
    const char* header;
  } forms[] = {{"SubjectPublicKeyInfo", "-----BEGIN PUBLIC KEY-----"},
               {"type-specific", "-----BEGIN RSA PUBLIC KEY-----"}};
  for (const auto& form : forms) {
    std::string pem = publicPem(rsaKey(), form.structure);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. It proves that the two passes really use different PEM forms.
    ASSERT_EQ(pem.rfind(form.header, 0), 0u) << pem;
    for (const auto& c : cases) {
      auto cipher = encryptPassword(c.password, unhex(c.nonceHex), pem);
      ASSERT_TRUE(cipher.has_value()) << form.structure << ": " << cipher.error().message();
      // RSA output is as long as the modulus, 256 bytes here, whatever the password's length.
      EXPECT_EQ(cipher->size(), 256u);
      EXPECT_EQ(hex(decryptOaepSha1(rsaKey(), *cipher)), c.expectedHex)
          << form.structure << " " << c.password.size();
    }
  }
}

TEST(AuthEncryptPassword, RefusesWhatItCannotEncrypt) {
  ASSERT_NE(rsaKey(), nullptr);
  const std::string rsaPem = publicPem(rsaKey(), "SubjectPublicKeyInfo");
  // An elliptic-curve key is well-formed PEM and a valid public key, so its case shows that the
  // decoder is limited to RSA and does not merely check the syntax.
  PkeyPtr ecKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  ASSERT_NE(ecKey, nullptr);
  std::string corrupt = rsaPem;
  // The header line and its newline take 27 characters, so index 40 lies in the base64 body,
  // within the encoded algorithm identifier. The replacement is always a different but legal
  // base64 letter, so the text still decodes and only its meaning is damaged.
  corrupt[40] = corrupt[40] == 'A' ? 'B' : 'A';
  const std::string nonce = unhex("3d73bba7e8e3f413719c02b0e6d09847e13713ed");
  // Each case breaks one input and keeps the others valid, so the error can be traced to it. The
  // 214-byte password needs 215 bytes with its NUL, one more than the 214 the key has room for.
  const struct {
    std::string password;
    std::string nonce;
    std::string pem;
    std::string error;
  } cases[] = {
      {"secret", nonce, "", "not a valid PEM RSA public key"},
      {"secret", nonce, "ssh-rsa AAAAB3NzaC1yc2E", "not a valid PEM RSA public key"},
      {"secret", nonce, rsaPem.substr(0, rsaPem.size() / 2), "not a valid PEM RSA public key"},
      {"secret", nonce, corrupt, "not a valid PEM RSA public key"},
      {"secret", nonce, publicPem(ecKey.get(), "SubjectPublicKeyInfo"),
       "not a valid PEM RSA public key"},
      {std::string(214, 'x'), nonce, rsaPem,
       "password is too long to encrypt with the server's 2048-bit RSA key"},
      {"secret", "", rsaPem, "no scramble from the server"},
  };
  for (const auto& c : cases) {
    auto cipher = encryptPassword(c.password, c.nonce, c.pem);
    ASSERT_FALSE(cipher.has_value()) << c.error;
    // Only part of the message is matched, because openSslError may append OpenSSL's own reason
    // after the fixed text.
    EXPECT_NE(cipher.error().message().find(c.error), std::string::npos)
        << cipher.error().message();
  }
}

// Each signature is checked in two independent ways: byte for byte against the reference, which
// works because the scheme is deterministic, and by verifying it with the public key the server
// stored. The second check ties the password-to-key derivation to the server's.
TEST(AuthEd25519, SignsWithTheKeyTheServerStores) {
  const std::string nonce =
      unhex("404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f");
  const struct {
    std::string password;
    std::string storedKey;  // base64 without padding, as the server keeps it
    std::string signatureHex;
  } cases[] = {
      {"secret", "ZIcWKRWo7JNfR8FuyvImO+gRTE5aM9tj4RLiWMX0JMI",
       "05329b0340ef1a52f970539509bf636d7e893cc159f22376933154f3a6caf3b4"
       "64dfb1c105283f9ae31a2c240127bfccb4843c778d9ed1d897e362d4c012a60d"},
      {"foo", "vubFBzIrapbfHct1/J72dnUryz5VS7lA6XHH8sIx4TI",
       "704814324e1cea7b1f3fe32fe37f1cbe36322f4a264cc9fbb794eab95842b871"
       "f44f711353b99a26fc4f8098b921bd1995bc60245f9ce51b53ceccbc69860409"},
      {"foo bar", "Y5fV74JAVRMOK2cdnUsYS+WW9sXaaL/o+6WGKOgqnzc",
       "1260344d96f274e48da528675ef65869b01fde81a1eb67111481a6ffbec441c3"
       "3f889b1d56907d780cca367f612956142bc3b7a03c515cc90f370ab50d73e309"},
      {"foobar", "qv2mG6HWCuy32Slb5xhV4THStewNz2VINVPbgk+XAJ8",
       "25a60bcd73dfd25a7f57e9bba227b2d4be2523add3a0f03ac01479bc5f3894fc"
       "6fba2b21e7f3403f7765b44554cb0c7d394983fe6f1288c893393d62dcf74d00"},
      {"", "4LH+dBF+G5W2CKTyId8xR3SyDqZoQjUNUVNxx8aWbG4",
       "e761749a0841742865ece44efbdabc0a2148e4776772eb020bbed5ccd9bad078"
       "09ef6eec70b5f47ef3818554c251a0185bc58649c9ae8579f40c59da1deaa604"},
      {repeat("p\u00e4ssw\u00f6rd", 20), "UBu+SNDEW4Z20QmjqOxqFj5b1yVX6tldE4wi1sg41ns",
       "bc3e6f6cda475e5108591a94004e787e5c5f644fcc48bc3d4c78c4cffc96277b"
       "d012592710068038830157abd572e76a988edea99e59cdfb8c2d65bf6a81e202"},
  };
  // The test calls libsodium directly for base64 and verification, so it initialises the library
  // itself rather than rely on signEd25519 having done so.
  ASSERT_GE(sodium_init(), 0);
  for (const auto& c : cases) {
    std::string signature = signEd25519(c.password, nonce);
    EXPECT_EQ(hex(signature), c.signatureHex) << c.password;
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    size_t keySize = 0;
    // The first null means no characters are skipped. With the last pointer null as well,
    // libsodium rejects text that it cannot consume to the end. The 43 characters must decode to
    // exactly the 32 key bytes, which the next check confirms.
    ASSERT_EQ(sodium_base642bin(key, sizeof key, c.storedKey.data(), c.storedKey.size(), nullptr,
                                &keySize, nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
              0);
    ASSERT_EQ(keySize, sizeof key);
    // Verification takes a bare pointer and reads 64 bytes from it, so the length has to be
    // settled first; ASSERT stops the test if it is wrong.
    ASSERT_EQ(signature.size(), size_t{crypto_sign_BYTES});
    auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
    auto* msg = reinterpret_cast<const unsigned char*>(nonce.data());
    EXPECT_EQ(crypto_sign_verify_detached(sig, msg, nonce.size(), key), 0) << c.password;
    std::string otherNonce = nonce;
    // Flipping a single bit of the nonce must break the signature, which proves that it covers the
    // nonce and could not be replayed for another one.
    otherNonce[0] ^= 1;
    EXPECT_NE(
        crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(otherNonce.data()),
                                    otherNonce.size(), key),
        0);
  }
}

// Checks `signature` of `message` against a public key in the server's base64 form.
bool verifies(std::string_view signature, std::string_view message, std::string_view storedKey) {
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  size_t keySize = 0;
  // The sizes are checked before verifying, because the call below reads a fixed 64-byte signature
  // and 32-byte key. A malformed key or signature also gives false, so a false result is telling
  // only next to a true one for the same key and signature.
  if (sodium_base642bin(key, sizeof key, storedKey.data(), storedKey.size(), nullptr, &keySize,
                        nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      keySize != sizeof key || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key) == 0;
}

TEST(AuthParsec, SignsBothScramblesWithTheKeyTheServerStores) {
  const std::string server =
      unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::string client =
      unhex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf");
  // The iteration counts go straight into ParsecSalt without passing through parseParsecSalt. 4096
  // is 1024 << 2, so a count other than the base one is covered too. The empty password has a
  // stored key and signature like the rest, as it gets no shortcut.
  const struct {
    std::string password;
    uint32_t iterations;
    std::string saltHex;
    std::string storedKey;  // base64 without padding, as the server keeps it
    std::string signatureHex;
  } cases[] = {
      {"secret", 1024, "85123762b99d30708ed1ab93ead935c17e8e",
       "MdVlpBQUL9tQjNePf7djOCleE49meEhe1iC5LEzX5Yk",
       "96587b177d605162f17923a64314561fef64f34872f236129b305141bcf4abba"
       "e702a8506caf6b54b0f3254f6d9a90988098f6ec3dda19c9ce2e7e27b2d9e206"},
      {"", 1024, "72340dd527b148ac692e5c38cbf7ce69a5bc",
       "HguSvzsNwab1ACVl/uLHJLDMctcpTmg7hJrZGpardyM",
       "2bcf35666da4ddb5a07057c394dcbd30ee212b93ea882a41fb6ffebb86a99d3c"
       "a3d32c61e491909bd9110145f560b31b06bda527ae12e9c61562b292db273b08"},
      {repeat("p\u00e4ssw\u00f6rd", 20), 4096, "000102030405060708090a0b0c0d0e0f1011",
       "HbnNtZTKpD7QMVYpli2CVZ5hKMyBqgCyWcFALOOY86c",
       "042bf96e877b4e66e9887eaf29c1862f6914f4201469b05a6e458a26aed179f4"
       "3f882b860fc39585a2afbf89f7c7e97ac85395c3b4dad16bfc6808b05c941608"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto response = signParsec(c.password, {c.iterations, unhex(c.saltHex)}, server, client);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    // The response must open with the client scramble unchanged, followed by the 64 signature
    // bytes.
    EXPECT_EQ(hex(*response), hex(client) + c.signatureHex);
    std::string_view signature = std::string_view(*response).substr(client.size());
    EXPECT_TRUE(verifies(signature, server + client, c.storedKey));
    // Same key and signature, but the scrambles joined the other way round: this pins the order as
    // server first, then client.
    EXPECT_FALSE(verifies(signature, client + server, c.storedKey));
  }
}

TEST(AuthParsec, RefusesScramblesOfOtherSizes) {
  const std::string scramble(32, 's');
  const ParsecSalt salt{1024, "salt"};
  // The server sizes fall one byte either side of 32, plus an empty one. Adding '\0' appends a
  // real character, so that string is 33 bytes long. In the last case the server scramble is
  // valid, because signParsec checks it first and would otherwise report that instead.
  const struct {
    std::string server;
    std::string client;
    std::string error;
  } cases[] = {
      {scramble.substr(1), scramble, "malformed packet: parsec scramble of 31 bytes, not 32"},
      {scramble + '\0', scramble, "malformed packet: parsec scramble of 33 bytes, not 32"},
      {"", scramble, "malformed packet: parsec scramble of 0 bytes, not 32"},
      {scramble, scramble.substr(2), "parsec: client scramble of 30 bytes"},
  };
  for (const auto& c : cases) {
    auto response = signParsec("pw", salt, c.server, c.client);
    ASSERT_FALSE(response.has_value()) << c.error;
    // These errors are built without OpenSSL's reason text, so the whole message can be compared.
    EXPECT_EQ(response.error().message(), c.error);
  }
}

TEST(AuthParsec, ReadsTheServersSalt) {
  const std::string salt18 = unhex("85123762b99d30708ed1ab93ead935c17e8e");
  // Built by appending: GCC 12 at -O3 takes operator+ on a literal for an overlapping copy.
  const auto ext = [](char kdf, char factor, std::string_view salt) {
    std::string out{kdf, factor};
    out.append(salt);
    return out;
  };
  // The refused factors show how the byte is read: the digit '0' is 48 and gives 10 + 48 = 58 in
  // the message, while 0xff must count as 255 and give 265, not as -1. Factors 10 and 11 sit on
  // either side of the limit, as do salts of 255 and 256 bytes.
  const struct {
    std::string extSalt;
    // Zero is free to mark a refusal, since the smallest count that parseParsecSalt returns is
    // 1024.
    uint32_t wantIterations;  // 0: refused with `error`
    std::string wantSalt;
    std::string error;
  } cases[] = {
      {ext('P', 0, salt18), 1024, salt18, ""},
      {ext('P', 3, salt18), 8192, salt18, ""},
      {ext('P', 10, salt18), 1024 << 10, salt18, ""},
      {ext('P', 0, "s"), 1024, "s", ""},
      {ext('P', 1, std::string(255, 's')), 2048, std::string(255, 's'), ""},
      {"", 0, "", "malformed packet: parsec salt too short"},
      {"P", 0, "", "malformed packet: parsec salt too short"},
      {ext('Q', 0, salt18), 0, "",
       "parsec: the server's key derivation (byte 81) is not PBKDF2 ('P')"},
      // The iteration count as the stored form writes it, a digit, is not the wire's.
      {ext('P', '0', salt18), 0, "",
       "parsec: the server asks for 2^58 iterations, more than the 2^20 taken"},
      {ext('P', 11, salt18), 0, "",
       "parsec: the server asks for 2^21 iterations, more than the 2^20 taken"},
      {ext('P', '\xff', salt18), 0, "",
       "parsec: the server asks for 2^265 iterations, more than the 2^20 taken"},
      {ext('P', 0, ""), 0, "", "malformed packet: parsec salt of 0 bytes, not 1 to 255"},
      {ext('P', 0, std::string(256, 's')), 0, "",
       "malformed packet: parsec salt of 256 bytes, not 1 to 255"},
  };
  for (const auto& c : cases) {
    // Four bytes cover the derivation byte, the factor and the start of the salt, which identifies
    // a case without printing a 255-byte salt. Shorter inputs, even the empty one, are simply
    // shown whole.
    SCOPED_TRACE(hex(c.extSalt.substr(0, 4)));
    auto salt = parseParsecSalt(c.extSalt);
    if (c.wantIterations == 0) {
      ASSERT_FALSE(salt.has_value());
      EXPECT_EQ(salt.error().message(), c.error);
    } else {
      ASSERT_TRUE(salt.has_value()) << salt.error().message();
      EXPECT_EQ(salt->iterations, c.wantIterations);
      EXPECT_EQ(salt->salt, c.wantSalt);
    }
  }
}

}  // namespace
}  // namespace mysql
