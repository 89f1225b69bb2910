// SPDX-License-Identifier: Apache-2.0
#include "flag/number.h"

#include <array>
#include <limits>

namespace flag {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Splits off the base prefix. A bare leading zero means octal, and the zero itself stays a digit
// so that "0" alone is a valid literal and "0_7" keeps its underscore between two digits.
unsigned takeBase(std::string_view& s, bool& prefixed) {
  prefixed = false;
  if (s.size() >= 3 && s[0] == '0') {
    const char letter = static_cast<char>(s[1] | 0x20);  // ASCII lower case
    const unsigned base = letter == 'x' ? 16 : letter == 'o' ? 8 : letter == 'b' ? 2 : 0;
    if (base != 0) {
      prefixed = true;
      s.remove_prefix(2);
      return base;
    }
  }
  return (!s.empty() && s[0] == '0') ? 8 : 10;
}

// The magnitude of an unsigned literal. The whole text is checked before the range, so that a
// malformed literal is a syntax error however many digits it has.
std::expected<uint64_t, NumError> parseMagnitude(std::string_view s) {
  bool prefixed;
  const unsigned base = takeBase(s, prefixed);
  // An underscore may follow a digit or the base prefix, and must be followed by a digit.
  bool afterDigit = prefixed;
  bool sawDigit = false;
  bool overflow = false;
  uint64_t n = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    if (c == '_') {
      if (!afterDigit) return std::unexpected(NumError::kSyntax);
      afterDigit = false;
      continue;
    }
    const auto d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return std::unexpected(NumError::kSyntax);
    afterDigit = true;
    sawDigit = true;
    if (n > (kMax - d) / base) overflow = true;
    n = n * base + d;
  }
  if (!sawDigit || !afterDigit) return std::unexpected(NumError::kSyntax);
  if (overflow) return std::unexpected(NumError::kRange);
  return n;
}

}  // namespace

std::string_view describe(NumError e) {
  return e == NumError::kRange ? "value out of range" : "parse error";
}

std::expected<int64_t, NumError> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = parseMagnitude(s);
  if (!magnitude) return std::unexpected(magnitude.error());
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  if (negative) {
    if (*magnitude > kLimit) return std::unexpected(NumError::kRange);
    // 0 - m in unsigned arithmetic is the two's complement of m, exact also for INT64_MIN.
    return static_cast<int64_t>(uint64_t{0} - *magnitude);
  }
  if (*magnitude >= kLimit) return std::unexpected(NumError::kRange);
  return static_cast<int64_t>(*magnitude);
}

std::expected<uint64_t, NumError> parseUint64(std::string_view s) { return parseMagnitude(s); }

std::expected<bool, NumError> parseBool(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (auto w : kTrue) {
    if (s == w) return true;
  }
  for (auto w : kFalse) {
    if (s == w) return false;
  }
  return std::unexpected(NumError::kSyntax);
}

}  // namespace flag
