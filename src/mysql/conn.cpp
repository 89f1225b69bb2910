// SPDX-License-Identifier: Apache-2.0
// Packet framing and the command phase of a connection.
#include "mysql/conn.h"

#include <algorithm>

#include "mysql/packets.h"
#include "mysql/text.h"
#include "secret/secret.h"

namespace mysql {
namespace {

constexpr size_t kHeaderSize = 4;
constexpr size_t kMaxChunk = 0xFFFFFF;  // a payload this long continues in the next packet
// The largest answer this client takes from a server. Its legitimate answers are small, and an
// answer is held whole while it is parsed, so a hostile stream must not make it hold 1 GiB.
constexpr size_t kMaxAnswer = size_t{64} << 20;
constexpr size_t kReadChunk = 64 * 1024;
constexpr int64_t kMinLongData = 64;

// The wire form of `payload`: split into 16 MiB frames, with a final empty frame when the last
// piece is exactly full so that the reader knows it has ended.
std::string frame(std::string_view payload, uint8_t& seq) {
  std::string out;
  out.reserve(payload.size() + kHeaderSize * (payload.size() / kMaxChunk + 1));
  size_t pos = 0;
  for (;;) {
    size_t n = std::min(kMaxChunk, payload.size() - pos);
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>(seq++));
    out.append(payload.substr(pos, n));
    pos += n;
    if (n < kMaxChunk) return out;
  }
}

Error invalidConnection() { return Error("invalid connection", ErrorKind::kInvalidConnection); }

uint8_t header(std::string_view payload) {
  return payload.empty() ? 0 : static_cast<uint8_t>(payload[0]);
}

}  // namespace

Conn::Conn(Socket sock, ConnParams params) : sock_(std::move(sock)), params_(std::move(params)) {}

Error Conn::broke(const Context& ctx, const Error& cause) {
  sock_.close();
  if (ctx.done()) return ctx.err();
  logLine(params_.log, concat("connection broken while awaiting the server: ", cause.message()));
  return invalidConnection();
}

Error Conn::protocolError(Error e) {
  // After a packet it cannot follow, the client no longer knows where the stream stands.
  sock_.close();
  return e;
}

Status Conn::checkStatus() {
  if (!params_.checkStatus) return {};
  auto ok = params_.checkStatus(status_);
  if (ok) return {};
  // Quitting makes the server roll back at once whatever the session did; nothing of it is
  // ever committed.
  (void)sendNow(buildCommand(Command::kQuit));
  sock_.close();
  return ok;
}

Status Conn::fill(size_t n, const Context& ctx) {
  while (in_.size() - inPos_ < n) {
    if (inPos_ > 0) {
      in_.erase(0, inPos_);
      inPos_ = 0;
    }
    char buf[kReadChunk];
    auto got = sock_.readSome(buf, sizeof buf, ctx);
    if (!got) return fail(broke(ctx, got.error()));
    in_.append(buf, *got);
  }
  return {};
}

Result<std::string> Conn::readPacket(const Context& ctx) {
  if (broken()) return fail(invalidConnection());
  std::string payload;
  for (;;) {
    if (auto ok = fill(kHeaderSize, ctx); !ok) return fail(ok.error());
    const auto* h = reinterpret_cast<const uint8_t*>(in_.data() + inPos_);
    size_t len = h[0] | (size_t{h[1]} << 8) | (size_t{h[2]} << 16);
    uint8_t seq = h[3];
    if (seq != seq_) {
      return fail(protocolError(
          Error(concat("malformed packet: sequence number ", seq, ", expected ", seq_))));
    }
    // Judged on the announced length, before a byte of the body is read or stored.
    if (payload.size() + len > kMaxAnswer) {
      return fail(protocolError(Error(concat("packet from server is too large: at least ",
                                             payload.size() + len, " bytes, limit 64 MiB"))));
    }
    ++seq_;
    inPos_ += kHeaderSize;
    // The body moves over as it arrives, so memory grows only with what the server really sent.
    for (size_t left = len; left > 0;) {
      if (auto ok = fill(1, ctx); !ok) return fail(ok.error());
      size_t n = std::min(left, in_.size() - inPos_);
      payload.append(in_, inPos_, n);
      inPos_ += n;
      left -= n;
    }
    if (len < kMaxChunk) return payload;
  }
}

