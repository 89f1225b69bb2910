// SPDX-License-Identifier: Apache-2.0
#include "console/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor that another program made non-blocking is full for now, not failed: wait
        // until it takes more. Whatever poll reports, the next write tells how it stands.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
        continue;
      }
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}
