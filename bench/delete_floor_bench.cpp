// SPDX-License-Identifier: Apache-2.0
// The floor of the deletion benchmark (bench/run-delete-bench): the least a client on our own
// MySQL layer can do for the tool's job, one pool connection, the two statements prepared once,
// and per application their two executes, nothing else. The tool's deletion loop is measured
// against this loop's time and CPU.
//
// Usage: delete_floor_bench SOCKET USER IDS_FILE, with the password in YSC_BENCH_PASSWORD.
// Prints "loop_ns <nanoseconds>" for the loop over the ids in IDS_FILE (one per line). An empty
// write to stderr just before and just after the loop marks its ends in a system call trace,
// where the benchmark counts the loop's system calls.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "context/context.h"
#include "mysql/pool.h"
#include "store/store.h"

namespace {

int failed(const char* what, const Error& error) {
  std::fprintf(stderr, "delete_floor_bench: %s: %s\n", what, error.message().c_str());
  return 1;
}

void markLoop() {
  if (::write(STDERR_FILENO, "", 0) < 0) std::perror("delete_floor_bench: marking the loop");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: delete_floor_bench SOCKET USER IDS_FILE\n");
    return 2;
  }
  std::vector<std::string> ids;
  std::ifstream in(argv[3]);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  const char* password = std::getenv("YSC_BENCH_PASSWORD");

  mysql::Config cfg;
  cfg.user = argv[2];
  if (password != nullptr && *password != '\0') cfg.password = password;
  cfg.net = "unix";
  cfg.addr = argv[1];
  cfg.dbName = "mirn";
  auto pool = mysql::Pool::open(cfg);
  if (!pool) return failed("open", pool.error());
  Context ctx = Context::withTimeout(std::chrono::hours(1));
  auto deleteApp = (*pool)->prepare(ctx, std::string(kDeleteAppQuery));
  if (!deleteApp) return failed("prepare", deleteApp.error());
  auto deleteAttempts = (*pool)->prepare(ctx, std::string(kDeleteAppAttemptQuery));
  if (!deleteAttempts) return failed("prepare", deleteAttempts.error());

  markLoop();
  auto start = std::chrono::steady_clock::now();
  for (const std::string& id : ids) {
    if (auto done = (*deleteApp)->exec(ctx, id); !done) return failed("delete", done.error());
    if (auto done = (*deleteAttempts)->exec(ctx, id); !done) return failed("delete", done.error());
  }
  auto loop = std::chrono::steady_clock::now() - start;
  markLoop();
  std::printf("loop_ns %lld\n", static_cast<long long>(std::chrono::nanoseconds(loop).count()));
  (*deleteAttempts)->close();
  (*deleteApp)->close();
  (*pool)->close();
  return 0;
}
