// SPDX-License-Identifier: Apache-2.0
// Report writing: every text goes to its descriptor in one write request, repeated only for what
// a write did not take. Nothing is buffered here, so a line is out before the next step runs,
// and a prompt is visible before the password read waits. A descriptor that is non-blocking and
// full is waited on until it takes the rest. Write failures are ignored; a write to a closed pipe
// ends the process through SIGPIPE's default action.
#pragma once

#include <string_view>

void writeAll(int fd, std::string_view text);
inline void printOut(std::string_view text) { writeAll(1, text); }
inline void printErr(std::string_view text) { writeAll(2, text); }
