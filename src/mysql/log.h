// SPDX-License-Identifier: Apache-2.0
// The client's diagnostic lines: "[mysql] YYYY/MM/DD HH:MM:SS <text>" in local time, written to
// standard error in one write unless a test puts its own sink in place.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace mysql {

// Receives one whole line, prefix and final line feed included.
using LogSink = std::function<void(std::string_view line)>;

LogSink stderrLogSink();
void logLine(const LogSink& sink, std::string_view text);

}  // namespace mysql
