// SPDX-License-Identifier: Apache-2.0
// The clean-up list and the fatal stop: the one path by which every failure ends a run.
// Release actions run once, last added first, either at the normal end or before the fatal
// report is written.
#pragma once

#include <functional>
#include <string_view>

#include "error/error.h"
#include "secret/secret.h"

void addCleanup(std::function<void()> action);
void runCleanups();

// Has the fatal stop wipe `secret` once the clean-ups have run, also when none is registered:
// the stop ends the process without running destructors. `secret` must outlive the run.
void wipeOnFatalStop(Secret& secret);

// Runs the clean-ups, writes "panic: " and the reason, an empty line and the call stack to
// standard error, and ends the process with exit status 2.
[[noreturn]] void fatalStop(std::string_view message);
[[noreturn]] void fatalStop(const Error& error);

// The fatal report's text for `message` and an already formatted stack trace.
std::string fatalReport(std::string_view message, std::string_view trace);
