#include "console/password.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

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

Result<std::string> readLine(int fd) {
  std::string line;
  for (;;) {
    unsigned char byte;
    ssize_t n = ::read(fd, &byte, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno));
    }
    if (n == 0) {
      if (auto waited = waitAfterEmptyRead(fd); !waited) return fail(waited.error());
      continue;
    }
    switch (byte) {
      case '\n':
        return line;
      case '\r':
        break;
      case '\b':
        if (!line.empty()) line.pop_back();
        break;
      default:
        line.push_back(static_cast<char>(byte));
    }
  }
}

}  // namespace

Result<std::string> readLineNoEcho(int fd) {
  termios saved;
  if (::tcgetattr(fd, &saved) != 0) return fail(Error::fromErrno(errno));

  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return fail(Error::fromErrno(errno));

  Result<std::string> line = readLine(fd);
  ::tcsetattr(fd, TCSANOW, &saved);
  return line;
}
