// SPDX-License-Identifier: Apache-2.0
// One logged-in connection to the server: packet framing with sequence ids and 16 MiB splitting,
// the connect sequence, and the commands the pool runs on it. Every wait is bounded by the
// operation's context; when the context ends during a wait, the connection is closed and the
// operation fails with the context's error. A connection that breaks is closed and stays closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "error/error.h"
#include "mysql/log.h"
#include "mysql/socket.h"

namespace mysql {

struct ConnParams {
  std::string user;
  std::string_view password;  // the pool's view of the caller's buffer; empty: no password
  std::string database;
  bool overUnixSocket = false;         // full caching_sha2 auth may send the password plainly
  bool answerRefusedGreeting = false;  // see Config
  bool acceptParsec = false;           // see Config
  // See Config.
  std::function<Status(uint16_t)> checkStatus = nullptr;
  std::optional<std::string> serverHost;  // the _server_host attribute, for host:port addresses
  LogSink log;
};

struct PreparedStmt {
  uint32_t id = 0;
  uint16_t params = 0;
};

class Conn {
 public:
  Conn(Socket sock, ConnParams params);

  // Greeting, login, authentication exchange and the max_allowed_packet query.
  Status handshake(const Context& ctx);

  Status ping(const Context& ctx);
  Result<PreparedStmt> prepare(const Context& ctx, std::string_view query);
  Status execute(const Context& ctx, const PreparedStmt& stmt, std::string_view value);
  // The server does not answer COM_STMT_CLOSE, so it is sent without waiting.
  Status closeStmt(uint32_t id);
  // Closes the statements still prepared here, sends COM_QUIT and closes; a broken connection is
  // only closed.
  void quit();

  bool broken() const { return !sock_.isOpen(); }
  // The pool's statements prepared on this connection, by the pool's statement key.
  std::map<uint64_t, PreparedStmt>& stmts() { return stmts_; }

 private:
  // How a failed write of a command is reported: kBadConnection lets the pool repeat it.
  enum class OnWriteFailure { kBadIfNothingWritten, kBadAlways, kInvalid };
  // kSecret: the payload holds the password in plain text, so the framed copy is wiped once sent.
  enum class Payload { kPlain, kSecret };
  // What the method waits for from the server before it answers again.
  enum class Awaiting { kNothing, kRsaKey, kParsecSalt };
  using Row = std::vector<std::optional<std::string>>;

  Result<std::string> readPacket(const Context& ctx);
  Status fill(size_t n, const Context& ctx);
  Status writePacket(const Context& ctx, std::string_view payload, OnWriteFailure onFailure,
                     Payload kind = Payload::kPlain);
  Status sendCommand(const Context& ctx, std::string_view payload, OnWriteFailure onFailure);
  Status sendNow(std::string_view payload);
  Error broke(const Context& ctx, const Error& cause);
  Error protocolError(Error e);
  // Hands the last status the server sent to the caller's check; when the check refuses the
  // session, quits and fails with its error.
  Status checkStatus();

  Status readResults(const Context& ctx, bool binary, std::vector<Row>* rows);
  Status readResultSet(const Context& ctx, std::string_view first, bool binary,
                       std::vector<Row>* rows, uint16_t& status);
  Status skipDefinitions(const Context& ctx, uint16_t count);

  // handshake.cpp
  bool accepts(std::string_view method) const;
  Result<std::string> firstAuthResponse(const std::string& method, const std::string& nonce);
  Awaiting firstAwaited(const std::string& method) const;
  Status authenticate(const Context& ctx, std::string method, std::string nonce);
  Status continueAuth(const Context& ctx, const std::string& method, const std::string& nonce,
                      std::string_view data, Awaiting& awaiting);
  Status readMaxAllowedPacket(const Context& ctx);

  Socket sock_;
  ConnParams params_;
  std::string in_;
  size_t inPos_ = 0;
  uint8_t seq_ = 0;
  int64_t maxPacket_ = INT64_MAX;  // no limit until the server's is known
  uint16_t status_ = 0;            // from the server's last OK or EOF packet
  std::map<uint64_t, PreparedStmt> stmts_;
};

}  // namespace mysql
