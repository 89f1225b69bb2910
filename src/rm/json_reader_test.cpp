// SPDX-License-Identifier: Apache-2.0
#include "rm/json_reader.h"
#include "rm/piece_source.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Whole, then split inside every token a document of these tests holds.
constexpr std::size_t kSteps[] = {0, 1, 2, 3, 7};

// The document read as one value with nothing after it: empty text when it is valid, else the
// error text.
std::string check(std::string_view doc, std::size_t step) {
  // The reader keeps a reference to the source, so the source is declared first and outlives it.
  PieceSource source(doc, step);
  JsonReader reader(source);
  Status read = reader.skipValue();
  // Skipping stops at the end of the first value, so only this call notices what follows. For "{}
  // x" the skip takes two bytes and succeeds, and the error at offset 3 comes from here.
  if (read) read = reader.finish();
  // Empty text stands for success, so one string comparison covers both outcomes and a mismatch
  // prints the reader's own message.
  return read ? "" : read.error().message();
}

// The document read as one string value, in every piece size: it decodes to `want`, and
// skipping it instead succeeds as well.
void expectStringReads(std::string_view doc, const std::string& want) {
  for (std::size_t step : kSteps) {
    // The skipping path runs first, on a source and reader of its own, because a reader only moves
    // forward and the same bytes cannot be read twice.
    EXPECT_EQ(check(doc, step), "") << doc << " step " << step;
    PieceSource source(doc, step);
    JsonReader reader(source);
    // The text starts non-empty to show that reading replaces it. With the document "" the wanted
    // result is empty, so any leftover would show.
    std::string text = "stale";
    auto read = reader.readString(text);
    // A fatal assertion leaves only this helper, which must return void for that. The calling test
    // goes on with its next case.
    ASSERT_TRUE(read) << doc << ": " << read.error().message();
    EXPECT_EQ(text, want) << doc << " step " << step;
    // Succeeds only if the read also consumed the closing quote, leaving nothing but white space.
    EXPECT_TRUE(reader.finish());
  }
}

// A walk through the pull interface, written out compactly: names and strings as decoded,
// other scalars by their type.
std::string render(JsonReader& reader) {
  // Peeking consumes at most white space, so the enter, read or skip call chosen below still
  // starts at the value's first byte.
  auto type = reader.peek();
  if (!type) return "<" + type.error().message() + ">";
  std::string out;
  if (*type == JsonType::kObject) {
    // Non-fatal on purpose of the return type: the fatal assertions need a function returning
    // void, and this one returns a string.
    EXPECT_TRUE(reader.enterObject());
    out = "{";
    // Each level of the recursion has its own name, so a nested object cannot overwrite the one
    // being printed by its parent.
    std::string name;
    for (;;) {
      auto more = reader.nextMember(name);
      // Three outcomes are told apart here: an error, the end of the object, and a further member.
      // The error must be tested first, since a failed result holds no bool to look at.
      if (!more) return out + "<" + more.error().message() + ">";
      if (!*more) break;
      // The recursive call has to consume exactly one value, because the next request for a member
      // expects a separator or the closing brace. If the nested value fails, its message is put in
      // here, and the next request returns the same error again, so the message appears once more
      // for each enclosing level.
      out += name + ":" + render(reader) + ",";
    }
    return out + "}";
  }
  if (*type == JsonType::kArray) {
    EXPECT_TRUE(reader.enterArray());
    out = "[";
    for (;;) {
      auto more = reader.nextElement();
      if (!more) return out + "<" + more.error().message() + ">";
      if (!*more) break;
      out += render(reader) + ",";
    }
    return out + "]";
  }
  if (*type == JsonType::kString) {
    std::string text = "stale";
    auto read = reader.readString(text);
    return read ? "'" + text + "'" : "<" + read.error().message() + ">";
  }
  // Null, booleans and numbers end up here. The type was told by the first byte alone, so "tru"
  // passes for a boolean until this call checks the rest of it.
  auto skipped = reader.skipValue();
  return skipped ? jsonTypeName(*type) : "<" + skipped.error().message() + ">";
}

