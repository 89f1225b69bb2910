// SPDX-License-Identifier: Apache-2.0
#include "flag/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace flag {
namespace {

TEST(Quote, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"-1", R"("-1")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"tab\there", R"("tab\there")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                 // é printable
      {"\xc2\xa0", R"("\u00a0")"},                        // no-break space
      {"\xc2\xad", R"("\u00ad")"},                        // soft hyphen
      {"\xc2\x85", R"("\u0085")"},                        // C1 control
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},  // line and paragraph separators
      {"\xef\xbb\xbf", R"("\ufeff")"},                    // byte order mark
      {"\xe2\x80\x8b", R"("\u200b")"},                    // zero width space
      {"\xe3\x80\x80", R"("\u3000")"},                    // ideographic space
      {"\xee\x80\x80", R"("\ue000")"},                    // private use
      {"\xef\xbf\xbe", R"("\ufffe")"},                    // noncharacter
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},               // U+FFFD itself is printable
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},       // emoji
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},  // plane 16 private use
      {"\xcd\xb8", R"("\u0378")"},              // unassigned among the Greek letters
      {"\xf0\x9f\xaf\xba", R"("\U0001fbfa")"},  // unassigned among the symbols
      {"a\xcc\x80", "\"a\xcc\x80\""},           // combining grave accent
      // Invalid UTF-8: every byte that does not start a valid sequence shows as \xNN.
      {"\xff", R"("\xff")"},
      {"a\x80z", R"("a\x80z")"},
      {"\xc3", R"("\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong slash
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong slash
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << c.want;
  }
}

TEST(Quote, PrintableClasses) {
  struct Case {
    char32_t c;
    bool want;
  };
  const Case cases[] = {
      {U' ', true},      {U'~', true},    {0x1F, false},    {0x7F, false},   {0x80, false},
      {0x9F, false},     {0xA0, false},   {0xA1, true},     {0xAD, false},   {0xFF, true},
      {0x0301, true},    {0x0600, false}, {0x0620, true},   {0x1680, false}, {0x2000, false},
      {0x200D, false},   {0x2010, true},  {0x2028, false},  {0x2029, false}, {0x202F, false},
      {0x2030, true},    {0x2060, false}, {0x20AC, true},   {0x3000, false}, {0x3001, true},
      {0xD800, false},   {0xE000, false}, {0xF8FF, false},  {0xF900, true},  {0xFDD0, false},
      {0xFEFF, false},   {0xFFFC, true},  {0xFFFD, true},   {0xFFFF, false}, {0x1F600, true},
      {0x1D173, false},  {0x20000, true}, {0x50000, false}, {0xE0100, true}, {0xE01F0, false},
      {0x10FFFF, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPrint(c.c), c.want) << std::hex << static_cast<uint32_t>(c.c);
  }
}

// One row per general category, and code points of the scripts that the table's Unicode version
// added, so that a table built from other data, or without the ranges that UnicodeData.txt gives
// by their first and last code point, shows here.
TEST(Quote, PrintableIsTheGeneralCategory) {
  struct Case {
    char32_t c;
    bool want;
  };
  const Case cases[] = {
      {0x0041, true},    // Lu
      {0x00DF, true},    // Ll
      {0x01C5, true},    // Lt
      {0x02B0, true},    // Lm
      {0x05D0, true},    // Lo
      {0x0300, true},    // Mn
      {0x0903, true},    // Mc
      {0x20DD, true},    // Me
      {0x0660, true},    // Nd
      {0x2160, true},    // Nl
      {0x00B2, true},    // No
      {0x2E3A, true},    // Pd
      {0x00AB, true},    // Pi
      {0x00A7, true},    // Po
      {0x002B, true},    // Sm
      {0x20BF, true},    // Sc
      {0x005E, true},    // Sk
      {0x1F600, true},   // So
      {0x0020, true},    // Zs, the one printable separator
      {0x00A0, false},   // Zs
      {0x3000, false},   // Zs
      {0x2028, false},   // Zl
      {0x2029, false},   // Zp
      {0x0085, false},   // Cc
      {0x00AD, false},   // Cf
      {0xFEFF, false},   // Cf
      {0x13430, false},  // Cf
      {0xE0001, false},  // Cf
      {0xDFFF, false},   // Cs
      {0xE000, false},   // Co
      {0xF0000, false},  // Co
      {0x0378, false},   // Cn
      {0x2065, false},   // Cn
      {0x1FBFA, false},  // Cn
      {0x2FA1E, false},  // Cn
      {0xEFFFD, false},  // Cn
      {0x0560, true},    // added in 11.0
      {0x11F00, true},   // added in 15.0
      {0x1E030, true},   // added in 15.0
      {0x4E00, true},    // first of a range given by its ends
      {0x9FFF, true},    // last of it
      {0x31350, true},   // first of the newest range
      {0x323AF, true},   // last of it
      {0x323B0, false},  // just after it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPrint(c.c), c.want) << std::hex << static_cast<uint32_t>(c.c);
  }
}

}  // namespace
}  // namespace flag
