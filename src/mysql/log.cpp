// SPDX-License-Identifier: Apache-2.0
// Formatting and default destination of the diagnostic lines.
#include "mysql/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace mysql {

LogSink stderrLogSink() {
  return [](std::string_view line) {
    // One write per line, so that lines from here never interleave with other reports.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  };
}

void logLine(const LogSink& sink, std::string_view text) {
  if (!sink) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "[mysql] %Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(text);
  line.push_back('\n');
  sink(line);
}

}  // namespace mysql