TEST(JsonReader, ValidDocuments) {
  // The two strings of raw UTF-8 hold the limits of each sequence length: U+007F, U+0080 and
  // U+07FF, U+0800 and U+FFFF, U+10000 and U+10FFFF, and also U+D7FF and U+E000 on either side of
  // the surrogates. The member name "a" occurs twice in one object, which is accepted: names are
  // not compared with each other.
  const std::string valid[] = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "7",
      "-1234567890123456789012345678901234567890",
      "0.5",
      "-0.0e0",
      "1E+2",
      "1e-2",
      "2.5E10",
      "1e400",  // the grammar has no range: a number too large for a double is still a number
      R"("")",
      R"("plain text")",
      R"("\"\\\/\b\f\n\r\t\u0000\u00e9\uFFFF\ud83d\ude00")",
      "\"\x7F \xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF\"",
      "\"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF\"",
      "[]",
      "{}",
      " \t\r\n[ 1 , \"a\" , [ ] , { } , null ] \t\r\n",
      R"({"a":{"b":[{"c":[[],{}]}]},"a":1,"":"","\u0000":null})",
      R"([-1.5e-3,0,true,false,null,"x",{"k":[0.0]}])",
  };
  for (const auto& doc : valid) {
    for (std::size_t step : kSteps) EXPECT_EQ(check(doc, step), "") << doc << " step " << step;
  }
}

