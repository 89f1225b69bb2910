// SPDX-License-Identifier: Apache-2.0
// The transport under a connection: a non-blocking UNIX or TCP stream socket whose every wait is
// a poll() bounded by the operation's context. No TLS, ever.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "context/context.h"
#include "error/error.h"

namespace mysql {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd);  // takes ownership; made non-blocking
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  // Waits while the server's accept queue is full, for as long as `ctx` lasts.
  static Result<Socket> dialUnix(const std::string& path, const Context& ctx);
  // Tries each address that `host` resolves to, in order; keep-alive is switched on.
  static Result<Socket> dialTcp(const std::string& host, const std::string& port,
                                const Context& ctx);

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }  // for looking at the socket's options
  void close();

  // Reads what is there (at least one byte). Fails with the context's error when it ends first,
  // with "EOF" when the peer closed, or with the OS error.
  Result<size_t> readSome(char* buf, size_t size, const Context& ctx);
  // Writes all of `data`; `written` counts what left even when it fails.
  Status writeAll(std::string_view data, const Context& ctx, size_t& written);
  // One attempt that never waits: false unless all of `data` went out.
  bool writeNow(std::string_view data);

 private:
  Status waitFor(short events, const Context& ctx);
  int fd_ = -1;
  // Something was written since the last read, so the next read waits before it tries.
  bool answerDue_ = false;
};

}  // namespace mysql
