#include "console/fatal.h"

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
