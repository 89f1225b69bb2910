#include "console/fatal.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "console/output.h"

namespace {

std::vector<std::function<void()>>& cleanups() {
  static std::vector<std::function<void()>> list;
  return list;
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? plain.get() : name;
}

int addFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto* trace = static_cast<std::string*>(data);
  if (pc == static_cast<uintptr_t>(-1)) return 0;  // the unwinder's end marker
  char addr[32];
  std::snprintf(addr, sizeof addr, "0x%zx", static_cast<size_t>(pc));
  *trace += function != nullptr ? demangle(function) : std::string("??");
  *trace += "\n\t";
  *trace += file != nullptr ? std::string(file) + ":" + std::to_string(line) : std::string(addr);
  *trace += "\n";
  return 0;
}

void ignoreError(void*, const char*, int) {}

// The call stack from our caller outwards, one frame per entry: the function, then its source
// position (or address) on a line indented by a tab.
[[gnu::noinline]] std::string stackTrace() {
  static backtrace_state* state = backtrace_create_state(nullptr, 0, ignoreError, nullptr);
  std::string trace;
  if (state != nullptr) backtrace_full(state, 1, addFrame, ignoreError, &trace);
  return trace;
}

[[noreturn]] void stop(std::string_view message, const std::string& trace) {
  printErr(fatalReport(message, trace));
  std::_Exit(2);
}

}  // namespace

void addCleanup(std::function<void()> action) { cleanups().push_back(std::move(action)); }

void runCleanups() {
  auto& list = cleanups();
  while (!list.empty()) {
    auto action = std::move(list.back());
    list.pop_back();
    action();
  }
}

std::string fatalReport(std::string_view message, std::string_view trace) {
  std::string report = "panic: ";
  for (char c : message) {
    report.push_back(c);
    if (c == '\n') report.push_back('\t');
  }
  report += "\n\n";
  report += trace;
  return report;
}

// The trace is taken first, so that it shows where the stop was called rather than the
// clean-ups.
void fatalStop(std::string_view message) {
  std::string trace = stackTrace();
  runCleanups();
  stop(message, trace);
}

void fatalStop(const Error& error) {
  std::string trace = stackTrace();
  runCleanups();
  stop(error.message(), trace);
}
