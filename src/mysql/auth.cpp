// SPDX-License-Identifier: Apache-2.0
// Password computations of the login exchange (see auth.h). Every buffer derived from the password
// is wiped before it is released, so no copy of it outlives the call.
#include "mysql/auth.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <string>

#include "mysql/text.h"
#include "secret/secret.h"

namespace mysql {
namespace {

using Sha256 = std::array<unsigned char, 32>;
using Sha512 = std::array<unsigned char, 64>;
using Scalar = std::array<unsigned char, crypto_core_ed25519_SCALARBYTES>;
using Point = std::array<unsigned char, crypto_core_ed25519_BYTES>;

// OAEP with SHA-1 spends two digests and two bytes of every RSA block.
constexpr size_t kOaepSha1Overhead = 2 * 20 + 2;

constexpr char kParsecPbkdf2 = 'P';
constexpr uint32_t kParsecBaseIterations = 1024;
// 1024 << 10 iterations, about a second's work: a server that asked for more could hold every
// login for minutes.
constexpr int kParsecMaxFactor = 10;
constexpr size_t kParsecMaxSalt = 255;

// Digests of concatenated parts; the parts are never joined into one (secret) buffer.
template <class Digest>
Digest hashParts(const EVP_MD* md, std::initializer_list<std::string_view> parts) {
  Digest out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Only allocation failure makes these fail; the all-zero result then fails the login.
  if (ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1) {
    // Once one update fails, `ok` stays false and the short circuit skips the remaining parts, so
    // a digest over half the input is never finalised and returned as if it were whole.
    bool ok = true;
    for (std::string_view part : parts)
      ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
    if (ok) EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr);
  }
  return out;
}

// Borrows the array without copying it, so a digest can be fed into the next hashParts call
// without a second secret buffer to wipe. The array must outlive the view.
template <size_t N>
std::string_view view(const std::array<unsigned char, N>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

// The OpenSSL error queue is per thread and shared with the TLS code: leave nothing behind.
Error openSslError(std::string what) {
  // Takes the oldest queued entry, usually the root cause, and must run before the queue is
  // cleared. A code of 0 means nothing was queued, and `what` is then the whole message.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::move(what));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return Error(what + ": " + reason);
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Servers send the key in the SubjectPublicKeyInfo form, but a configured key file may hold the
// bare PKCS#1 form; the decoder takes both when no structure is named.
Result<PkeyPtr> readRsaPublicKey(std::string_view pem) {
  EVP_PKEY* pkey = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr,
                                    nullptr),
      OSSL_DECODER_CTX_free);
  if (!decoder) return fail(openSslError("cannot set up RSA public key decoding"));
  // The decoder advances the pointer and reduces the size as it reads, so it is given local copies
  // and `pem` itself is left alone.
  auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  size_t size = pem.size();
  if (OSSL_DECODER_from_data(decoder.get(), &data, &size) != 1 || pkey == nullptr) {
    // This branch is also reached with a null key, which EVP_PKEY_free accepts.
    EVP_PKEY_free(pkey);
    return fail(openSslError("server's RSA public key is not a valid PEM RSA public key"));
  }
  return PkeyPtr(pkey, EVP_PKEY_free);
}

// `plain` may be at most the key size less kOaepSha1Overhead. encryptPassword checks that first,
// so its caller gets a message about the password's length rather than a bare OpenSSL error.
Result<std::string> encryptOaepSha1(EVP_PKEY* pkey, const std::string& plain) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1) {
    return fail(openSslError("cannot set up RSA-OAEP encryption"));
  }
  auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  size_t size = 0;
  // With a null output buffer this call only reports how much room the ciphertext may need. The
  // second call does the encryption and sets `size` to the bytes actually written, to which `out`
  // is then trimmed.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, plain.size()) != 1) {
    return fail(openSslError("RSA encryption of the password failed"));
  }
  std::string out(size, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size, in,
                       plain.size()) != 1) {
    return fail(openSslError("RSA encryption of the password failed"));
  }
  out.resize(size);
  return out;
}

