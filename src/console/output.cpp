// SPDX-License-Identifier: Apache-2.0
#include "console/output.h"

#include <unistd.h>

#include <cerrno>

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}
