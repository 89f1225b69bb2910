// SPDX-License-Identifier: Apache-2.0
// yarn-state-cleanup: removes the stored state of applications that ended before a cut-off from
// the ResourceManager's state database. This file holds the option table and the run sequence;
// every failure ends the run through fatalStop.
#include <cstdint>
#include <string>
#include <vector>

#include "console/fatal.h"
#include "console/instant.h"
#include "console/output.h"
#include "console/password.h"
#include "context/context.h"
#include "flag/flag.h"
#include "rm/applications.h"
#include "secret/secret.h"
#include "settings/settings.h"
#include "store/store.h"

namespace {

constexpr auto kRunDeadline = std::chrono::seconds(3600);

struct Options {
  int64_t batch = 1000;
  uint64_t untilEpoch = 0;
};

// Parses the command line into `options` and the run-wide settings; ends the process after the
// help listing (status 0) or an option error (status 2).
void parseOptions(int argc, char** argv, Options& options) {
  RunSettings& s = runSettings();
  flag::FlagSet flags(argc > 0 ? argv[0] : "yarn-state-cleanup");
  flags.int64Var(&options.batch, "batch", 1000, "Delete batch size");
  flags.uint64Var(&options.untilEpoch, "until", 0, "Delete applications until this UNIX timestamp");
  flags.stringVar(&s.socketPath, "socket", "", "Absolute path to MySQL socket");
  flags.stringVar(&s.username, "username", "", "MySQL username");
  flags.boolVar(&s.dryRun, "dryrun", false, "Dry-run");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.parse(args, printErr)) {
    case flag::Outcome::kOk:
      return;
    case flag::Outcome::kHelp:
      std::exit(0);
    case flag::Outcome::kError:
      std::exit(2);
  }
}

template <class T>
T orFatal(Result<T> result) {
  if (!result) fatalStop(result.error());
  return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  parseOptions(argc, argv, options);
  RunSettings& settings = runSettings();

  printOut("Batch size: " + std::to_string(options.batch) + "\n");
  printOut("Delete until: " + std::to_string(options.untilEpoch) + "\n");
  if (settings.dryRun) printOut("\n\nWARNING: Program will run in dry-run!\n\n");
  if (options.untilEpoch == 0) fatalStop("Until epoch cannot be 0");

  // Neither a core file nor another process of this user may see the password.
  if (auto kept = keepOutOfCoreDumps(); !kept) fatalStop(kept.error());
  wipeOnFatalStop(settings.password);
  printOut("MySQL Password: ");
  settings.password = orFatal(readLineNoEcho(0));

  Context ctx = Context::withTimeout(kRunDeadline);
  addCleanup([ctx] { ctx.cancel(); });
  Instant start = takeInstant();
  printOut("Starting: " + formatInstant(start) + "\n");

  auto pool = db();
  if (!pool) {
    printOut("Error getting database connection: " + pool.error().message() + "\n");
    fatalStop(pool.error());
  }
  mysql::Pool& db = **pool;
  addCleanup([&db] { db.close(); });

  auto deleteAppStmt = orFatal(db.prepare(ctx, std::string(kDeleteAppQuery)));
  addCleanup([&stmt = *deleteAppStmt] { stmt.close(); });
  auto deleteAppAttemptStmt = orFatal(db.prepare(ctx, std::string(kDeleteAppAttemptQuery)));
  addCleanup([&stmt = *deleteAppAttemptStmt] { stmt.close(); });

  auto apps = orFatal(getApplications(ctx, options.untilEpoch, options.batch));
  const std::string total = std::to_string(apps.size());
  printOut("Gotten " + total + " applications to delete\n");

  for (size_t i = 0; i < apps.size(); ++i) {
    const std::string appId(apps[i].AppId);
    printOut(std::to_string(i + 1) + "/" + total + " - Deleting Application id: " + appId + "\n");
    if (settings.dryRun) continue;
    if (auto deleted = dbDelete(ctx, *deleteAppStmt, *deleteAppAttemptStmt, appId); !deleted) {
      printOut("ERROR deleting application " + appId + ". Reason: " + deleted.error().message());
      fatalStop(deleted.error());
    }
  }

  Instant end = takeInstant();
  printOut("Deleted " + total + " applications in " + formatDuration(elapsedNanos(start, end)) +
           "\n");
  printOut("Finished " + formatInstant(end) + "\n");
  runCleanups();
  settings.password.wipe();
  return 0;
}
