// SPDX-License-Identifier: Apache-2.0
// The records that the ResourceManager client hands to the run sequence: the listed applications.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

// One listed application. The id points into the Applications it came from.
struct Application {
  std::string_view AppId;
};

// The listing, in the ResourceManager's order. A hostile listing can hold millions of entries, so
// an entry costs one 32-bit offset: the ids lie in one buffer, each as a 32-bit length and its
// bytes, and every empty id shares one record. The buffer is limited to 4 GiB; a listing whose ids
// need more is refused (the ResourceManager keeps a few thousand ended applications).
class Applications {
 public:
  Applications() : Applications(kBufferLimit) {}
  Applications(std::initializer_list<std::string_view> ids);
  // A smaller limit on the buffer, for tests.
  explicit Applications(std::size_t bufferLimit);
  Applications(Applications&& other) noexcept;
  Applications& operator=(Applications&& other) noexcept;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Valid until the listing is changed.
  Application operator[](std::size_t index) const;
  // The same ids in the same order.
  bool operator==(const Applications& other) const;

  // Building, for the decoder.
  void clear();
  // A new entry with an empty id at the end.
  void pushEmpty();
  // Drops the entries from `count` on.
  void truncate(std::size_t count);
  // Entry `index` gets a new id: the bytes appended until endId(). That is false, and the id
  // empty, when the buffer would pass its limit; nothing is kept beyond it.
  void beginId(std::size_t index);
  void appendToId(const char* data, std::size_t size);
  bool endId();

 private:
  struct Free {
    void operator()(char* p) const;
  };
  // Entries sit in fixed pages, so that a long listing grows without copying what it holds.
  static constexpr std::size_t kPageBits = 12;
  static constexpr std::size_t kPageSize = std::size_t{1} << kPageBits;
  static constexpr std::size_t kBufferLimit = 0xFFFFFFFF;

  std::uint32_t& entry(std::size_t index) const {
    return pages_[index >> kPageBits][index & (kPageSize - 1)];
  }
  void reserve(std::size_t more);

  std::unique_ptr<char, Free> buffer_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::vector<std::unique_ptr<std::uint32_t[]>> pages_;
  std::size_t size_ = 0;
  // The id being written: its entry and where its record starts.
  std::size_t writing_ = 0;
  std::size_t record_ = 0;
  bool overflow_ = false;
  std::size_t limit_;
};
