// SPDX-License-Identifier: Apache-2.0
// The reader scans the current piece in place with tight loops and falls back to one byte at a
// time, through peekByte(), only where a piece ends. Every token is thus read byte by byte when it
// has to be, so a token split between pieces needs no buffer of its own: the only text kept is
// the string the caller asked for, handed to its sink as it arrives.
#include "rm/json_reader.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::array<bool, 256> byteTable(bool (*pred)(int)) {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = pred(c);
  return table;
}

constexpr auto kSpace =
    byteTable([](int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
// Bytes that stand for themselves inside a string: printable ASCII but the quote and backslash.
constexpr auto kPlain =
    byteTable([](int c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; });

bool isDigit(int c) { return c >= '0' && c <= '9'; }

// True when any of the eight bytes in `w` may end a run of plain string bytes: a quote, a
// backslash, a control character or a non-ASCII byte. It may be true for other words too; the
// byte loop after it decides.
bool mayEndPlainRun(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  std::uint64_t quote = w ^ (kOnes * '"');
  std::uint64_t backslash = w ^ (kOnes * '\\');
  std::uint64_t zeroQuote = (quote - kOnes) & ~quote;
  std::uint64_t zeroBackslash = (backslash - kOnes) & ~backslash;
  std::uint64_t control = w - kOnes * 0x20;
  return ((zeroQuote | zeroBackslash | control | w) & kHigh) != 0;
}

std::string describeByte(int c) {
  char text[32];
  if (c >= 0x20 && c < 0x7F) {
    std::snprintf(text, sizeof text, "character '%c'", c);
  } else {
    std::snprintf(text, sizeof text, "byte 0x%02X", static_cast<unsigned>(c));
  }
  return text;
}

constexpr unsigned kReplacement = 0xFFFD;

void appendUtf8(StringSink& out, unsigned code) {
  char bytes[4];
  std::size_t size;
  if (code < 0x80) {
    bytes[0] = static_cast<char>(code);
    size = 1;
  } else if (code < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (code >> 6));
    bytes[1] = static_cast<char>(0x80 | (code & 0x3F));
    size = 2;
  } else if (code < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (code >> 12));
    bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (code & 0x3F));
    size = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (code >> 18));
    bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (code & 0x3F));
    size = 4;
  }
  out.append(bytes, size);
}

void appendCode(StringSink* out, unsigned code) {
  if (out) appendUtf8(*out, code);
}

// A string read for the caller: at most `room` bytes of it are kept.
class StringTarget final : public StringSink {
 public:
  StringTarget(std::string& text, std::size_t room) : text_(text), room_(room) {}
  void append(const char* data, std::size_t size) override {
    if (size > room_) size = room_;
    text_.append(data, size);
    room_ -= size;
  }

 private:
  std::string& text_;
  std::size_t room_;
};

}  // namespace

const char* jsonTypeName(JsonType type) {
  switch (type) {
    case JsonType::kNull:
      return "null";
    case JsonType::kBoolean:
      return "boolean";
    case JsonType::kNumber:
      return "number";
    case JsonType::kString:
      return "string";
    case JsonType::kArray:
      return "array";
    case JsonType::kObject:
      return "object";
  }
  return "value";
}

JsonReader::JsonReader(ChunkSource& source) : source_(source) {}

bool JsonReader::refill() {
  consumed_ += static_cast<std::uint64_t>(end_ - chunkStart_);
  chunkStart_ = pos_ = end_ = nullptr;
  if (ended_) return false;
  auto chunk = source_.next();
  if (!chunk) {
    sourceError_ = std::move(chunk.error());
    ended_ = true;
    return false;
  }
  if (chunk->empty()) {
    ended_ = true;
    return false;
  }
  chunkStart_ = pos_ = chunk->data();
  end_ = pos_ + chunk->size();
  return true;
}

int JsonReader::skipSpace() {
  for (;;) {
    const char* p = pos_;
    while (p != end_ && kSpace[static_cast<unsigned char>(*p)]) ++p;
    pos_ = p;
    if (p != end_) return static_cast<unsigned char>(*p);
    if (!refill()) return -1;
  }
}

bool JsonReader::failAt(std::uint64_t at, std::string_view what) {
  if (sourceError_) {
    // The input was cut short by a failed read: that failure is what the caller must see.
    failure_ = *sourceError_;
  } else {
    failure_ =
        Error("json: parse error at offset " + std::to_string(at) + ": " + std::string(what));
  }
  return false;
}

bool JsonReader::unexpected(std::string_view expected) {
  int c = peekByte();
  if (c < 0) return failAt(offset(), "unexpected end of input, " + std::string(expected));
  return failAt(offset(), "unexpected " + describeByte(c) + ", " + std::string(expected));
}

Status JsonReader::status(bool ok) const {
  if (ok) return {};
  return fail(*failure_);
}

