// SPDX-License-Identifier: Apache-2.0
// The literal forms that integer and boolean options accept. Integers follow the usual source
// literal rules: decimal, 0x/0X hexadecimal, 0o/0O or bare-leading-zero octal, 0b/0B binary, with
// single underscores between digits (and after a base prefix) for readability.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace flag {

enum class NumError {
  kSyntax,  // not a literal of the accepted form: "parse error"
  kRange,   // a well-formed literal whose value does not fit: "value out of range"
};

// The text that option messages show for `e`.
std::string_view describe(NumError e);

// A literal with an optional leading "+" or "-".
std::expected<int64_t, NumError> parseInt64(std::string_view s);
// A literal without a sign.
std::expected<uint64_t, NumError> parseUint64(std::string_view s);
// 1 t T TRUE true True / 0 f F FALSE false False.
std::expected<bool, NumError> parseBool(std::string_view s);

}  // namespace flag
