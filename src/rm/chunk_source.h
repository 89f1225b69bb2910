// SPDX-License-Identifier: Apache-2.0
// A pull interface for bytes that arrive in pieces (a response body, its gzip decoding), so that
// the listing can be decoded while it arrives instead of after it has been held whole.
#pragma once

#include <string_view>
#include <utility>

#include "error/error.h"

class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The next piece of bytes; an empty view marks the end. The view stays valid until the next
  // call.
  virtual Result<std::string_view> next() = 0;
};

// A source that hands out one buffer held elsewhere.
class BufferSource : public ChunkSource {
 public:
  explicit BufferSource(std::string_view data) : data_(data) {}
  Result<std::string_view> next() override { return std::exchange(data_, std::string_view()); }

 private:
  std::string_view data_;
};
