// SPDX-License-Identifier: Apache-2.0
// Error values. An error has a message text, a kind that callers can test, an optional OS error
// number and an optional cause, which keeps the error it wraps so that a caller can still ask
// what lies beneath. Operations return `Result<T>` or `Status`. The kinds name what any caller
// may need to tell apart; what a kind allows (repeating a request, say) is the caller's rule.
#pragma once

#include <expected>
#include <memory>
#include <string>

enum class ErrorKind {
  kGeneric,
  kSystem,             // an OS call failed; sysErrno() holds the number
  kDeadlineExceeded,   // a context's deadline passed
  kCanceled,           // a context was released
  kServer,             // the peer answered the request with an error of its own
  kBadConnection,      // the connection failed before any of the request reached the peer
  kInvalidConnection,  // the connection broke while an answer was awaited
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric);

  // The OS's standard description of `errnum`, kind kSystem.
  static Error fromErrno(int errnum);
  // A new error whose text is `prefix` followed by the cause's text; the cause stays attached.
  static Error wrap(std::string prefix, Error cause);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int sysErrno() const { return sysErrno_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error beneath it has `kind`.
  bool is(ErrorKind kind) const;

  Error& withErrno(int errnum) {
    sysErrno_ = errnum;
    return *this;
  }

 private:
  std::string message_;
  ErrorKind kind_;
  int sysErrno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
