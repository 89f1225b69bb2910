// SPDX-License-Identifier: Apache-2.0
// A connection pool to one MySQL server with server-side prepared statements, for a caller that
// runs on one thread. Connections are made on demand by the connect sequence, kept idle between
// operations and closed when idle for longer than the idle limit, measured by the pool's clock:
// a sweeper thread, started when the first connection goes back to the pool, closes each as its
// limit passes, and an operation never takes one that is past it. The pool's lock keeps the
// sweeper and the caller's operations apart; it is never held while waiting on the server. An
// operation whose command provably never reached the server is repeated: twice on an idle or new
// connection, then once on a new one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "context/context.h"
#include "error/error.h"
#include "mysql/log.h"

namespace mysql {

class Conn;

struct Config {
  std::string user;                     // sent unchanged, may be empty
  // Used only with a non-empty user. A view of the caller's buffer, which must outlive the pool:
  // the pool and its connections never copy the password.
  std::optional<std::string_view> password;
  std::string net;                      // "unix" or "tcp"
  std::string addr;                     // socket path, or "host:port"
  std::string dbName;
  // When the greeting names a method that is refused or unknown (some servers name
  // mysql_native_password whatever the account uses), log in with caching_sha2_password's first
  // response instead of refusing at the greeting: the server accepts it or switches to the
  // account's own method, which is then accepted or refused as always.
  bool answerRefusedGreeting = false;
  // Also accept parsec (MariaDB 11.6 and later), beside the three methods always accepted.
  bool acceptParsec = false;
  // When set, called with the server's status flags (kServerStatus* in packets.h) after every
  // answer that carries them: the login's OK, the end of a query's results, a ping's OK and an
  // execution's OK. An error refuses the session: its connection is quit at once, so that the
  // server rolls back whatever the session did, and the operation fails with that error, which is
  // never repeated.
  std::function<Status(uint16_t serverStatus)> checkStatus = nullptr;
};

struct PoolStats {
  int open = 0;  // connections open, idle or in use
  int idle = 0;
  int opened = 0;  // connections made since the pool was opened
};

// The pool's repetition rule: a failed command may be repeated, on another connection, only when
// nothing of it reached the server (a bad connection). A server's error, or a connection that
// broke while an answer was awaited, may have had its effect and is never repeated.
inline bool mayRepeat(const Error& e) { return e.kind() == ErrorKind::kBadConnection; }

class Stmt;

class Pool {
 public:
  // No connection is made yet. Fails only on settings it cannot accept (e.g. unknown net).
  static Result<std::unique_ptr<Pool>> open(Config cfg, const Clock& clock = Clock::system());
  ~Pool();

  void setConnMaxIdleTime(std::chrono::nanoseconds d);  // zero or less: no limit
  void setMaxOpenConns(int n);                          // zero or less: no limit
  void setMaxIdleConns(int n);                          // zero or less: none kept
  // Where diagnostic lines go; standard error unless replaced.
  void setLogSink(LogSink sink);

  Status ping(const Context& ctx);  // COM_PING on a pooled connection
  Result<std::unique_ptr<Stmt>> prepare(const Context& ctx, std::string query);
  Status close();  // closes every connection and stops the sweeper

  PoolStats stats() const;

 private:
  friend class Stmt;
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::TimePoint since;
  };
  enum class Strategy { kIdleOrNew, kNew };

  Pool(Config cfg, const Clock& clock, std::string host, std::string port);
  template <class Op>
  Status withRepetition(const Context& ctx, Op op);
  Result<std::unique_ptr<Conn>> acquire(const Context& ctx, Strategy strategy);
  Result<std::unique_ptr<Conn>> connect(const Context& ctx);
  void release(std::unique_ptr<Conn> conn);
  // The *Locked functions expect mu_ to be held.
  void dropConnLocked(std::unique_ptr<Conn> conn);
  void limitIdleLocked();
  void closeExpiredLocked();
  std::optional<Clock::TimePoint> nextExpiryLocked() const;
  void sweep();
  Status prepareOn(Conn& conn, const Context& ctx, uint64_t key, std::string_view query);
  Status execute(const Context& ctx, uint64_t key, std::string_view query, std::string_view arg);
  void closeStmt(uint64_t key);

  Config cfg_;
  const Clock& clock_;
  std::string host_;  // tcp only
  std::string port_;
  LogSink log_;
  // Guards what follows, which the sweeper shares with the caller's thread. Idle connections are
  // closed under it: closing one only writes what the socket takes at once, it never waits.
  mutable std::mutex mu_;
  // The sweeper's: a new idle limit, or close. A connection going back to the pool does not
  // notify it, since that connection expires no sooner than the deadline the sweeper waits for.
  std::condition_variable wake_;
  std::chrono::nanoseconds maxIdleTime_{0};
  int maxOpen_ = 0;
  int maxIdle_ = 2;
  // Oldest first. A connection in here belongs to whoever holds mu_, the sweeper included, who
  // may close it there and then; once taken out, it is the taker's alone until release().
  std::vector<Idle> idle_;
  int open_ = 0;
  int opened_ = 0;
  bool closed_ = false;  // set once by close(); also tells the sweeper to stop
  // The caller's thread alone touches these.
  uint64_t nextStmtKey_ = 1;
  std::thread sweeper_;
};

// A statement handle of the pool, prepared on each connection the first time it runs there.
class Stmt {
 public:
  Status exec(const Context& ctx, std::string_view arg);  // one MYSQL_TYPE_STRING parameter
  Status close();                                         // second close does nothing

 private:
  friend class Pool;
  Stmt(Pool* pool, uint64_t key, std::string query)
      : pool_(pool), key_(key), query_(std::move(query)) {}

  Pool* pool_;
  uint64_t key_;
  std::string query_;
  bool closed_ = false;
};

}  // namespace mysql
