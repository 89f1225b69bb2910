// SPDX-License-Identifier: Apache-2.0
// Socket dialling and context-bounded I/O over poll().
#include "mysql/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "mysql/text.h"

namespace mysql {
namespace {

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Error dialError(std::string_view net, std::string_view addr, int errnum) {
  return Error::wrap(concat("dial ", net, " ", addr, ": "), Error::fromErrno(errnum));
}

// How long a UNIX-socket connect pauses between attempts while the server's accept queue is
// full: short at first, since a busy server usually catches up at once, then no more than this.
constexpr int kFirstQueuePauseMs = 1;
constexpr int kLongestQueuePauseMs = 100;

// Connects a fresh non-blocking socket, waiting for the handshake within `ctx`.
Result<Socket> connectTo(int family, const sockaddr* sa, socklen_t len, const Context& ctx,
                         std::string_view net, std::string_view addr) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(dialError(net, addr, errno));
  Socket sock(fd);
  int rc = ::connect(fd, sa, len);
  // A UNIX socket whose accept queue is full refuses a non-blocking connect with EAGAIN instead
  // of queueing it, and nothing signals when room appears: try again until the context ends.
  for (int pauseMs = kFirstQueuePauseMs; rc != 0 && family == AF_UNIX && errno == EAGAIN;
       pauseMs = std::min(2 * pauseMs, kLongestQueuePauseMs)) {
    if (ctx.done()) return fail(ctx.err());
    int left = ctx.pollTimeoutMs();
    ::poll(nullptr, 0, left < 0 ? pauseMs : std::min(pauseMs, left));
    if (ctx.done()) return fail(ctx.err());
    rc = ::connect(fd, sa, len);
  }
  if (rc == 0) return sock;
  if (errno != EINPROGRESS) return fail(dialError(net, addr, errno));
  for (;;) {
    if (ctx.done()) return fail(ctx.err());
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, ctx.pollTimeoutMs());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(dialError(net, addr, errno));
    if (n == 0) continue;
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen);
    if (soErr != 0) return fail(dialError(net, addr, soErr));
    return sock;
  }
}

}  // namespace

Socket::Socket(int fd) : fd_(fd) { setNonBlocking(fd); }

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_), answerDue_(other.answerDue_) {
  other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    answerDue_ = other.answerDue_;
    other.fd_ = -1;
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Socket> Socket::dialUnix(const std::string& path, const Context& ctx) {
  if (ctx.done()) return fail(ctx.err());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return fail(dialError("unix", path, ENAMETOOLONG));
  std::memcpy(sa.sun_path, path.data(), path.size());
  return connectTo(AF_UNIX, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, ctx, "unix", path);
}

Result<Socket> Socket::dialTcp(const std::string& host, const std::string& port,
                               const Context& ctx) {
  if (ctx.done()) return fail(ctx.err());
  std::string addr = concat(host, ":", port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return fail(concat("dial tcp ", addr, ": lookup ", host, ": ", gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  std::optional<Error> last;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto sock = connectTo(ai->ai_family, ai->ai_addr, ai->ai_addrlen, ctx, "tcp", addr);
    if (sock) {
      int on = 1;
      setsockopt(sock->fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      return sock;
    }
    if (ctx.done()) return sock;
    last = sock.error();
  }
  return fail(last.value_or(Error(concat("dial tcp ", addr, ": no address"))));
}

Status Socket::waitFor(short events, const Context& ctx) {
  for (;;) {
    if (ctx.done()) return fail(ctx.err());
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, ctx.pollTimeoutMs());
    if (n < 0 && errno != EINTR) return fail(Error::fromErrno(errno));
    if (n > 0) return {};
  }
}

Result<size_t> Socket::readSome(char* buf, size_t size, const Context& ctx) {
  // An answer is not there the moment its request has left: wait for it first rather than ask
  // the socket in vain. That is one system call less for every command.
  if (answerDue_) {
    answerDue_ = false;
    if (auto ready = waitFor(POLLIN, ctx); !ready) return fail(ready.error());
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return fail("EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::fromErrno(errno));
    if (auto ready = waitFor(POLLIN, ctx); !ready) return fail(ready.error());
  }
}

Status Socket::writeAll(std::string_view data, const Context& ctx, size_t& written) {
  written = 0;
  while (written < data.size()) {
    // MSG_NOSIGNAL: a peer that went away must show up as EPIPE, not end the process.
    ssize_t n = ::send(fd_, data.data() + written, data.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<size_t>(n);
      answerDue_ = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::fromErrno(errno));
    if (auto ready = waitFor(POLLOUT, ctx); !ready) return fail(ready.error());
  }
  return {};
}

bool Socket::writeNow(std::string_view data) {
  if (fd_ < 0) return false;
  ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) answerDue_ = true;
  return n == static_cast<ssize_t>(data.size());
}

}  // namespace mysql
