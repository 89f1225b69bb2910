// SPDX-License-Identifier: Apache-2.0
// Checked little-endian and length-encoded reads and writes.
#include "mysql/wire.h"

namespace mysql {

std::optional<uint8_t> Reader::peek() const {
  if (atEnd()) return std::nullopt;
  return static_cast<uint8_t>(data_[pos_]);
}

std::optional<uint64_t> Reader::fixed(size_t bytes) {
  // A failed read consumes nothing. A width above 8 would shift past the 64 bits of v.
  if (bytes == 0 || bytes > 8 || remaining() < bytes) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) {
    // Without the cast through uint8_t, a signed char could spread its sign bit over the higher
    // bytes. The bytes 34 12 read as 0x1234.
    v |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
  }
  pos_ += bytes;
  return v;
}

// The prefix byte stays consumed even when the bytes it announces are missing. FC 00 01 gives 256.
std::optional<uint64_t> Reader::lenenc() {
  auto first = fixed(1);
  if (!first) return std::nullopt;
  if (*first < 0xFB) return first;
  switch (*first) {
    case 0xFC:
      return fixed(2);
    case 0xFD:
      return fixed(3);
    case 0xFE:
      return fixed(8);
    default:  // 0xFB is the NULL marker of a row and 0xFF an error header, never a length.
      return std::nullopt;
  }
}

std::optional<std::string_view> Reader::bytes(size_t n) {
  if (remaining() < n) return std::nullopt;
  std::string_view out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::optional<std::string_view> Reader::lenencString() {
  auto n = lenenc();
  // Compared in 64 bits, before the cast, so that a huge length is not cut down to a plausible one
  // where size_t is narrower.
  if (!n || *n > remaining()) return std::nullopt;
  return bytes(static_cast<size_t>(*n));
}

std::optional<std::string_view> Reader::nulString() {
  size_t end = data_.find('\0', pos_);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view out = data_.substr(pos_, end - pos_);
  pos_ = end + 1;
  return out;
}

std::string_view Reader::rest() {
  std::string_view out = data_.substr(pos_);
  pos_ = data_.size();
  return out;
}

void Writer::fixed(uint64_t v, size_t bytes) {
  // Bits above the given width are dropped.
  for (size_t i = 0; i < bytes; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::lenenc(uint64_t v) {
  // Values from 0xFB up need a prefix, since the reader takes those first bytes as markers: 250
  // becomes FA, 251 becomes FC FB 00.
  if (v < 0xFB) {
    u8(static_cast<uint8_t>(v));
  } else if (v <= 0xFFFF) {
    u8(0xFC);
    fixed(v, 2);
  } else if (v <= 0xFFFFFF) {
    u8(0xFD);
    fixed(v, 3);
  } else {
    u8(0xFE);
    fixed(v, 8);
  }
}

void Writer::lenencString(std::string_view s) {
  lenenc(s.size());
  raw(s);
}

void Writer::nulString(std::string_view s) {
  raw(s);
  u8(0);
}

}  // namespace mysql
