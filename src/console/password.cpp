// SPDX-License-Identifier: Apache-2.0
#include "console/password.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// A read of no byte is the end-of-file key at a live terminal, which must not end the line.
// A terminal that has been hung up answers every read that way, so tell the two apart before
// reading again instead of spinning.
Status waitAfterEmptyRead(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return fail(Error::fromErrno(errno));
  }
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
    return fail(Error("terminal hung up while the password was read", ErrorKind::kSystem)
                    .withErrno(EIO));
  }
  return {};
}

// One byte per read request, so that nothing after the line end is taken from the terminal.
Result<unsigned char> readByte(int fd) {
  for (;;) {
    unsigned char byte;
    ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return byte;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno));
    }
    if (auto waited = waitAfterEmptyRead(fd); !waited) return fail(waited.error());
  }
}

}  // namespace

Status collectLine(const ByteSource& next, Secret& line) {
  line.wipe();
  bool overflowed = false;
  for (;;) {
    auto byte = next();
    if (!byte) {
      line.wipe();
      return fail(byte.error());
    }
    switch (*byte) {
      case '\n':
        if (overflowed) {
          line.wipe();
          return fail("password is longer than " + std::to_string(line.capacity()) + " bytes");
        }
        return {};
      case '\r':
        break;
      case '\b':
        if (!overflowed) line.popBack();
        break;
      default:
        // Once a byte has been lost, later backspaces cannot make the line whole again.
        if (!overflowed && !line.push(static_cast<char>(*byte))) {
          overflowed = true;
          line.wipe();
        }
    }
  }
}

Result<Secret> readLineNoEcho(int fd) {
  termios saved;
  if (::tcgetattr(fd, &saved) != 0) return fail(Error::fromErrno(errno));

  // Reserved before the terminal changes, so that failing here leaves nothing to restore.
  auto line = Secret::reserve(kPasswordCapacity);
  if (!line) return fail(line.error());

  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return fail(Error::fromErrno(errno));

  Status read = collectLine([fd] { return readByte(fd); }, *line);
  ::tcsetattr(fd, TCSANOW, &saved);
  if (!read) return fail(read.error());
  return std::move(*line);
}
