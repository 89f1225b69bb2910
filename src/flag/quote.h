// SPDX-License-Identifier: Apache-2.0
// Double-quoted rendering of a text for messages that show a value the user gave: printable
// characters stand as they are, everything else as a backslash escape, so that a stray control
// byte or a broken UTF-8 sequence in an option value is visible instead of acting on the terminal.
#pragma once

#include <string>
#include <string_view>

namespace flag {

// True for code points shown as they are: the graphic characters (general category L, M, N, P or
// S) and the ASCII space. Other spaces and separators, controls, format characters, private-use
// code points, surrogates, noncharacters and unassigned code points are not. The table is of one
// Unicode version, named in printable_table.inc; gen_printable.py regenerates it.
bool isPrint(char32_t c);

// `s` in double quotes with \" and \\, the C escapes \a \b \f \n \r \t \v, \xNN for other ASCII
// controls and for each byte of invalid UTF-8, \uNNNN or \UNNNNNNNN for other non-printable code
// points. Hex digits are lower case.
std::string quote(std::string_view s);

}  // namespace flag