TEST(JsonReader, InvalidDocuments) {
  struct Case {
    // A std::string and not a character pointer, so that documents built with an explicit length
    // can hold a zero byte.
    std::string doc;
    std::string want;  // the error text after "json: parse error at offset "
  };
  // Offsets count from 0 and mostly name the first byte that cannot continue the document, not the
  // start of its token: "nul1" fails at 3. An unknown escape is reported at its backslash instead,
  // while a bad hexadecimal digit is reported at the digit. A number ends where its grammar does,
  // so in "[1.5.2]" the value is 1.5 and the second point, at 4, is judged as a missing separator.
  const Case cases[] = {
      // Not exactly one value.
      {"", "0: unexpected end of input, expected a value"},
      {" \n", "2: unexpected end of input, expected a value"},
      {"{} x", "3: unexpected character 'x' after the value"},
      {"[]{}", "2: unexpected character '{' after the value"},
      {"{}\f", "2: unexpected byte 0x0C after the value"},
      {std::string("{}\0", 3), "2: unexpected byte 0x00 after the value"},
      {"\xEF\xBB\xBF{}", "0: byte order mark before the value"},
      {"\xEF{}", "0: unexpected byte 0xEF, expected a value"},
      {"/**/{}", "0: unexpected character '/', expected a value"},
      {"'a'", "0: unexpected character ''', expected a value"},
      // Literals.
      {"tru", "3: unexpected end of input, expected the literal true"},
      {"True", "0: unexpected character 'T', expected a value"},
      {"nul1", "3: unexpected character '1', expected the literal null"},
      {"falsey", "5: unexpected character 'y' after the value"},
      {"NaN", "0: unexpected character 'N', expected a value"},
      // Numbers.
      {"-", "1: unexpected end of input, expected a digit after '-'"},
      {"-a", "1: unexpected character 'a', expected a digit after '-'"},
      {"+1", "0: unexpected character '+', expected a value"},
      {".5", "0: unexpected character '.', expected a value"},
      {"01", "1: unexpected character '1' after the value"},
      {"-01", "2: unexpected character '1' after the value"},
      {"1.", "2: unexpected end of input, expected a digit after the decimal point"},
      {"1.e3", "2: unexpected character 'e', expected a digit after the decimal point"},
      {"1e", "2: unexpected end of input, expected a digit of the exponent"},
      {"1e+", "3: unexpected end of input, expected a digit of the exponent"},
      {"1E-x", "3: unexpected character 'x', expected a digit of the exponent"},
      {"0x1", "1: unexpected character 'x' after the value"},
      {"[1.5.2]", "4: unexpected character '.', expected ',' or ']'"},
      // Structure.
      {"[", "1: unexpected end of input, expected a value"},
      {"{", "1: unexpected end of input, expected a member name"},
      {"]", "0: unexpected character ']', expected a value"},
      {"[1,]", "3: unexpected character ']', expected a value"},
      {"[,1]", "1: unexpected character ',', expected a value"},
      {"[1 2]", "3: unexpected character '2', expected ',' or ']'"},
      {"[1}", "2: unexpected character '}', expected ',' or ']'"},
      {"{\"a\":1]", "6: unexpected character ']', expected ',' or '}'"},
      {"{,}", "1: unexpected character ',', expected a member name"},
      {"{\"a\":1,}", "7: unexpected character '}', expected a member name"},
      {"{\"a\"}", "4: unexpected character '}', expected ':'"},
      {"{\"a\" 1}", "5: unexpected character '1', expected ':'"},
      {"{\"a\":}", "5: unexpected character '}', expected a value"},
      {"{1:2}", "1: unexpected character '1', expected a member name"},
      {"{'a':2}", "1: unexpected character ''', expected a member name"},
      {"[[[]]", "5: unexpected end of input, expected ',' or ']'"},
      // Strings.
      {"\"abc", "4: unexpected end of input inside a string"},
      {"\"a\\", "3: unexpected end of input inside a string"},
      {"\"a\tb\"", "2: byte 0x09 inside a string (control characters must be escaped)"},
      {std::string("\"a\0\"", 4),
       "2: byte 0x00 inside a string (control characters must be escaped)"},
      {"\"\x1F\"", "1: byte 0x1F inside a string (control characters must be escaped)"},
      {"\"more than a word of text\x01\"",
       "25: byte 0x01 inside a string (control characters must be escaped)"},
      {"\"\\x\"", "1: invalid escape: backslash and character 'x'"},
      {"\"\\U0041\"", "1: invalid escape: backslash and character 'U'"},
      {"\"\\u12\"", "5: unexpected character '\"', expected a hexadecimal digit of a \\u escape"},
      {"\"\\u12g4\"", "5: unexpected character 'g', expected a hexadecimal digit of a \\u escape"},
      // After a lone high surrogate the next escape is still judged, and the string must end.
      {"\"\\ud800\\x\"", "7: invalid escape: backslash and character 'x'"},
      {"\"\\ud800\\u12\"",
       "11: unexpected character '\"', expected a hexadecimal digit of a \\u escape"},
      {"\"\\ud800\\", "8: unexpected end of input inside a string"},
      {"\"\\ud800", "7: unexpected end of input inside a string"},
      // Bytes that are not UTF-8 never hide a control byte or the end of the input.
      {"\"\xC3\x01\"", "2: byte 0x01 inside a string (control characters must be escaped)"},
      {"\"\xF0\x9F\x98", "4: unexpected end of input inside a string"},
      {"\"\xFF", "2: unexpected end of input inside a string"},
      {"[\"\xE2\x82\"\xFF]", "5: unexpected byte 0xFF, expected ',' or ']'"},
      // Errors inside skipped depths are found all the same.
      {"{\"a\":[{\"b\":[1,{\"c\":\"\\q\"}]}]}", "20: invalid escape: backslash and character 'q'"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : kSteps) {
      // Comparing the full text pins the offset for every piece size. With one-byte pieces the
      // reader has to add the bytes of earlier pieces to its place in the current one, or the
      // offsets would differ from those of the whole document.
      EXPECT_EQ(check(c.doc, step), "json: parse error at offset " + c.want)
          << c.doc << " step " << step;
    }
  }
}

// Covers well-formed text only, where each escape or sequence has exactly one decoding.
TEST(JsonReader, StringsAreDecoded) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"(" a b ")", " a b "},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9\u20ac\uffff")", "A\xC3\xA9\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00\uDBFF\uDFFF")", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"("longer than one machine word, \"escaped\" in the middle, and on")",
       "longer than one machine word, \"escaped\" in the middle, and on"},
  };
  for (const auto& c : cases) expectStringReads(c.doc, c.want);
}

