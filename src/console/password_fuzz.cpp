// SPDX-License-Identifier: Apache-2.0
// The password reader's byte rules over arbitrary bytes, checked against a plain model of those
// rules. The first input byte picks a small capacity, so that full and overflowing lines come up
// often; the rest is what the terminal passes on, followed by a failing read.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "console/password.h"

namespace {

constexpr size_t kMaxCapacity = 32;

struct Expected {
  size_t taken;  // bytes the reader may ask for
  bool ok;       // a line, or a failure
  std::string line;
};

Expected model(std::string_view input, size_t capacity) {
  size_t end = input.find('\n');
  if (end == std::string_view::npos) return {input.size(), false, ""};
  std::string line;
  bool overflowed = false;
  for (char c : input.substr(0, end)) {
    if (c == '\r') continue;
    if (c == '\b') {
      if (!overflowed && !line.empty()) line.pop_back();
    } else if (!overflowed) {
      if (line.size() == capacity) {
        overflowed = true;
      } else {
        line.push_back(c);
      }
    }
  }
  return {end + 1, !overflowed, overflowed ? "" : line};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t capacity = data[0] % (kMaxCapacity + 1);
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Reserved once per capacity: a guarded allocation maps and locks pages, which would make
  // it most of each run's cost. collectLine starts from a wiped line anyway.
  static std::array<std::optional<Secret>, kMaxCapacity + 1> lines;
  if (!lines[capacity]) {
    auto reserved = Secret::reserve(capacity);
    if (!reserved) std::abort();
    lines[capacity] = std::move(*reserved);
  }
  Secret* line = &*lines[capacity];
  size_t taken = 0;
  Status got = collectLine(
      [&]() -> Result<unsigned char> {
        if (taken == input.size()) return fail("no more input");
        return static_cast<unsigned char>(input[taken++]);
      },
      *line);

  Expected want = model(input, capacity);
  if (taken != want.taken) std::abort();
  if (got.has_value() != want.ok) std::abort();
  if (line->view() != want.line) std::abort();
  return 0;
}
