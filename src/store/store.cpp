// SPDX-License-Identifier: Apache-2.0
#include "store/store.h"

#include <chrono>

#include "mysql/packets.h"
#include "settings/settings.h"

namespace {

// Turns the run settings into a pool configuration, opens the pool and pings it, and runs the two
// deletions for an application. The configuration carries checkAutocommit as its session check and
// a view of the password, so the settings must be filled before db() is called and their password
// buffer kept while that view is in use.
constexpr auto kMaxIdleTime = std::chrono::seconds(240);
constexpr int kMaxOpenConns = 40;
constexpr int kMaxIdleConns = 40;

}  // namespace

mysql::Config storeConfig() {
  const RunSettings& s = runSettings();
  mysql::Config cfg;
  cfg.user = s.username;
  // An empty password leaves the field unset instead of setting it to an empty view.
  if (!s.password.empty()) cfg.password = s.password.view();
  cfg.net = s.socketPath.empty() ? "tcp" : "unix";
  cfg.addr = s.socketPath.empty() ? "localhost:3306" : s.socketPath;
  cfg.dbName = "mirn";
  // A build-time choice of the packager, for servers that greet with mysql_native_password
  // (MariaDB), whose newest method comes with it.
  cfg.answerRefusedGreeting = YSC_ALLOW_NATIVE_GREETING != 0;
  cfg.acceptParsec = YSC_ALLOW_NATIVE_GREETING != 0;
  cfg.checkStatus = checkAutocommit;
  return cfg;
}

Status checkAutocommit(uint16_t serverStatus) {
  std::string what;
  // Tested first, so a status with neither bit and one with only the transaction bit both report
  // autocommit as off.
  if (!(serverStatus & mysql::kServerStatusAutocommit)) {
    what = "autocommit is off for this session";
  } else if (serverStatus & mysql::kServerStatusInTrans) {
    what = "a transaction is open in this session";
  } else {
    return {};
  }
  return fail(what +
              ", so the server would roll back its changes at disconnect: turn autocommit on for "
              "this account (init_connect) and on the server (autocommit in its configuration)");
}

Result<std::unique_ptr<mysql::Pool>> db() {
  auto pool = mysql::Pool::open(storeConfig());
  if (!pool) return fail(pool.error());
  (*pool)->setConnMaxIdleTime(kMaxIdleTime);
  (*pool)->setMaxOpenConns(kMaxOpenConns);
  (*pool)->setMaxIdleConns(kMaxIdleConns);
  // The limits are already set by now; a failed ping closes the pool and returns the wrapped
  // error.
  if (auto alive = (*pool)->ping(Context::background()); !alive) {
    (*pool)->close();
    return fail(Error::wrap("failed to ping database. Reason: ", alive.error()));
  }
  return std::move(*pool);
}

Status dbDelete(const Context& ctx, mysql::Stmt& deleteAppState, mysql::Stmt& deleteAppAttemptState,
                std::string_view appId) {
  // A failed first deletion returns here, so the second statement is not run.
  if (auto done = deleteAppState.exec(ctx, appId); !done) return done;
  return deleteAppAttemptState.exec(ctx, appId);
}
