// SPDX-License-Identifier: Apache-2.0
#include "error/error.h"

#include <cstring>

// Builds error values and links each wrapped cause beneath its wrapper, a chain that the kind test
// walks from the outermost error down.
Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::fromErrno(int errnum) {
  Error e(std::strerror(errnum), ErrorKind::kSystem);
  e.sysErrno_ = errnum;
  return e;
}

Error Error::wrap(std::string prefix, Error cause) {
  // The cause's text must be read before the cause is moved from below.
  Error e(std::move(prefix) + cause.message(), ErrorKind::kGeneric);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}
