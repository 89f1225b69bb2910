// Reads the database password from a terminal without echo. The terminal's own line editing
// (erase, kill, end-of-file keys) runs before any byte reaches us; this reader applies only the
// few rules left for the bytes that arrive, and restores the terminal exactly as it found it.
#pragma once

#include <string>

#include "error/error.h"

Result<std::string> readLineNoEcho(int fd);