Result<JsonType> JsonReader::peek() {
  if (failure_) return fail(*failure_);
  switch (skipSpace()) {
    case '{':
      return JsonType::kObject;
    case '[':
      return JsonType::kArray;
    case '"':
      return JsonType::kString;
    case 't':
    case 'f':
      return JsonType::kBoolean;
    case 'n':
      return JsonType::kNull;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return JsonType::kNumber;
  }
  unexpectedValue();
  return fail(*failure_);
}

// A byte order mark is no white space in JSON; it gets a message of its own since a file saved
// by an editor is its likely source.
bool JsonReader::unexpectedValue() {
  if (offset() == 0 && peekByte() == 0xEF) {
    ++pos_;
    if (peekByte() == 0xBB) {
      ++pos_;
      if (peekByte() == 0xBF) return failAt(0, "byte order mark before the value");
    }
    return failAt(0, "unexpected byte 0xEF, expected a value");
  }
  return unexpected("expected a value");
}

Status JsonReader::enterObject() {
  if (failure_) return fail(*failure_);
  if (skipSpace() != '{') return status(unexpected("expected '{'"));
  ++pos_;
  push(true);
  return {};
}

Status JsonReader::enterArray() {
  if (failure_) return fail(*failure_);
  if (skipSpace() != '[') return status(unexpected("expected '['"));
  ++pos_;
  push(false);
  return {};
}

Result<bool> JsonReader::nextMember(std::string& name, std::size_t keep) {
  if (failure_) return fail(*failure_);
  bool more = false;
  name.clear();
  StringTarget target(name, keep);
  if (!advance(more) || (more && !readName(&target))) return fail(*failure_);
  return more;
}

Result<bool> JsonReader::nextElement() {
  if (failure_) return fail(*failure_);
  bool more = false;
  if (!advance(more)) return fail(*failure_);
  return more;
}

Status JsonReader::readString(std::string& out) {
  out.clear();
  StringTarget target(out, std::string::npos);
  return readString(target);
}

Status JsonReader::readString(StringSink& out) {
  if (failure_) return fail(*failure_);
  if (skipSpace() != '"') return status(unexpected("expected a string"));
  ++pos_;
  return status(scanString(&out));
}

Status JsonReader::skipValue() {
  if (failure_) return fail(*failure_);
  return status(skipValueBool());
}

Status JsonReader::finish() {
  if (failure_) return fail(*failure_);
  int c = skipSpace();
  // At the end, failAt() hands on the source's error if a failed read ended the input.
  if (c < 0) return sourceError_ ? status(failAt(offset(), "")) : Status();
  return status(failAt(offset(), "unexpected " + describeByte(c) + " after the value"));
}

// Moves past what separates the next member or element of the innermost open container from
// the one before; `more` turns false, and the container is closed, at its closing bracket.
bool JsonReader::advance(bool& more) {
  const bool object = innermostIsObject();
  int c = skipSpace();
  if (c == (object ? '}' : ']')) {
    ++pos_;
    --depth_;
    first_ = false;
    more = false;
    return true;
  }
  if (first_) {
    first_ = false;
  } else if (c == ',') {
    ++pos_;
  } else {
    return unexpected(object ? "expected ',' or '}'" : "expected ',' or ']'");
  }
  more = true;
  return true;
}

// A member's name and the colon after it.
bool JsonReader::readName(StringSink* name) {
  if (skipSpace() != '"') return unexpected("expected a member name");
  ++pos_;
  if (!scanString(name)) return false;
  if (skipSpace() != ':') return unexpected("expected ':'");
  ++pos_;
  return true;
}

// Depth first over the stack: each turn consumes one scalar or one opening bracket, then closes
// what ends after it and moves to the next value still inside the skipped one.
bool JsonReader::skipValueBool() {
  const std::size_t base = depth_;
  for (;;) {
    if (!skipOne()) return false;
    for (;;) {
      if (depth_ == base) return true;
      bool more = false;
      if (!advance(more)) return false;
      if (!more) continue;
      if (innermostIsObject() && !readName(nullptr)) return false;
      break;
    }
  }
}

void JsonReader::push(bool object) {
  const std::size_t word = depth_ >> 6;
  if (word == stack_.size()) stack_.push_back(0);
  const std::uint64_t bit = std::uint64_t{1} << (depth_ & 63);
  stack_[word] = object ? stack_[word] | bit : stack_[word] & ~bit;
  ++depth_;
  first_ = true;
}

bool JsonReader::skipOne() {
  int c = skipSpace();
  switch (c) {
    case '{':
    case '[':
      ++pos_;
      push(c == '{');
      return true;
    case '"':
      ++pos_;
      return scanString(nullptr);
    case 't':
      return scanLiteral("true");
    case 'f':
      return scanLiteral("false");
    case 'n':
      return scanLiteral("null");
  }
  if (c == '-' || isDigit(c)) return scanNumber();
  return unexpectedValue();
}

