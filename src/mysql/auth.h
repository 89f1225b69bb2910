// SPDX-License-Identifier: Apache-2.0
// The password computations of the login exchange: the caching_sha2_password scramble, the
// RSA-encrypted password that caching_sha2_password (full authentication over TCP) and
// sha256_password send, the client_ed25519 signature, and parsec's salted key and signature.
// Pure functions of the password and what the server sent; the exchange of packets around them
// lives with the connection code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"

namespace mysql {

// caching_sha2_password's response to `nonce` (the 20 bytes of auth-plugin-data, without a
// trailing NUL): XOR(SHA256(pw), SHA256(SHA256(SHA256(pw)) + nonce)). An empty password gives an
// empty response.
std::string scrambleCachingSha2(std::string_view password, std::string_view nonce);

// (password + '\0') XOR nonce (nonce repeated), encrypted with RSA-OAEP (SHA-1, MGF1-SHA-1) under
// the server's PEM public key, in either the "BEGIN PUBLIC KEY" or the "BEGIN RSA PUBLIC KEY" form.
// Fails on a key that does not parse as RSA, an empty nonce, or a password too long for the key.
Result<std::string> encryptPassword(std::string_view password, std::string_view nonce,
                                    std::string_view pemPublicKey);

// client_ed25519's 64-byte signature R || S of `nonce` (the server's 32-byte scramble) with the
// Ed25519 key derived from SHA-512(password), as the server's ed25519 plugin derives the public
// key it stores. An empty password is signed like any other.
std::string signEd25519(std::string_view password, std::string_view nonce);

// parsec's scrambles, the server's and the client's, are 32 bytes each.
inline constexpr size_t kParsecScrambleSize = 32;
// Fails unless the server's scramble is 32 bytes.
Status checkParsecScramble(std::string_view serverScramble);

// parsec's ext-salt, the server's answer to the client's empty first packet: 'P' (the key
// derivation: PBKDF2 with HMAC-SHA-512), one byte n for 1024 << n iterations, then the salt.
struct ParsecSalt {
  uint32_t iterations = 0;
  std::string salt;
};
// Fails on another key derivation, more than 1024 << 10 iterations, or a salt that is empty or
// longer than 255 bytes.
Result<ParsecSalt> parseParsecSalt(std::string_view extSalt);

// 32 random bytes from OpenSSL's generator.
Result<std::string> parsecClientScramble();

// parsec's response: `clientScramble` (32 bytes), then the Ed25519 signature of serverScramble
// || clientScramble with the key whose seed is PBKDF2(password, salt), 32 bytes, as the server
// derived the public key it stores. Fails unless both scrambles are 32 bytes.
Result<std::string> signParsec(std::string_view password, const ParsecSalt& salt,
                               std::string_view serverScramble, std::string_view clientScramble);

}  // namespace mysql