bool sodiumReady() {
  // The static's initialiser runs once, even when several threads log in together. sodium_init
  // returns 1 when the library was already initialised, so every non-negative result counts as
  // ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// x*B for a scalar that needs no further clamping.
Point basePoint(const Scalar& x) {
  Point p{};
  // Fails only for a scalar that is 0 mod L, which a hash output hits with probability 2^-252;
  // the all-zero point then simply fails the login.
  if (crypto_scalarmult_ed25519_base_noclamp(p.data(), x.data()) != 0) p.fill(0);
  return p;
}

// Reduces a 64-byte hash modulo the group order L to a 32-byte scalar. The input is left as it
// was, so wiping it stays the caller's job where it is secret.
Scalar reduceScalar(Sha512& wide) {
  Scalar out{};
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  return out;
}

}  // namespace

std::string scrambleCachingSha2(std::string_view password, std::string_view nonce) {
  if (password.empty()) return {};
  Sha256 stage1 = hashParts<Sha256>(EVP_sha256(), {password});
  // Each guard is declared right after its buffer. Destructors run in reverse order, so the guard
  // acts while the buffer still exists, whichever return is taken.
  WipeOnExit wipe1(stage1);
  Sha256 stage2 = hashParts<Sha256>(EVP_sha256(), {view(stage1)});
  WipeOnExit wipe2(stage2);
  Sha256 mask = hashParts<Sha256>(EVP_sha256(), {view(stage2), nonce});
  WipeOnExit wipe3(mask);
  std::string out(stage1.size(), '\0');
  // A server that keeps SHA256(SHA256(password)) can compute the same mask, XOR it away to recover
  // stage1, and hash that once to compare. This works only if the digest comes before the nonce in
  // the mask, as above.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(stage1[i] ^ mask[i]);
  return out;
}

Result<std::string> encryptPassword(std::string_view password, std::string_view nonce,
                                    std::string_view pemPublicKey) {
  // An empty nonce must be refused before the XOR loop, where `i % nonce.size()` would divide by
  // zero.
  if (nonce.empty()) return fail("no scramble from the server to mix the password with");
  auto pkey = readRsaPublicKey(pemPublicKey);
  if (!pkey) return fail(std::move(pkey.error()));
  int keyBytes = EVP_PKEY_get_size(pkey->get());
  // Compared as int, so that a key of 42 bytes or fewer gives no room instead of wrapping to a
  // huge size_t. A 2048-bit key leaves 256 - 42 = 214 bytes, which is a 213-byte password and its
  // NUL. With no room even the empty password is refused, since it still needs one byte.
  size_t room = keyBytes > static_cast<int>(kOaepSha1Overhead) ? keyBytes - kOaepSha1Overhead : 0;
  if (password.size() + 1 > room) {
    return fail("password is too long to encrypt with the server's " +
                std::to_string(EVP_PKEY_get_bits(pkey->get())) + "-bit RSA key");
  }
  // Sized once, so that no reallocation leaves an unwiped copy of the password behind.
  std::string plain(password.size() + 1, '\0');
  WipeOnExit wipe(plain);
  std::copy(password.begin(), password.end(), plain.begin());
  for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= nonce[i % nonce.size()];
  return encryptOaepSha1(pkey->get(), plain);
}

// The private key is the SHA-512 of the whole password, of whatever length. libsodium's own
// signing call expects a key built from a 32-byte seed, so the signature is put together here from
// scalar operations. Returns an empty string if libsodium cannot start.
std::string signEd25519(std::string_view password, std::string_view nonce) {
  if (!sodiumReady()) return {};
  Sha512 az = hashParts<Sha512>(EVP_sha512(), {password});
  WipeOnExit wipeAz(az);
  Scalar a{};
  WipeOnExit wipeA(a);
  std::copy_n(az.begin(), a.size(), a.begin());
  // Ed25519 clamping: the low three bits are cleared, which makes the scalar a multiple of 8, then
  // bit 255 is cleared and bit 254 set. The stored public key comes from the clamped value, so
  // this must precede basePoint.
  a[0] &= 248;
  a[31] &= 127;
  a[31] |= 64;
  Point publicKey = basePoint(a);

  // The hash half not used for the scalar keys the per-signature secret r, so no random source is
  // needed and equal inputs give equal signatures. Since s = r + k*a, a leaked r would reveal a,
  // which is why both rWide and r are wiped.
  std::string_view prefix = view(az).substr(32);
  Sha512 rWide = hashParts<Sha512>(EVP_sha512(), {prefix, nonce});
  WipeOnExit wipeRWide(rWide);
  Scalar r = reduceScalar(rWide);
  WipeOnExit wipeR(r);
  Point commitment = basePoint(r);

  // The verifier rebuilds k from the same three parts in this order. They are all public, so kWide
  // and k need no wiping.
  Sha512 kWide = hashParts<Sha512>(EVP_sha512(), {view(commitment), view(publicKey), nonce});
  Scalar k = reduceScalar(kWide);
  Scalar ka{};
  WipeOnExit wipeKa(ka);
  crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
  Scalar s{};
  crypto_core_ed25519_scalar_add(s.data(), r.data(), ka.data());

  std::string signature(view(commitment));
  signature.append(view(s));
  return signature;
}