// Lone surrogate escapes and bytes that are not UTF-8 are no syntax errors: each lone surrogate
// and each maximal invalid subpart decodes to one U+FFFD, and skipping such a string succeeds.
TEST(JsonReader, InvalidTextDecodesToReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      // Surrogate escapes that are not a high-low pair.
      {R"("\ud800")", r},
      {R"("\uDEAD")", r},
      {R"("\udc00\ud800")", r + r},
      {R"("a\ud800")", "a" + r},
      {R"("\ud800x")", r + "x"},
      {R"("\ud800\n")", r + "\n"},
      {R"("\ud800\u0041")", r + "A"},
      {R"("\ud800\ud800")", r + r},
      {R"("\ud800\ud83d\ude00")", r + "\xF0\x9F\x98\x80"},
      {R"("\ude00\ud83d")", r + r},
      // Stray continuation bytes, bytes that start nothing, overlong forms, surrogates in UTF-8,
      // beyond U+10FFFF: every byte that no well-formed sequence can start from is its own part.
      {"\"\x80\"", r},
      {"\"\xBF\x80\"", r + r},
      {"\"\xC0\x80\"", r + r},
      {"\"\xC1\xBF\"", r + r},
      {"\"\xE0\x80\x80\"", r + r + r},
      {"\"\xF0\x80\x80\"", r + r + r},
      {"\"\xED\xA0\x80\"", r + r + r},
      {"\"\xF4\x90\x80\x80\"", r + r + r + r},
      {"\"\xF5\x80\x80\x80\"", r + r + r + r},
      {"\"\xF5\xF8\xFC\xFE\xFF\"", r + r + r + r + r},
      // A sequence cut short is one part, however much of it came.
      {"\"\xC3\"", r},
      {"\"\xE0\xA0\"", r},
      {"\"\xE2\x82x\"", r + "x"},
      {"\"\xF0\x9F\x98\"", r},
      {"\"\xF0\x9F\x98\xF0\x9F\x98\x80\"", r + "\xF0\x9F\x98\x80"},
      {"\"\xF1\x80\x80\xC3\xA9\"", r + "\xC3\xA9"},
      {"\"a\xE2\x82\xAC-\xE2\x82\"", "a\xE2\x82\xAC-" + r},
      {"\"\xE2\x82\\u0041\"", r + "A"},
      {"\"more than a word of text\xFF\"", "more than a word of text" + r},
  };
  for (const auto& c : cases) expectStringReads(c.doc, c.want);
}

// Uses the calls a real caller would make, in their required order, where the tests above mostly
// skip or read a single value.
TEST(JsonReader, PullWalk) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // The commas in the wanted text come from the rendering, which puts one after each member or
  // element, the last included. The third document breaks off where the separator is due, so its
  // text has the first member, then the error, and no closing brace.
  const Case cases[] = {
      {R"({"a":[1,true,null,"x",{"b":{}}],"c\u0041":-2.5e3,"":[]})",
       "{a:[number,boolean,null,'x',{b:{},},],cA:number,:[],}"},
      {" [ [ ] , { \"k\" : \"v\" } ] ", "[[],{k:'v',},]"},
      {R"({"a":1 "b":2})",
       "{a:number,<json: parse error at offset 7: unexpected character '\"', expected ',' or '}'>"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : kSteps) {
      PieceSource source(c.doc, step);
      JsonReader reader(source);
      EXPECT_EQ(render(reader), c.want) << c.doc << " step " << step;
    }
  }
}

// A caller that matches names against a few known ones keeps only their start, whatever their
// length; the rest of the name is still checked.
TEST(JsonReader, MemberNamesKeptToTheirStart) {
  const std::string doc =
      R"({"abcdef":1,"\u00e9\u00e9":2,"ab":3,"":4,"abcd)" + std::string(100000, 'x') + R"(":5})";
  // The limit counts decoded bytes, not characters: the second name decodes to C3 A9 C3 A9 and is
  // cut in the middle of its second character. A cut name looks the same as a name of exactly that
  // length, so a limit of 3 can only tell apart known names of up to two bytes.
  const std::vector<std::string> want = {"abc", "\xC3\xA9\xC3", "ab", "", "abc"};
  for (std::size_t step : kSteps) {
    PieceSource source(doc, step);
    JsonReader reader(source);
    ASSERT_TRUE(reader.enterObject());
    std::vector<std::string> names;
    // The same string serves all members, so the empty fourth name also shows that the previous
    // "ab" is cleared.
    std::string name = "stale";
    for (;;) {
      auto more = reader.nextMember(name, 3);
      ASSERT_TRUE(more) << more.error().message();
      if (!*more) break;
      names.push_back(name);
      // The value must be consumed before the next member is asked for, even when the name is of
      // no interest.
      ASSERT_TRUE(reader.skipValue());
    }
    EXPECT_EQ(names, want) << "step " << step;
    EXPECT_TRUE(reader.finish());
  }
  // The bad escape is the fifth item of the name, beyond the three bytes kept, and its backslash
  // is at offset 6.
  PieceSource bad(R"({"abcd\q":1})", 0);
  JsonReader reader(bad);
  ASSERT_TRUE(reader.enterObject());
  std::string name;
  auto more = reader.nextMember(name, 3);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message(),
            "json: parse error at offset 6: invalid escape: backslash and character 'q'");
}

