// SPDX-License-Identifier: Apache-2.0
// Any coded body: the gzip source must never crash or hang, must give the same bytes and the same
// outcome, error text included, whether the coded body arrives whole or in pieces, must hand out
// no piece larger than its fixed output size, and must pass on a failed read of the body
// underneath unless a gzip error came first.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rm/gzip_source.h"
#include "rm/piece_source.h"

namespace {

// GzipSource's output buffer.
constexpr std::size_t kMaxPiece = 64 * 1024;

struct Outcome {
  std::uint64_t size = 0;
  uLong crc = crc32(0, nullptr, 0);
  bool ok = false;
  std::string error;
};

Outcome drain(std::string_view coded, std::size_t step, bool failAtEnd) {
  PieceSource source(coded, step, failAtEnd);
  GzipSource gzip(source);
  Outcome out;
  for (;;) {
    auto piece = gzip.next();
    if (!piece) {
      out.error = piece.error().message();
      return out;
    }
    if (piece->empty()) {
      out.ok = true;
      return out;
    }
    if (piece->size() > kMaxPiece) __builtin_trap();
    out.size += piece->size();
    out.crc = crc32(out.crc, reinterpret_cast<const Bytef*>(piece->data()),
                    static_cast<uInt>(piece->size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte: its low four bits pick the piece size, bit 4 makes the body underneath fail
  // once it has handed out everything.
  const std::size_t step = 1 + (data[0] & 15);
  const bool failAtEnd = (data[0] & 16) != 0;
  std::string_view coded(reinterpret_cast<const char*>(data + 1), size - 1);

  const Outcome whole = drain(coded, 0, failAtEnd);
  const Outcome split = drain(coded, step, failAtEnd);
  if (whole.ok != split.ok || whole.error != split.error) __builtin_trap();
  if (whole.ok && (whole.size != split.size || whole.crc != split.crc)) __builtin_trap();
  if (failAtEnd) {
    if (whole.ok) __builtin_trap();
    if (whole.error != "connection reset" && whole.error.rfind("gzip: ", 0) != 0) __builtin_trap();
  }
  return 0;
}
