// SPDX-License-Identifier: Apache-2.0
// Byte-level reading and writing of protocol payloads: little-endian fixed-width integers,
// length-encoded integers and strings, NUL-terminated strings. The reader never trusts a length
// it is given: every read is checked against what the payload actually holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mysql {

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  bool atEnd() const { return pos_ == data_.size(); }
  // The next byte without consuming it; nullopt at the end.
  std::optional<uint8_t> peek() const;

  std::optional<uint64_t> fixed(size_t bytes);  // 1..8 bytes, little-endian
  std::optional<uint64_t> lenenc();             // a length-encoded integer; 0xFB and 0xFF refused
  std::optional<std::string_view> bytes(size_t n);
  std::optional<std::string_view> lenencString();
  // Up to the next NUL, which is consumed; nullopt when no NUL follows.
  std::optional<std::string_view> nulString();
  std::string_view rest();

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void fixed(uint64_t v, size_t bytes);
  void lenenc(uint64_t v);
  void lenencString(std::string_view s);
  void nulString(std::string_view s);
  void raw(std::string_view s) { out_.append(s); }
  void zeros(size_t n) { out_.append(n, '\0'); }

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace mysql
