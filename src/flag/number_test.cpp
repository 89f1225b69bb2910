// SPDX-License-Identifier: Apache-2.0
#include "flag/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace flag {
namespace {

// Runs tables of literals through parseInt64, parseUint64 and parseBool and compares the whole
// std::expected, so a row fails on a wrong value, on the wrong kind of error, and on success where
// an error is due. A row gives either a plain value or one of the two shared error constants, and
// both convert to the result type of its table. The wording behind the error kinds is checked on
// its own at the end.
template <class T>
struct Case {
  std::string text;
  std::expected<T, NumError> want;
};

// An std::unexpected carries no value type, so the same constant serves the int64_t, uint64_t and
// bool tables.
constexpr auto kSyntax = std::unexpected(NumError::kSyntax);
constexpr auto kRange = std::unexpected(NumError::kRange);

TEST(Number, SignedLiterals) {
  // The limits are lopsided: magnitude 2^63 is accepted only after a minus sign. Syntax wins over
  // range, so twenty nines followed by x are kSyntax although the digits alone overflow. "0b" is
  // too short to count as a prefix, so it is read as octal and fails at the b.
  const Case<int64_t> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-3", -3},
      {"-0", 0},
      {"0x10", 16},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"010", 8},
      {"0100", 64},
      {"00", 0},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0b_1_0", 2},
      {"0_7", 7},
      {"-1_0", -10},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
      {"-0x8000000000000000", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", kRange},
      {"-9223372036854775809", kRange},
      {"18446744073709551616", kRange},
      {"99999999999999999999999999", kRange},
      {"", kSyntax},
      {"+", kSyntax},
      {"-", kSyntax},
      {"+-1", kSyntax},
      {"--1", kSyntax},
      {" 1", kSyntax},
      {"1 ", kSyntax},
      {"1__0", kSyntax},
      {"_1", kSyntax},
      {"1_", kSyntax},
      {"-_1", kSyntax},
      {"0x", kSyntax},
      {"0x_", kSyntax},
      {"0b", kSyntax},
      {"0o", kSyntax},
      {"08", kSyntax},
      {"0_8", kSyntax},
      {"0b2", kSyntax},
      {"0o8", kSyntax},
      {"0xg", kSyntax},
      {"1e3", kSyntax},
      {"1.0", kSyntax},
      {"１", kSyntax},  // a full-width digit is not a digit here
      {"99999999999999999999x", kSyntax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseInt64(c.text), c.want) << c.text;
  }
}

TEST(Number, UnsignedLiterals) {
  // A sign is no digit here, so even "-0" is kSyntax. Sixty-four binary ones are exactly the
  // maximum, while a one followed by sixty-four zeros is 2^64 and overflows at its last digit.
  const Case<uint64_t> cases[] = {
      {"0", 0},
      {"1700000000", 1700000000},
      {"0x10", 16},
      {"010", 8},
      {"0o777", 511},
      {"0b1111", 15},
      {"1_700_000_000", 1700000000},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"0xffff_ffff_ffff_ffff", std::numeric_limits<uint64_t>::max()},
      {"0b" + std::string(64, '1'), std::numeric_limits<uint64_t>::max()},
      {"0b1" + std::string(64, '0'), kRange},
      {"18446744073709551616", kRange},
      {"0x10000000000000000", kRange},
      {"+1", kSyntax},
      {"-1", kSyntax},
      {"-0", kSyntax},
      {"", kSyntax},
      {"1__0", kSyntax},
      {"abc", kSyntax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseUint64(c.text), c.want) << c.text;
  }
}

TEST(Number, BoolWords) {
  // Words must match exactly: mixed case such as "tRUE" and surrounding spaces are rejected. An
  // expected result of false is a held value, distinct from an error.
  const Case<bool> cases[] = {
      {"1", true},      {"t", true},        {"T", true},        {"TRUE", true},   {"true", true},
      {"True", true},   {"0", false},       {"f", false},       {"F", false},     {"FALSE", false},
      {"false", false}, {"False", false},   {"", kSyntax},      {"yes", kSyntax}, {"tRUE", kSyntax},
      {"2", kSyntax},   {" true", kSyntax}, {"true ", kSyntax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseBool(c.text), c.want) << c.text;
  }
}

// These texts end the invalid-value messages that the FlagSet tests expect, so a change of wording
// breaks both.
TEST(Number, Describe) {
  EXPECT_EQ(describe(NumError::kSyntax), "parse error");
  EXPECT_EQ(describe(NumError::kRange), "value out of range");
}

}  // namespace
}  // namespace flag
