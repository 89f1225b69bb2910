// SPDX-License-Identifier: Apache-2.0
#include "flag/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace flag {
namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

// Code points shown as they are, generated from one version of the Unicode character database.
constexpr Range kPrintable[] = {
#include "flag/printable_table.inc"
};

constexpr bool sortedAndDisjoint() {
  for (size_t i = 0; i < std::size(kPrintable); ++i) {
    if (kPrintable[i].lo > kPrintable[i].hi) return false;
    if (i > 0 && kPrintable[i - 1].hi >= kPrintable[i].lo) return false;
  }
  return true;
}
static_assert(sortedAndDisjoint(), "the binary search in isPrint needs ordered ranges");

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at the start of `s`. Returns its length, or 0 when the sequence is
// invalid (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
size_t decodeUtf8(std::string_view s, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 < 0x80) {
    c = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Only the second byte has the narrowed range; the rest are plain continuation bytes.
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  return len;
}

void appendEscaped(std::string& out, char32_t c, std::string_view raw) {
  if (c == '"' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
    return;
  }
  if (isPrint(c)) {
    out += raw;
    return;
  }
  // The C escapes in the order of their code points, \a (7) to \r (13).
  static constexpr std::string_view kCEscapes[] = {"\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};
  if (c >= '\a' && c <= '\r') {
    out += kCEscapes[c - '\a'];
    return;
  }
  if (c < 0x80) {
    out += "\\x";
    appendHex(out, c, 2);
  } else if (c < 0x10000) {
    out += "\\u";
    appendHex(out, c, 4);
  } else {
    out += "\\U";
    appendHex(out, c, 8);
  }
}

}  // namespace

bool isPrint(char32_t c) {
  // The first range that ends at or after c holds c, or c lies in the gap before it.
  const Range* it = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), c,
                                     [](const Range& r, char32_t v) { return r.hi < v; });
  return it != std::end(kPrintable) && it->lo <= c;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    char32_t c = 0;
    const size_t len = decodeUtf8(s, c);
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    appendEscaped(out, c, s.substr(0, len));
    s.remove_prefix(len);
  }
  out += '"';
  return out;
}

}  // namespace flag
