// SPDX-License-Identifier: Apache-2.0
#include "rm/gzip_source.h"

namespace {

// 16 on top of the window size selects the gzip wrapper.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

Error gzipError(const z_stream& stream, const char* fallback) {
  return Error(std::string("gzip: ") + (stream.msg != nullptr ? stream.msg : fallback));
}

}  // namespace

GzipSource::GzipSource(ChunkSource& coded)
    : coded_(coded), out_(std::make_unique<unsigned char[]>(kOutSize)) {}

GzipSource::~GzipSource() {
  if (initialized_) inflateEnd(&stream_);
}

Status GzipSource::refill() {
  auto chunk = coded_.next();
  if (!chunk) return fail(std::move(chunk.error()));
  if (chunk->empty()) {
    codedEnded_ = true;
  } else {
    // zlib never writes through next_in.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk->data()));
    stream_.avail_in = static_cast<uInt>(chunk->size());
  }
  return {};
}

Result<std::string_view> GzipSource::next() {
  if (!initialized_) {
    if (inflateInit2(&stream_, kGzipWindowBits) != Z_OK) return fail(gzipError(stream_, "init"));
    initialized_ = true;
  }
  for (;;) {
    if (stream_.avail_in == 0 && !codedEnded_) {
      if (auto st = refill(); !st) return fail(std::move(st.error()));
      continue;
    }
    if (stream_.avail_in == 0) {
      // The coded body has ended: fine between members, truncation inside one.
      if (inMember_) return fail("gzip: unexpected end of the compressed body");
      return std::string_view();
    }
    if (!inMember_) {
      // Further bytes after a member must start another member.
      inflateReset(&stream_);
      inMember_ = true;
    }
    stream_.next_out = out_.get();
    stream_.avail_out = static_cast<uInt>(kOutSize);
    int rc = inflate(&stream_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      inMember_ = false;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail(gzipError(stream_, "corrupt data"));
    }
    std::size_t produced = kOutSize - stream_.avail_out;
    if (produced > 0) return std::string_view(reinterpret_cast<const char*>(out_.get()), produced);
  }
}
