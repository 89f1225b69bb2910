// SPDX-License-Identifier: Apache-2.0
// gzip decoding of a body as it arrives. Output goes out in pieces of a fixed size, so a small
// body that inflates to a huge one costs no more memory than a plain one.
#pragma once

#include <zlib.h>

#include <memory>
#include <string_view>

#include "error/error.h"
#include "rm/chunk_source.h"

class GzipSource : public ChunkSource {
 public:
  explicit GzipSource(ChunkSource& coded);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  Result<std::string_view> next() override;

 private:
  Status refill();

  static constexpr std::size_t kOutSize = 64 * 1024;
  ChunkSource& coded_;
  z_stream stream_{};
  bool initialized_ = false;
  bool inMember_ = false;  // inside a gzip member that has not ended yet
  bool codedEnded_ = false;
  std::unique_ptr<unsigned char[]> out_;
};
