// SPDX-License-Identifier: Apache-2.0
#include "console/fatal.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "console/output.h"

TEST(FatalReport, IndentsContinuationLines) {
  const struct {
    const char* message;
    const char* report;
  } cases[] = {
      {"Until epoch cannot be 0", "panic: Until epoch cannot be 0\n\nTRACE"},
      {"first\nsecond\n", "panic: first\n\tsecond\n\t\n\nTRACE"},
      {"", "panic: \n\nTRACE"},
  };
  for (const auto& c : cases) EXPECT_EQ(fatalReport(c.message, "TRACE"), c.report);
}

TEST(FatalStopDeathTest, RunsCleanupsLastFirstThenReports) {
  EXPECT_EXIT(
      {
        addCleanup([] { printErr("release ctx;"); });
        addCleanup([] { printErr("close pool;"); });
        addCleanup([] { printErr("close stmt;"); });
        fatalStop(Error::wrap("failed:\n", Error("cause")));
      },
      ::testing::ExitedWithCode(2),
      "^close stmt;close pool;release ctx;panic: failed:\n\tcause\n\n.*fatalStop");
}

TEST(Cleanups, RunOnceInReverseOrder) {
  std::string order;
  addCleanup([&] { order += "1"; });
  addCleanup([&] { order += "2"; });
  runCleanups();
  runCleanups();
  EXPECT_EQ(order, "21");
}

namespace {

// What the fatal stop leaves in a secret's memory. The child fills its standard error, a pipe,
// in advance, so that it blocks while writing the fatal report, after the wipe and before the
// end of the process; meanwhile the parent reads the secret's bytes out of the child.
std::string secretAtFatalReport(bool registered) {
  const std::string_view text = "correct horse battery staple";
  auto secret = Secret::reserve(64);
  if (!secret || !secret->append(text)) return "<no secret>";
  int err[2];
  if (pipe(err) != 0) return "<no pipe>";
  fcntl(err[1], F_SETFL, O_NONBLOCK);
  while (write(err[1], "x", 1) == 1) {
  }
  fcntl(err[1], F_SETFL, 0);
  pid_t child = fork();
  if (child == 0) {
    dup2(err[1], 2);
    if (registered) wipeOnFatalStop(*secret);
    fatalStop("stop");
  }
  close(err[1]);
  std::string seen(text.size(), '?');
  // The child has wiped (or not) by the time it blocks writing to descriptor 2: wait for that.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/syscall", child);
  for (int i = 0; i < 5000; ++i) {
    char call[32] = {};
    if (FILE* f = std::fopen(path, "r")) {
      if (!std::fgets(call, sizeof call, f)) call[0] = '\0';
      std::fclose(f);
    }
    if (std::string_view(call).starts_with(std::to_string(SYS_write) + " 0x2 ")) break;
    usleep(1000);
  }
  iovec local{seen.data(), seen.size()};
  iovec remote{const_cast<char*>(secret->view().data()), seen.size()};
  if (process_vm_readv(child, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(seen.size())) {
    seen = "<unreadable>";
  }
  char sink[65536];
  while (read(err[0], sink, sizeof sink) > 0) {
  }
  close(err[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 2) return "<unexpected end>";
  return seen;
}

}  // namespace

TEST(FatalStop, WipesTheRegisteredSecretBeforeTheReport) {
  EXPECT_EQ(secretAtFatalReport(false), "correct horse battery staple");
  EXPECT_EQ(secretAtFatalReport(true), std::string(28, '\0'));
}