TEST(JsonReader, DeepNesting) {
  // At one bit per level this depth takes 200000 / 8 = 25000 bytes of stack. The rendering helper
  // calls itself for each level, so these documents go through the skipping check instead.
  constexpr std::size_t kDepth = 200000;
  std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  for (std::size_t i = 0; i < kDepth; ++i) objects += R"({"a":)";
  objects += "null" + std::string(kDepth, '}');
  // Puts an array, an object and then arrays on the stack, so that the bits differ between levels;
  // the other two documents have all bits alike.
  const std::string mixed = R"([{"a":)" + arrays + "}]";

  for (const auto& deep : {arrays, objects, mixed}) {
    for (std::size_t step : {0, 1}) {
      EXPECT_EQ(check(deep, step), "");
      // Without its last byte the document leaves just the outermost container open, so the error
      // shows that the reader still knows of it after closing all the others.
      std::string cut = deep.substr(0, deep.size() - 1);
      EXPECT_NE(check(cut, step).find("unexpected end of input"), std::string::npos);
    }
  }
  // The opening brackets fill offsets 0 to 199999. In the second check the 1 takes offset 200000,
  // and the brace after it is refused because the innermost level is an array.
  EXPECT_EQ(check(std::string(kDepth, '[') + '}', 0),
            "json: parse error at offset 200000: unexpected character '}', expected a value");
  EXPECT_EQ(check(std::string(kDepth, '[') + "1}", 0),
            "json: parse error at offset 200001: unexpected character '}', expected ',' or ']'");
}

TEST(JsonReader, ReadFailureIsReturnedUnchanged) {
  // Cut inside a string, a number, a literal, between tokens, and after a complete value.
  for (std::string_view text : {R"({"a":"b)", R"({"a":12)", R"([tr)", R"([1,)", R"({})"}) {
    for (std::size_t step : {0, 1}) {
      PieceSource source(text, step, /*failAtEnd=*/true);
      JsonReader reader(source);
      // For "{}" this succeeds, as the closing brace completes the value. The failure then comes
      // from finishing, which has to ask for more input to know that nothing follows.
      Status read = reader.skipValue();
      if (read) read = reader.finish();
      ASSERT_FALSE(read) << text;
      // No "json:" prefix and no offset: a failed read must not be taken for the end of the input,
      // which would report a truncated document as a syntax error.
      EXPECT_EQ(read.error().message(), "connection reset") << text;
      EXPECT_EQ(read.error().kind(), ErrorKind::kSystem) << text;
    }
  }
}

TEST(JsonReader, FirstErrorSticks) {
  PieceSource source(R"([1,x] [2])", 0);
  JsonReader reader(source);
  ASSERT_TRUE(reader.enterArray());
  ASSERT_TRUE(reader.nextElement());
  ASSERT_TRUE(reader.skipValue());
  // Takes the comma and reports another element without judging it, so the x is found only by the
  // peek. The assertion checks that there was no error, not that the answer was true.
  ASSERT_TRUE(reader.nextElement());
  const std::string want =
      "json: parse error at offset 3: unexpected character 'x', expected a value";
  auto type = reader.peek();
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().message(), want);
  // Each call would do something different on a healthy reader, yet all return the stored error
  // with its offset of 3, and none moves on to the text after the x.
  EXPECT_EQ(reader.skipValue().error().message(), want);
  EXPECT_EQ(reader.nextElement().error().message(), want);
  EXPECT_EQ(reader.finish().error().message(), want);
}

}  // namespace