Status Conn::writePacket(const Context& ctx, std::string_view payload, OnWriteFailure onFailure,
                         Payload kind) {
  if (broken()) return fail(invalidConnection());
  std::string wire = frame(payload, seq_);
  std::optional<WipeOnExit<std::string>> wipeWire;
  if (kind == Payload::kSecret) wipeWire.emplace(wire);
  size_t written = 0;
  auto ok = sock_.writeAll(wire, ctx, written);
  if (ok) return {};
  sock_.close();
  if (ctx.done()) return fail(ctx.err());
  bool bad = onFailure == OnWriteFailure::kBadAlways ||
             (onFailure == OnWriteFailure::kBadIfNothingWritten && written == 0);
  if (bad) {
    return fail(Error(concat("bad connection: ", ok.error().message()), ErrorKind::kBadConnection)
                    .withErrno(ok.error().sysErrno()));
  }
  logLine(params_.log, concat("connection broken while sending: ", ok.error().message()));
  return fail(invalidConnection());
}

Status Conn::sendCommand(const Context& ctx, std::string_view payload, OnWriteFailure onFailure) {
  if (broken()) return fail("bad connection: connection is closed", ErrorKind::kBadConnection);
  if (ctx.done()) return fail(ctx.err());
  if (static_cast<int64_t>(payload.size()) > maxPacket_) {
    return fail(concat("packet for query is too large: ", payload.size(),
                       " bytes, max_allowed_packet allows ", maxPacket_, " bytes"));
  }
  seq_ = 0;
  return writePacket(ctx, payload, onFailure);
}

Status Conn::sendNow(std::string_view payload) {
  if (broken()) return fail("connection is closed");
  uint8_t seq = 0;
  if (sock_.writeNow(frame(payload, seq))) return {};
  sock_.close();
  return fail("connection broken while sending");
}

Status Conn::ping(const Context& ctx) {
  if (auto ok =
          sendCommand(ctx, buildCommand(Command::kPing), OnWriteFailure::kBadIfNothingWritten);
      !ok) {
    return ok;
  }
  auto answer = readPacket(ctx);
  if (!answer) return fail(answer.error());
  if (header(*answer) == kErrHeader) return fail(parseServerError(*answer));
  auto ok = parseOk(*answer);
  if (!ok) return fail(protocolError(ok.error()));
  status_ = ok->status;
  return checkStatus();
}

Result<PreparedStmt> Conn::prepare(const Context& ctx, std::string_view query) {
  if (auto ok =
          sendCommand(ctx, buildCommand(Command::kStmtPrepare, query), OnWriteFailure::kBadAlways);
      !ok) {
    return fail(ok.error());
  }
  auto answer = readPacket(ctx);
  if (!answer) return fail(answer.error());
  if (header(*answer) == kErrHeader) return fail(parseServerError(*answer));
  auto prepared = parsePrepareOk(*answer);
  if (!prepared) return fail(protocolError(prepared.error()));
  // Nobody looks at parameter or column types: the one parameter is always sent as a string.
  if (auto ok = skipDefinitions(ctx, prepared->params); !ok) return fail(ok.error());
  if (auto ok = skipDefinitions(ctx, prepared->columns); !ok) return fail(ok.error());
  return PreparedStmt{prepared->stmtId, prepared->params};
}

Status Conn::skipDefinitions(const Context& ctx, uint16_t count) {
  if (count == 0) return {};
  for (uint16_t i = 0; i < count; ++i) {
    auto def = readPacket(ctx);
    if (!def) return fail(def.error());
    if (header(*def) == kErrHeader) return fail(protocolError(parseServerError(*def)));
  }
  auto end = readPacket(ctx);
  if (!end) return fail(end.error());
  if (!isEof(*end)) {
    return fail(protocolError(Error("malformed packet: definitions not followed by EOF")));
  }
  return {};
}

