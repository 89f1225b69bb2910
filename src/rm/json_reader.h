// A strict streaming JSON reader (RFC 8259) that pulls its input from a ChunkSource.
//
// The caller walks the document: it asks for the type of the value that comes next and then
// enters it, reads it or skips it. Skipping validates the value fully but builds nothing, so
// only the strings the caller asks for cost memory. Nothing recurses: open containers sit on a
// stack that grows by at most one entry per byte read, so nesting depth is bounded only by the
// input. A value may span any number of pieces; no piece is held after the reader moves past it.
//
// Errors are "json: parse error at offset N: ..." with the byte offset from the start of the
// input, or the source's own error unchanged when the input could not be read. After the first
// error every call returns that error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "rm/chunk_source.h"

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
  // then at its value), or false when the object closes.
  Result<bool> nextMember(std::string& name);
  // In the innermost open array: true when another element follows, false when the array closes.
  Result<bool> nextElement();

  // Read the string that starts next into `out`, escapes resolved.
  Status readString(std::string& out);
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
  bool readName(std::string* name);
  bool skipOne();
  bool skipValueBool();
  bool scanString(std::string* out);
  bool scanEscape(std::string* out);
  bool scanUnicodeEscape(std::uint64_t at, std::string* out);
  bool readHex4(unsigned& unit);
  bool scanUtf8(std::string* out);
  bool scanNumber();
  void skipDigits();
  bool scanLiteral(std::string_view word);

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
  // The open containers, innermost last: '{' or '['.
  std::vector<char> stack_;
  // The innermost container has just opened: no separator before its first member or element.
  bool first_ = false;
};
