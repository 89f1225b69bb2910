// SPDX-License-Identifier: Apache-2.0
#include "rm/application.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr std::size_t kLengthSize = sizeof(std::uint32_t);
constexpr std::size_t kMinCapacity = 256;

std::uint32_t lengthAt(const char* record) {
  std::uint32_t length;
  // Records are packed without padding, so a length may be unaligned: after "abc" at offset 4 the
  // next record starts at 11.
  std::memcpy(&length, record, kLengthSize);
  return length;
}

}  // namespace

// The buffer comes from realloc, so it must go back through free, not delete.
void Applications::Free::operator()(char* p) const { std::free(p); }

// Offset 0 holds the empty id that every new entry starts with.
Applications::Applications(std::size_t bufferLimit) : limit_(bufferLimit) {
  reserve(kLengthSize);
  std::memset(buffer_.get(), 0, kLengthSize);
  used_ = kLengthSize;
}

Applications::Applications(std::initializer_list<std::string_view> ids) : Applications() {
  for (std::string_view id : ids) {
    pushEmpty();
    beginId(size_ - 1);
    appendToId(id.data(), id.size());
    endId();
  }
}

Applications::Applications(Applications&& other) noexcept { *this = std::move(other); }

Applications& Applications::operator=(Applications&& other) noexcept {
  buffer_ = std::move(other.buffer_);
  used_ = std::exchange(other.used_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  pages_ = std::move(other.pages_);
  other.pages_.clear();
  size_ = std::exchange(other.size_, 0);
  limit_ = other.limit_;
  return *this;
}

Application Applications::operator[](std::size_t index) const {
  const char* record = buffer_.get() + entry(index);
  return {std::string_view(record + kLengthSize, lengthAt(record))};
}

bool Applications::operator==(const Applications& other) const {
  if (size_ != other.size_) return false;
  for (std::size_t i = 0; i < size_; ++i) {
    // Compares the bytes, not the offsets: equal listings may have been written in a different
    // order.
    if ((*this)[i].AppId != other[i].AppId) return false;
  }
  return true;
}

void Applications::clear() {
  pages_.clear();
  size_ = 0;
  // Keeps the shared empty record at offset 0 and the buffer's capacity for the next listing.
  used_ = std::min(used_, kLengthSize);
}

void Applications::pushEmpty() {
  if ((size_ >> kPageBits) == pages_.size()) {
    pages_.push_back(std::make_unique_for_overwrite<std::uint32_t[]>(kPageSize));
  }
  // The page is allocated uninitialised, so this store is what makes the new id empty.
  entry(size_++) = 0;
}

void Applications::truncate(std::size_t count) {
  if (count >= size_) return;
  if (count == 0) return clear();
  size_ = count;
  // Rounds up to whole pages: 4096 entries keep one page, 4097 keep two.
  pages_.resize((count + kPageSize - 1) >> kPageBits);
}

void Applications::beginId(std::size_t index) {
  // An id that replaces the last one written (a member repeated in one object) takes its room.
  const std::uint32_t old = entry(index);
  // Only a record that ends at used_ can be reclaimed. Offset 0 is excluded because the shared
  // empty record would match when used_ is 4, and would then be overwritten.
  if (old != 0 && old + kLengthSize + lengthAt(buffer_.get() + old) == used_) used_ = old;
  writing_ = index;
  record_ = used_;
  overflow_ = false;
  // Reserves the length field, counted against the limit like any other bytes; endId() fills it
  // in.
  appendToId("\0\0\0\0", kLengthSize);
}

void Applications::appendToId(const char* data, std::size_t size) {
  // Subtracting avoids the wrap that used_ + size could have. The flag sticks, so a short piece
  // cannot follow a dropped one.
  if (overflow_ || size > limit_ - used_) {
    overflow_ = true;
    return;
  }
  reserve(size);
  std::memcpy(buffer_.get() + used_, data, size);
  used_ += size;
}

bool Applications::endId() {
  if (overflow_) {
    used_ = record_;
    // The old id cannot be restored, as its record may already have been overwritten.
    entry(writing_) = 0;
    return false;
  }
  const auto length = static_cast<std::uint32_t>(used_ - record_ - kLengthSize);
  std::memcpy(buffer_.get() + record_, &length, kLengthSize);
  entry(writing_) = static_cast<std::uint32_t>(record_);
  return true;
}

// Grown with realloc, by half again each time: a large buffer is then moved by remapping its
// pages, not copied, so that growing never holds the old and the new buffer at once.
void Applications::reserve(std::size_t more) {
  if (capacity_ - used_ >= more) return;
  std::size_t wanted = std::max({used_ + more, capacity_ + capacity_ / 2, kMinCapacity});
  // The limit caps the spare room, never the bytes needed now: with 256 full, 10 more ask for 384,
  // but a limit of 300 gives 300.
  wanted = std::min(wanted, std::max(used_ + more, limit_));
  auto* grown = static_cast<char*>(std::realloc(buffer_.get(), wanted));
  // On failure realloc leaves the old block alone, and buffer_ still owns it.
  if (grown == nullptr) throw std::bad_alloc();
  (void)buffer_.release();
  // The old pointer was released first because realloc has already disposed of it; reset() would
  // otherwise free it again.
  buffer_.reset(grown);
  capacity_ = wanted;
}
