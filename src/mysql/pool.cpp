// SPDX-License-Identifier: Apache-2.0
// The connection pool, its repetition of commands that never reached the server, and the
// statement handles prepared per connection.
#include "mysql/pool.h"

#include <algorithm>
#include <system_error>

#include "mysql/conn.h"
#include "mysql/text.h"

namespace mysql {
namespace {

constexpr int kAttemptsOnIdleOrNew = 2;

// Splits "host:port" or "[v6-host]:port".
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

Error poolClosed() { return Error("connection pool is closed"); }

}  // namespace

Result<std::unique_ptr<Pool>> Pool::open(Config cfg, const Clock& clock) {
  std::string host, port;
  if (cfg.net == "tcp") {
    auto split = splitHostPort(cfg.addr);
    if (!split) return fail(concat("address '", cfg.addr, "': not of the form host:port"));
    host = std::move(split->first);
    port = std::move(split->second);
  } else if (cfg.net != "unix") {
    return fail(concat("unknown network '", cfg.net, "'"));
  }
  return std::unique_ptr<Pool>(new Pool(std::move(cfg), clock, std::move(host), std::move(port)));
}

Pool::Pool(Config cfg, const Clock& clock, std::string host, std::string port)
    : cfg_(std::move(cfg)),
      clock_(clock),
      host_(std::move(host)),
      port_(std::move(port)),
      log_(stderrLogSink()) {}

Pool::~Pool() { (void)close(); }

void Pool::setConnMaxIdleTime(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  maxIdleTime_ = d;
  closeExpiredLocked();
  wake_.notify_all();
}

void Pool::setMaxOpenConns(int n) {
  std::lock_guard lock(mu_);
  maxOpen_ = std::max(n, 0);
  if (maxOpen_ > 0) maxIdle_ = std::min(maxIdle_, maxOpen_);
  limitIdleLocked();
}

void Pool::setMaxIdleConns(int n) {
  std::lock_guard lock(mu_);
  maxIdle_ = std::max(n, 0);
  if (maxOpen_ > 0) maxIdle_ = std::min(maxIdle_, maxOpen_);
  limitIdleLocked();
}

void Pool::setLogSink(LogSink sink) { log_ = std::move(sink); }

PoolStats Pool::stats() const {
  std::lock_guard lock(mu_);
  return {open_, static_cast<int>(idle_.size()), opened_};
}

void Pool::dropConnLocked(std::unique_ptr<Conn> conn) {
  conn->quit();
  --open_;
}

void Pool::limitIdleLocked() {
  while (static_cast<int>(idle_.size()) > maxIdle_) {
    dropConnLocked(std::move(idle_.front().conn));
    idle_.erase(idle_.begin());
  }
}

void Pool::closeExpiredLocked() {
  if (maxIdleTime_ <= maxIdleTime_.zero()) return;
  auto now = clock_.now();
  std::erase_if(idle_, [&](Idle& idle) {
    if (subSaturating(now, idle.since) <= maxIdleTime_) return false;
    dropConnLocked(std::move(idle.conn));
    return true;
  });
}

std::optional<Clock::TimePoint> Pool::nextExpiryLocked() const {
  if (maxIdleTime_ <= maxIdleTime_.zero()) return std::nullopt;
  Clock::TimePoint next;
  if (idle_.empty()) {
    // With nothing idle, look again one limit from now: a connection that goes back meanwhile
    // expires no sooner, so the pool need not wake the sweeper at every release.
    next = addSaturating(clock_.now(), maxIdleTime_);
  } else {
    // Oldest first, so the front expires first: at the first instant past the limit.
    next = addSaturating(addSaturating(idle_.front().since, maxIdleTime_),
                         std::chrono::nanoseconds(1));
  }
  // An expiry held at the clock's last instant lies past it: nothing to wait for until woken.
  if (next == Clock::TimePoint::max()) return std::nullopt;
  return next;
}

void Pool::sweep() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    closeExpiredLocked();
    clock_.waitUntil(wake_, lock, nextExpiryLocked());
  }
}

Result<std::unique_ptr<Conn>> Pool::connect(const Context& ctx) {
  bool unix = cfg_.net == "unix";
  auto sock = unix ? Socket::dialUnix(cfg_.addr, ctx) : Socket::dialTcp(host_, port_, ctx);
  if (!sock) return fail(sock.error());
  ConnParams params{
      .user = cfg_.user,
      .password = cfg_.user.empty() ? std::string_view() : cfg_.password.value_or(""),
      .database = cfg_.dbName,
      .overUnixSocket = unix,
      .answerRefusedGreeting = cfg_.answerRefusedGreeting,
      .acceptParsec = cfg_.acceptParsec,
      .checkStatus = cfg_.checkStatus,
      .serverHost = unix ? std::nullopt : std::optional<std::string>(host_),
      .log = log_,
  };
  auto conn = std::make_unique<Conn>(std::move(*sock), std::move(params));
  if (auto ok = conn->handshake(ctx); !ok) return fail(ok.error());
  return conn;
}

