// SPDX-License-Identifier: Apache-2.0
// A strict streaming JSON reader (RFC 8259) that pulls its input from a ChunkSource.
//
// The caller walks the document: it asks for the type of the value that comes next and then
// enters it, reads it or skips it. Skipping validates the value fully but builds nothing, so
// only the strings the caller asks for cost memory. Nothing recurses: open containers sit on a
// stack of one bit per level, so nesting depth is bounded only by the input, and a million levels
// cost 125 kB. A value may span any number of pieces; no piece is held after the reader moves past
// it.
//
// Strings are read as the grammar has them: a \u escape may hold any code unit. A surrogate escape
// that is not half of a high-low pair, and bytes that are not UTF-8, decode to U+FFFD, one for each
// maximal invalid subpart as Unicode's chapter 3 counts them, in skipped strings as in read ones.
// One odd string in a skipped member must not make a whole listing unreadable.
//
// Errors are "json: parse error at offset N: ..." with the byte offset from the start of the
// input, or the source's own error unchanged when the input could not be read. After the first
// error every call returns that error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "rm/chunk_source.h"

// Where the bytes of a decoded string go, in runs, as they are decoded.
class StringSink {
 public:
  virtual void append(const char* data, std::size_t size) = 0;

 protected:
  ~StringSink() = default;
};

enum class JsonType { kNull, kBoolean, kNumber, kString, kArray, kObject };

// "null", "boolean", "number", "string", "array" or "object".
const char* jsonTypeName(JsonType type);

class JsonReader {
 public:
  explicit JsonReader(ChunkSource& source);
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // The type of the value that starts next, told by its first byte; only white space before it
  // is consumed.
  Result<JsonType> peek();

  // Consume the opening bracket of the object or array that starts next.
  Status enterObject();
  Status enterArray();
  // In the innermost open object: true with the next member's name in `name` (the reader is
  // then at its value), or false when the object closes. Only the first `keep` bytes of the name
  // are kept, whatever its length: a caller that matches names against a few known ones needs no
  // more than one byte beyond the longest of them.
  Result<bool> nextMember(std::string& name, std::size_t keep = std::string::npos);
  // In the innermost open array: true when another element follows, false when the array closes.
  Result<bool> nextElement();

  // Read the string that starts next into `out`, escapes resolved.
  Status readString(std::string& out);
  // The same, appended to `out` as it is decoded, so that it is never held twice.
  Status readString(StringSink& out);
  // Consume the value that starts next, whatever its type and size.
  Status skipValue();
  // The document ends here: nothing but white space up to the end of the input.
  Status finish();

  // Bytes consumed so far.
  std::uint64_t offset() const {
    return consumed_ + static_cast<std::uint64_t>(pos_ - chunkStart_);
  }

 private:
  int peekByte() {
    if (pos_ == end_ && !refill()) return -1;
    return static_cast<unsigned char>(*pos_);
  }
  int skipSpace();
  bool refill();

  bool advance(bool& more);
  bool readName(StringSink* name);
  bool skipOne();
  bool skipValueBool();
  bool scanString(StringSink* out);
  bool scanEscape(StringSink* out);
  bool scanEscapeBody(std::uint64_t at, StringSink* out);
  bool scanUnicodeEscape(StringSink* out);
  bool readHex4(unsigned& unit);
  void scanUtf8(StringSink* out);
  bool scanNumber();
  void skipDigits();
  bool scanLiteral(std::string_view word);

  void push(bool object);
  bool innermostIsObject() const {
    const std::size_t top = depth_ - 1;
    return (stack_[top >> 6] >> (top & 63) & 1) != 0;
  }

  bool unexpectedValue();
  bool failAt(std::uint64_t at, std::string_view what);
  bool unexpected(std::string_view expected);
  Status status(bool ok) const;

  ChunkSource& source_;
  const char* chunkStart_ = nullptr;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  std::uint64_t consumed_ = 0;  // bytes of the pieces before the current one
  bool ended_ = false;
  std::optional<Error> sourceError_;
  std::optional<Error> failure_;
  // The open containers, outermost first: bit n of the stack is set when level n is an object.
  std::vector<std::uint64_t> stack_;
  std::size_t depth_ = 0;
  // The innermost container has just opened: no separator before its first member or element.
  bool first_ = false;
};
