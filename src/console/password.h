// SPDX-License-Identifier: Apache-2.0
// Reads the database password from a terminal without echo. The terminal's own line editing
// (erase, kill, end-of-file keys) runs before any byte reaches us; this reader applies only the
// few rules left for the bytes that arrive, and restores the terminal exactly as it found it.
// The password goes straight into a Secret: no other buffer ever holds it.
#pragma once

#include <cstddef>
#include <functional>

#include "error/error.h"
#include "secret/secret.h"

// Room for the password. A terminal in line mode holds at most 4096 bytes per line, its line
// end included, so a line typed in one go always fits. Only a line that the end-of-file key
// passed on in parts can be longer: it is read to its end and then refused with an error,
// never cut short silently.
inline constexpr size_t kPasswordCapacity = 4096;

// One read request's worth of the password: the next byte, or the failure that ends the read.
using ByteSource = std::function<Result<unsigned char>()>;

// The reading rules, over any source of bytes. LF ends the line and is not part of it; CR is
// dropped; backspace removes the last byte collected, if any; every other byte is appended.
// Nothing after the LF is asked of the source. A line longer than `line`'s capacity fails once
// its LF has been read. On any failure `line` is left wiped and empty.
Status collectLine(const ByteSource& next, Secret& line);

Result<Secret> readLineNoEcho(int fd);
