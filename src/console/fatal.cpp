// SPDX-License-Identifier: Apache-2.0
#include "console/fatal.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "console/output.h"

namespace {

std::vector<std::function<void()>>& cleanups() {
  static std::vector<std::function<void()>> list;
  return list;
}

std::vector<Secret*>& secretsToWipe() {
  static std::vector<Secret*> list;
  return list;
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? plain.get() : name;
}

void ignoreError(void*, const char*, int) {}

struct TraceWriter {
  backtrace_state* state;
  std::string text;
  bool described;  // whether the debug information or a symbol table knew the current frame
};

// One frame: the function, then its source position on a line indented by a tab. A packaged
// binary has no debug information: the name then comes from its symbol table (the dynamic one,
// which holds every function the program exports, once the binary is stripped), and the position
// is the loaded file and the offset in it, which the separate debug information resolves.
int addFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto* trace = static_cast<TraceWriter*>(data);
  Dl_info object{};
  const bool loaded =
      (function == nullptr || file == nullptr) && dladdr(reinterpret_cast<void*>(pc), &object) != 0;
  if (function != nullptr) {
    trace->text += demangle(function);
  } else if (loaded && object.dli_sname != nullptr) {
    trace->text += demangle(object.dli_sname);
  } else {
    trace->text += "??";
  }
  trace->text += "\n\t";
  char position[32];
  if (file != nullptr) {
    trace->text += file;
    std::snprintf(position, sizeof position, ":%d", line);
  } else if (loaded && object.dli_fname != nullptr && object.dli_fname[0] != '\0') {
    trace->text += object.dli_fname;
    std::snprintf(position, sizeof position, "+0x%zx",
                  static_cast<size_t>(pc - reinterpret_cast<uintptr_t>(object.dli_fbase)));
  } else {
    std::snprintf(position, sizeof position, "0x%zx", static_cast<size_t>(pc));
  }
  trace->text += position;
  trace->text += "\n";
  return 0;
}

// What the debug information knows of a frame, if anything.
int addDebugFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  if (file == nullptr && function == nullptr) return 0;
  static_cast<TraceWriter*>(data)->described = true;
  return addFrame(data, pc, file, line, function);
}

// The symbol table's name for a frame the debug information does not know.
void addSymbol(void* data, uintptr_t pc, const char* symbol, uintptr_t, uintptr_t) {
  static_cast<TraceWriter*>(data)->described = true;
  addFrame(data, pc, nullptr, 0, symbol);
}

// Each frame is looked up in the debug information, then in the symbol tables, and is written
// even when neither knows it.
int addPc(void* data, uintptr_t pc) {
  if (pc == static_cast<uintptr_t>(-1)) return 0;  // the unwinder's end marker
  auto* trace = static_cast<TraceWriter*>(data);
  trace->described = false;
  backtrace_pcinfo(trace->state, pc, addDebugFrame, ignoreError, trace);
  if (!trace->described) backtrace_syminfo(trace->state, pc, addSymbol, ignoreError, trace);
  if (!trace->described) addFrame(trace, pc, nullptr, 0, nullptr);
  return 0;
}

// The call stack from our caller outwards, one frame per entry (and one per inlined call where
// the debug information records it).
[[gnu::noinline]] std::string stackTrace() {
  static backtrace_state* state = backtrace_create_state(nullptr, 0, ignoreError, nullptr);
  TraceWriter trace{state, {}, false};
  if (state != nullptr) backtrace_simple(state, 1, addPc, ignoreError, &trace);
  return std::move(trace.text);
}

// After the clean-ups, so that nothing still running can need a secret; before the report,
// the last step that could still go wrong.
[[noreturn]] void stop(std::string_view message, const std::string& trace) {
  for (Secret* secret : secretsToWipe()) secret->wipe();
  printErr(fatalReport(message, trace));
  std::_Exit(2);
}

}  // namespace

void addCleanup(std::function<void()> action) { cleanups().push_back(std::move(action)); }

void wipeOnFatalStop(Secret& secret) { secretsToWipe().push_back(&secret); }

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
