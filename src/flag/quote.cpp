#include "flag/quote.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace flag {
namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

// Code points that are not printable, sorted and disjoint: the control, format, separator,
// surrogate and private-use characters, the noncharacters, and the wide unassigned stretches of
// the upper planes.
constexpr std::array kNotPrintable = std::to_array<Range>({
    {0x0000, 0x001F},    {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},    {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD},  {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},  {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x323B0, 0xE00FF},
    {0xE01F0, 0x10FFFF},
});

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
  auto it = std::upper_bound(kNotPrintable.begin(), kNotPrintable.end(), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  if (it == kNotPrintable.begin()) return true;
  --it;
  return c > it->hi;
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