Result<ParsecSalt> parseParsecSalt(std::string_view extSalt) {
  if (extSalt.size() < 2) return fail("malformed packet: parsec salt too short");
  if (extSalt[0] != kParsecPbkdf2) {
    return fail(concat("parsec: the server's key derivation (byte ",
                       static_cast<uint8_t>(extSalt[0]), ") is not PBKDF2 ('P')"));
  }
  // Where char is signed, byte 0xff would read as -1, pass the limit below and become a negative
  // shift. As uint8_t it is 255 and is refused.
  auto factor = static_cast<uint8_t>(extSalt[1]);
  if (factor > kParsecMaxFactor) {
    return fail(concat("parsec: the server asks for 2^", 10 + factor,
                       " iterations, more than the 2^", 10 + kParsecMaxFactor, " taken"));
  }
  std::string_view salt = extSalt.substr(2);
  if (salt.empty() || salt.size() > kParsecMaxSalt) {
    return fail(concat("malformed packet: parsec salt of ", salt.size(), " bytes, not 1 to ",
                       kParsecMaxSalt));
  }
  // A factor of 3 gives 1024 << 3 = 8192 iterations. The largest accepted, 10, gives 1048576, well
  // within uint32_t. The salt is copied, so the result does not depend on the packet buffer.
  return ParsecSalt{kParsecBaseIterations << factor, std::string(salt)};
}

Status checkParsecScramble(std::string_view serverScramble) {
  if (serverScramble.size() == kParsecScrambleSize) return {};
  return fail(concat("malformed packet: parsec scramble of ", serverScramble.size(), " bytes, not ",
                     kParsecScrambleSize));
}

Result<std::string> parsecClientScramble() {
  std::string scramble(kParsecScrambleSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(scramble.data()),
                 static_cast<int>(scramble.size())) != 1) {
    return fail(openSslError("parsec: no random bytes for the client scramble"));
  }
  return scramble;
}

Result<std::string> signParsec(std::string_view password, const ParsecSalt& salt,
                               std::string_view serverScramble, std::string_view clientScramble) {
  if (auto ok = checkParsecScramble(serverScramble); !ok) return fail(ok.error());
  if (clientScramble.size() != kParsecScrambleSize) {
    return fail(concat("parsec: client scramble of ", clientScramble.size(), " bytes"));
  }
  if (!sodiumReady()) return fail("parsec: libsodium cannot be initialised");
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  WipeOnExit wipeSeed(seed);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.salt.data()),
                        static_cast<int>(salt.salt.size()), static_cast<int>(salt.iterations),
                        EVP_sha512(), static_cast<int>(seed.size()), seed.data()) != 1) {
    return fail(openSslError("parsec: key derivation failed"));
  }
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secretKey{};
  WipeOnExit wipeSecretKey(secretKey);
  // libsodium's 64-byte secret key contains the seed itself, so it is wiped just as the seed is.
  if (crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), seed.data()) != 0) {
    return fail("parsec: key pair derivation failed");
  }
  std::string message(serverScramble);
  message.append(clientScramble);
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secretKey.data());
  // The client scramble is sent in front because the server needs it to rebuild the signed
  // message. The response is 32 + 64 = 96 bytes.
  std::string response(clientScramble);
  response.append(view(signature));
  return response;
}

}  // namespace mysql