Result<std::unique_ptr<Conn>> Pool::acquire(const Context& ctx, Strategy strategy) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(poolClosed());
    if (ctx.done()) return fail(ctx.err());
    // The sweeper may not have run yet for a connection just past its limit.
    closeExpiredLocked();
    if (strategy == Strategy::kIdleOrNew && !idle_.empty()) {
      // The most recently used connection is the least likely to have been dropped by the server.
      std::unique_ptr<Conn> conn = std::move(idle_.back().conn);
      idle_.pop_back();
      return conn;
    }
    if (maxOpen_ > 0 && open_ >= maxOpen_) {
      return fail(concat("all ", maxOpen_, " connections of the pool are in use"));
    }
    ++open_;  // the new connection's place, held while it connects without the lock
  }
  auto conn = connect(ctx);
  std::lock_guard lock(mu_);
  if (!conn) {
    --open_;
    return fail(conn.error());
  }
  ++opened_;
  return conn;
}

void Pool::release(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  if (conn->broken()) {
    --open_;
    return;
  }
  if (closed_ || static_cast<int>(idle_.size()) >= maxIdle_) {
    dropConnLocked(std::move(conn));
    return;
  }
  idle_.push_back({std::move(conn), clock_.now()});
  // A running sweeper wakes by itself no later than this connection's limit.
  if (sweeper_.joinable()) return;
  try {
    sweeper_ = std::thread([this] { sweep(); });
  } catch (const std::system_error&) {
    // Without a thread to spare, the limit is still applied whenever the pool is next used.
  }
}

template <class Op>
Status Pool::withRepetition(const Context& ctx, Op op) {
  Status last;
  for (int attempt = 0; attempt <= kAttemptsOnIdleOrNew; ++attempt) {
    auto strategy = attempt < kAttemptsOnIdleOrNew ? Strategy::kIdleOrNew : Strategy::kNew;
    auto conn = acquire(ctx, strategy);
    if (!conn) return fail(conn.error());
    last = op(**conn);
    release(std::move(*conn));
    if (last || !mayRepeat(last.error())) return last;
  }
  return last;
}

Status Pool::ping(const Context& ctx) {
  return withRepetition(ctx, [&](Conn& conn) { return conn.ping(ctx); });
}

Status Pool::prepareOn(Conn& conn, const Context& ctx, uint64_t key, std::string_view query) {
  auto prepared = conn.prepare(ctx, query);
  if (!prepared) return fail(prepared.error());
  if (ctx.done()) {
    // Nobody will ever run it: take it back from the server at once.
    (void)conn.closeStmt(prepared->id);
    return fail(ctx.err());
  }
  conn.stmts()[key] = *prepared;
  return {};
}

Result<std::unique_ptr<Stmt>> Pool::prepare(const Context& ctx, std::string query) {
  uint64_t key = nextStmtKey_++;
  auto ok = withRepetition(ctx, [&](Conn& conn) { return prepareOn(conn, ctx, key, query); });
  if (!ok) return fail(ok.error());
  return std::unique_ptr<Stmt>(new Stmt(this, key, std::move(query)));
}

Status Pool::execute(const Context& ctx, uint64_t key, std::string_view query,
                     std::string_view arg) {
  return withRepetition(ctx, [&](Conn& conn) -> Status {
    if (!conn.stmts().contains(key)) {
      if (auto ok = prepareOn(conn, ctx, key, query); !ok) return ok;
    }
    return conn.execute(ctx, conn.stmts().at(key), arg);
  });
}

void Pool::closeStmt(uint64_t key) {
  // Operations run one at a time on the caller's thread, so every open connection is idle here.
  std::lock_guard lock(mu_);
  if (closed_) return;
  std::erase_if(idle_, [&](Idle& idle) {
    auto found = idle.conn->stmts().find(key);
    if (found == idle.conn->stmts().end()) return false;
    uint32_t id = found->second.id;
    idle.conn->stmts().erase(found);
    if (idle.conn->closeStmt(id)) return false;
    --open_;  // the write failed and the connection is closed
    return true;
  });
}

Status Pool::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    for (Idle& idle : idle_) dropConnLocked(std::move(idle.conn));
    idle_.clear();
  }
  wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  return {};
}

Status Stmt::exec(const Context& ctx, std::string_view arg) {
  if (closed_) return fail("statement is closed");
  return pool_->execute(ctx, key_, query_, arg);
}

Status Stmt::close() {
  if (closed_) return {};
  closed_ = true;
  pool_->closeStmt(key_);
  return {};
}

}  // namespace mysql
