// SPDX-License-Identifier: Apache-2.0
// Fuzz target for %q: any bytes must come out as one double-quoted text that is valid UTF-8, holds
// no raw control byte and no character that isPrint refuses, escapes exactly the non-printable
// characters, and reads back to the very bytes it was made from.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "flag/quote.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Decodes one well-formed UTF-8 sequence at the start of `s` (RFC 3629: no overlong forms, no
// surrogates, nothing beyond U+10FFFF); nullopt for anything else.
std::optional<std::pair<char32_t, size_t>> decodeOne(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x80) return std::pair<char32_t, size_t>{b(0), 1};
  size_t len = b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : b(0) >= 0xC0 ? 2 : 0;
  if (len == 0 || b(0) > 0xF4 || s.size() < len) return std::nullopt;
  char32_t c = b(0) & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b(i) & 0x3F);
  }
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, size_t>{c, len};
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// `digits` lower-case hex digits at the start of `s`.
char32_t readHex(std::string_view s, size_t digits) {
  check(s.size() >= digits);
  char32_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char d = s[i];
    check((d >= '0' && d <= '9') || (d >= 'a' && d <= 'f'));
    v = v * 16 + static_cast<char32_t>(d <= '9' ? d - '0' : d - 'a' + 10);
  }
  return v;
}

// Reads a quoted text back into its bytes, checking each escape on the way: an escape stands
// only for what quote() must not show raw. `original` is what was quoted.
std::string unquote(std::string_view q, std::string_view original) {
  check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  q = q.substr(1, q.size() - 2);
  std::string out;
  while (!q.empty()) {
    const auto one = decodeOne(q);
    check(one.has_value());
    const auto [c, len] = *one;
    if (c != '\\') {
      check(c != '"' && flag::isPrint(c));
      out += q.substr(0, len);
      q.remove_prefix(len);
      continue;
    }
    check(q.size() >= 2);
    const char kind = q[1];
    q.remove_prefix(2);
    constexpr std::string_view kCEscapes = "abtnvfr";  // \a (7) to \r (13)
    if (kind == '"' || kind == '\\') {
      out += kind;
    } else if (auto pos = kCEscapes.find(kind); pos != std::string_view::npos) {
      out += static_cast<char>('\a' + pos);
    } else if (kind == 'x') {
      const char32_t byte = readHex(q, 2);
      q.remove_prefix(2);
      // An ASCII byte is escaped so only when it is a control without a C escape; a high byte
      // only when it starts no valid sequence.
      check(byte >= 0x80 || (!flag::isPrint(byte) && (byte < '\a' || byte > '\r')));
      check(byte < 0x80 || out.size() >= original.size() ||
            !decodeOne(original.substr(out.size())).has_value());
      out += static_cast<char>(byte);
    } else if (kind == 'u' || kind == 'U') {
      const size_t digits = kind == 'u' ? 4 : 8;
      const char32_t cp = readHex(q, digits);
      q.remove_prefix(digits);
      check(cp >= 0x80 && cp <= 0x10FFFF && !flag::isPrint(cp) && (kind == 'u') == (cp < 0x10000));
      appendUtf8(out, cp);
    } else {
      check(false);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = flag::quote(input);
  check(unquote(quoted, input) == input);
  return 0;
}
