// SPDX-License-Identifier: Apache-2.0
// A source for tests, the fuzzer and the benchmark: hands out a buffer held elsewhere `step`
// bytes at a time (all at once for 0), as a transfer hands out a body, and can then fail the way
// a lost connection does.
#pragma once

#include <cstddef>
#include <string_view>

#include "rm/chunk_source.h"

class PieceSource : public ChunkSource {
 public:
  PieceSource(std::string_view text, std::size_t step, bool failAtEnd = false)
      : text_(text), step_(step == 0 ? text.size() : step), failAtEnd_(failAtEnd) {}

  Result<std::string_view> next() override {
    if (text_.empty() && failAtEnd_) return fail("connection reset", ErrorKind::kSystem);
    auto piece = text_.substr(0, step_);
    text_.remove_prefix(piece.size());
    return piece;
  }

 private:
  std::string_view text_;
  std::size_t step_;
  bool failAtEnd_;
};