// The rest of a string after its opening quote, appended to `out` when one is given.
bool JsonReader::scanString(StringSink* out) {
  for (;;) {
    const char* p = pos_;
    std::uint64_t word;
    while (end_ - p >= 8) {
      std::memcpy(&word, p, 8);
      if (mayEndPlainRun(word)) break;
      p += 8;
    }
    while (p != end_ && kPlain[static_cast<unsigned char>(*p)]) ++p;
    if (out && p != pos_) out->append(pos_, static_cast<std::size_t>(p - pos_));
    pos_ = p;
    if (p == end_) {
      if (!refill()) return failAt(offset(), "unexpected end of input inside a string");
      continue;
    }
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!scanEscape(out)) return false;
    } else if (c < 0x20) {
      return failAt(offset(), describeByte(c) +
                                  " inside a string (control characters must be "
                                  "escaped)");
    } else {
      scanUtf8(out);
    }
  }
}

bool JsonReader::scanEscape(StringSink* out) {
  const std::uint64_t at = offset();
  ++pos_;
  return scanEscapeBody(at, out);
}

// An escape after its backslash, which stood at `at`.
bool JsonReader::scanEscapeBody(std::uint64_t at, StringSink* out) {
  int c = peekByte();
  if (c < 0) return failAt(offset(), "unexpected end of input inside a string");
  ++pos_;
  char plain;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = static_cast<char>(c);
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      return scanUnicodeEscape(out);
    default:
      return failAt(at, "invalid escape: backslash and " + describeByte(c));
  }
  if (out) out->append(&plain, 1);
  return true;
}

// \uXXXX after its backslash and u. A high surrogate followed at once by an escaped low one
// stands for one code point; every other surrogate is lone and becomes U+FFFD. The escape after
// a lone high surrogate is read afresh: it may be the high half of the next pair.
bool JsonReader::scanUnicodeEscape(StringSink* out) {
  unsigned unit = 0;
  if (!readHex4(unit)) return false;
  for (;;) {
    if (unit < 0xD800 || unit > 0xDFFF) {
      appendCode(out, unit);
      return true;
    }
    if (unit >= 0xDC00 || peekByte() != '\\') {
      appendCode(out, kReplacement);
      return true;
    }
    const std::uint64_t at = offset();
    ++pos_;
    if (peekByte() != 'u') {
      appendCode(out, kReplacement);
      return scanEscapeBody(at, out);
    }
    ++pos_;
    unsigned next = 0;
    if (!readHex4(next)) return false;
    if (next >= 0xDC00 && next <= 0xDFFF) {
      appendCode(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
      return true;
    }
    appendCode(out, kReplacement);
    unit = next;
  }
}

bool JsonReader::readHex4(unsigned& unit) {
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    int c = peekByte();
    unsigned digit;
    if (isDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return unexpected("expected a hexadecimal digit of a \\u escape");
    }
    unit = unit << 4 | digit;
    ++pos_;
  }
  return true;
}

// A sequence that starts with a byte above 0x7F. A well-formed one (no overlong form, no
// surrogate, nothing above U+10FFFF) is kept as it is. Otherwise its maximal invalid subpart, the
// longest start of a well-formed sequence there is or else the one byte, becomes one U+FFFD, and
// the byte that broke it off is read afresh. The end of the input is left to scanString.
void JsonReader::scanUtf8(StringSink* out) {
  const auto lead = static_cast<unsigned char>(*pos_);
  ++pos_;
  int length;
  int low = 0x80;
  int high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    appendCode(out, kReplacement);
    return;
  }
  char sequence[4] = {static_cast<char>(lead)};
  for (int i = 1; i < length; ++i) {
    int c = peekByte();
    if (c < low || c > high) {
      appendCode(out, kReplacement);
      return;
    }
    sequence[i] = static_cast<char>(c);
    low = 0x80;
    high = 0xBF;
    ++pos_;
  }
  if (out) out->append(sequence, static_cast<std::size_t>(length));
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? : only checked, never converted.
bool JsonReader::scanNumber() {
  int c = peekByte();
  if (c == '-') {
    ++pos_;
    c = peekByte();
  }
  if (c == '0') {
    ++pos_;
  } else if (isDigit(c)) {
    skipDigits();
  } else {
    return unexpected("expected a digit after '-'");
  }
  c = peekByte();
  if (c == '.') {
    ++pos_;
    if (!isDigit(peekByte())) return unexpected("expected a digit after the decimal point");
    skipDigits();
    c = peekByte();
  }
  if (c == 'e' || c == 'E') {
    ++pos_;
    c = peekByte();
    if (c == '+' || c == '-') {
      ++pos_;
      c = peekByte();
    }
    if (!isDigit(c)) return unexpected("expected a digit of the exponent");
    skipDigits();
  }
  return true;
}

void JsonReader::skipDigits() {
  for (;;) {
    const char* p = pos_;
    while (p != end_ && isDigit(static_cast<unsigned char>(*p))) ++p;
    pos_ = p;
    if (p != end_ || !refill()) return;
  }
}

bool JsonReader::scanLiteral(std::string_view word) {
  for (char want : word) {
    if (peekByte() != want) return unexpected("expected the literal " + std::string(word));
    ++pos_;
  }
  return true;
}