Status Conn::execute(const Context& ctx, const PreparedStmt& stmt, std::string_view value) {
  if (stmt.params != 1) {
    return fail(concat("statement takes ", stmt.params, " parameters, not 1"));
  }
  // Pieces and the execute packet each start a command of their own; only the very first write
  // decides whether the pool may repeat the execution.
  auto onFailure = OnWriteFailure::kBadIfNothingWritten;
  int64_t longDataFrom = std::max(kMinLongData, maxPacket_ / 2);
  bool longData = static_cast<int64_t>(value.size()) >= longDataFrom;
  if (longData) {
    size_t piece = static_cast<size_t>(std::max<int64_t>(1, maxPacket_ - 7));
    for (size_t pos = 0; pos < value.size(); pos += piece) {
      auto ok =
          sendCommand(ctx, buildStmtSendLongData(stmt.id, 0, value.substr(pos, piece)), onFailure);
      if (!ok) return ok;
      onFailure = OnWriteFailure::kInvalid;
    }
  }
  if (auto ok = sendCommand(ctx, buildStmtExecute(stmt.id, value, longData), onFailure); !ok) {
    return ok;
  }
  if (auto ok = readResults(ctx, true, nullptr); !ok) return ok;
  return checkStatus();
}

Status Conn::closeStmt(uint32_t id) { return sendNow(buildStmtClose(id)); }

void Conn::quit() {
  for (const auto& [key, stmt] : stmts_) {
    if (!closeStmt(stmt.id)) break;
  }
  stmts_.clear();
  if (!broken()) (void)sendNow(buildCommand(Command::kQuit));
  sock_.close();
}

Status Conn::readResults(const Context& ctx, bool binary, std::vector<Row>* rows) {
  std::optional<Error> refused;
  for (;;) {
    auto packet = readPacket(ctx);
    if (!packet) return fail(packet.error());
    if (packet->empty()) return fail(protocolError(Error("malformed packet: empty")));
    uint16_t status = 0;
    switch (header(*packet)) {
      case kErrHeader:
        return fail(refused.value_or(parseServerError(*packet)));
      case kOkHeader: {
        auto ok = parseOk(*packet);
        if (!ok) return fail(protocolError(ok.error()));
        status = ok->status;
        break;
      }
      case kLocalInfileHeader: {
        auto name = parseLocalInfileRequest(*packet);
        // Refused by sending no content: an empty packet ends the file for the server.
        if (auto ok = writePacket(ctx, "", OnWriteFailure::kInvalid); !ok) return ok;
        refused = Error(concat("refused the server's request for local file '", *name, "'"));
        continue;
      }
      default:
        if (auto ok = readResultSet(ctx, *packet, binary, rows, status); !ok) return ok;
    }
    status_ = status;
    if (!(status & kServerMoreResultsExists)) break;
  }
  if (refused) return fail(*refused);
  return {};
}

Status Conn::readResultSet(const Context& ctx, std::string_view first, bool binary,
                           std::vector<Row>* rows, uint16_t& status) {
  auto columns = parseColumnCount(first);
  if (!columns) return fail(protocolError(columns.error()));
  for (uint64_t i = 0; i < *columns; ++i) {
    auto def = readPacket(ctx);
    if (!def) return fail(def.error());
    if (header(*def) == kErrHeader) return fail(protocolError(parseServerError(*def)));
  }
  auto end = readPacket(ctx);
  if (!end) return fail(end.error());
  if (!isEof(*end)) return fail(protocolError(Error("malformed packet: columns without EOF")));
  for (;;) {
    auto row = readPacket(ctx);
    if (!row) return fail(row.error());
    if (isEof(*row)) {
      auto eof = parseEofStatus(*row);
      if (!eof) return fail(protocolError(eof.error()));
      status = *eof;
      return {};
    }
    if (header(*row) == kErrHeader) return fail(parseServerError(*row));
    if (binary) {
      if (auto ok = checkBinaryRow(*row); !ok) return fail(protocolError(ok.error()));
    } else {
      auto values = parseTextRow(*row, *columns);
      if (!values) return fail(protocolError(values.error()));
      // Only the first row is ever wanted; the rest is read and dropped.
      if (rows && rows->empty()) rows->push_back(std::move(*values));
    }
  }
}

}  // namespace mysql
