// SPDX-License-Identifier: Apache-2.0
// Any body: the decoder must return a listing or an error, never crash, and must give the same
// answer, error text and offset included, whether the body arrives whole or in pieces.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rm/listing_decoder.h"
#include "rm/piece_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, the rest is the body.
  std::size_t step = 1 + data[0] % 16;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto whole = decodeApplications(body);
  PieceSource pieces(body, step);
  auto split = decodeApplications(pieces);
  if (whole.has_value() != split.has_value()) __builtin_trap();
  if (whole && *whole != *split) __builtin_trap();
  if (!whole && whole.error().message() != split.error().message()) __builtin_trap();
  return 0;
}
