// SPDX-License-Identifier: Apache-2.0
// Builders and parsers of the protocol's packets (handshake v10, HandshakeResponse41, OK, ERR,
// EOF without CLIENT_DEPRECATE_EOF, text and binary result sets, COM_STMT_*).
#include "mysql/packets.h"

#include "mysql/text.h"
#include "mysql/wire.h"

namespace mysql {
namespace {

// Turns payloads into structs and structs into payloads, keeping no state between calls. A parser
// walks its payload once with a Reader, front to back, takes the fixed fields in wire order and
// tests them together before it uses their values, so a cut packet ends in an error and not in a
// half-filled result. A builder appends to a Writer in the order the server reads, since nothing
// in a packet names its fields. Login ties several of these together: the greeting's capabilities
// go through loginCapabilities into Login, and the flags set there must agree with what buildLogin
// writes.
constexpr size_t kNonceFirstPart = 8;
// Twelve nonce bytes and the NUL that ends them.
constexpr size_t kNonceSecondPartMin = 13;
constexpr size_t kLoginFiller = 23;
constexpr size_t kMaxEofSize = 9;
constexpr uint8_t kNullValue = 0xFB;  // in a text row, where no length can start with it

std::unexpected<Error> malformed(std::string_view what) {
  return fail(concat("malformed packet: ", what));
}

// Drops one NUL at most, so a nonce that came without its terminator keeps its full length. The
// empty check comes first because back() on an empty view is undefined.
std::string_view stripTrailingNul(std::string_view s) {
  if (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

}  // namespace

// Accepts two lengths of greeting: the old one ends after the low capability half, the longer one
// goes on with the status, the high half, the rest of the nonce and the method name.
Result<Greeting> parseGreeting(std::string_view payload) {
  Reader r(payload);
  Greeting g;
  auto version = r.fixed(1);
  if (!version) return malformed("empty greeting");
  g.protocolVersion = static_cast<uint8_t>(*version);
  // Only lower versions are refused; a higher one is read with the same layout.
  if (g.protocolVersion < 10) {
    return fail(concat("unsupported protocol version ", g.protocolVersion));
  }
  auto serverVersion = r.nulString();
  auto connectionId = r.fixed(4);
  auto nonce1 = r.bytes(kNonceFirstPart);
  auto filler = r.fixed(1);
  auto capsLow = r.fixed(2);
  if (!serverVersion || !connectionId || !nonce1 || !filler || !capsLow) {
    return malformed("greeting too short");
  }
  g.serverVersion = *serverVersion;
  g.connectionId = static_cast<uint32_t>(*connectionId);
  g.capabilities = static_cast<uint32_t>(*capsLow);
  g.nonce = *nonce1;
  // An old greeting is complete here: the nonce stays at 8 bytes and the method name empty.
  if (r.atEnd()) return g;

  auto charset = r.fixed(1);
  auto status = r.fixed(2);
  auto capsHigh = r.fixed(2);
  auto nonceLength = r.fixed(1);
  auto reserved = r.bytes(10);
  if (!charset || !status || !capsHigh || !nonceLength || !reserved) {
    return malformed("greeting too short");
  }
  // The high half must be merged before the tests below, because kClientPluginAuth is bit 19 and
  // would otherwise never be seen.
  g.capabilities |= static_cast<uint32_t>(*capsHigh) << 16;
  if (g.capabilities & kClientSecureConnection) {
    size_t total = static_cast<size_t>(*nonceLength);
    // The announced length counts both parts. With 21, or with 0 from a server that gives none, 13
    // bytes are wanted; with 30 it is 22.
    size_t want = total > kNonceFirstPart + kNonceSecondPartMin ? total - kNonceFirstPart
                                                                : kNonceSecondPartMin;
    // Capping the request at what remains means this read cannot fail, which is why nonce2 is used
    // without a check. A short second part gives a shorter nonce, not an error.
    auto nonce2 = r.bytes(std::min(want, r.remaining()));
    g.nonce += stripTrailingNul(*nonce2);
  }
  if (g.capabilities & kClientPluginAuth) {
    // Some servers leave out the NUL after the method name at the very end of the packet.
    auto method = r.nulString();
    g.authMethod = method ? std::string(*method) : std::string(r.rest());
  }
  return g;
}

// The fixed set is announced whatever the server offers; just the long flag and the connection
// attributes depend on its answer. Call this once the auth response is known, as its size decides
// the last flag.
uint32_t loginCapabilities(uint32_t serverCapabilities, size_t authResponseSize) {
  uint32_t caps = kClientLongPassword | kClientLocalFiles | kClientProtocol41 |
                  kClientTransactions | kClientSecureConnection | kClientMultiResults |
                  kClientPluginAuth | kClientConnectWithDb;
  caps |= serverCapabilities & (kClientLongFlag | kClientConnectAttrs);
  // 250 is the largest length that fits in a single length-encoded byte; from 251 on a prefix byte
  // comes first, and the server has to be told to expect it.
  if (authResponseSize > 250) caps |= kClientPluginAuthLenencClientData;
  return caps;
}

// The database and the method name are written even when empty, matching kClientConnectWithDb and
// kClientPluginAuth, which loginCapabilities always sets.
std::string buildLogin(const Login& login) {
  Writer w;
  w.fixed(login.capabilities, 4);
  w.fixed(0, 4);  // max packet size: 0 leaves the server's own limit in force
  w.u8(kCollationUtf8mb4GeneralCi);
  w.zeros(kLoginFiller);
  w.nulString(login.user);
  // A length-encoded length is one byte below 251, so this is also the one-byte form that
  // servers expect when CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA is not set.
  w.lenencString(login.authResponse);
  w.nulString(login.database);
  w.nulString(login.authMethod);
  if (login.capabilities & kClientConnectAttrs) {
    // The attributes are gathered in a writer of their own because their total size in bytes goes
    // in front of them.
    Writer attrs;
    for (const auto& [key, value] : login.attributes) {
      attrs.lenencString(key);
      attrs.lenencString(value);
    }
    w.lenencString(attrs.take());
  }
  return w.take();
}

// The data is handed on as it came, a trailing NUL included, unlike the greeting's nonce.
Result<AuthSwitch> parseAuthSwitch(std::string_view payload) {
  Reader r(payload);
  // An empty payload fails here too, since a missing byte is unequal to any header.
  if (r.fixed(1) != kEofHeader) return malformed("not an auth switch request");
  AuthSwitch s;
  if (r.atEnd()) return s;
  auto method = r.nulString();
  if (!method) return malformed("auth switch request without method terminator");
  s.method = std::string(*method);
  s.data = r.rest();
  return s;
}

// Whatever follows the warnings is ignored, so an OK packet with an info text parses as well.
Result<Ok> parseOk(std::string_view payload) {
  Reader r(payload);
  if (r.fixed(1) != kOkHeader) return malformed("not an OK packet");
  auto affected = r.lenenc();
  auto insertId = r.lenenc();
  auto status = r.fixed(2);
  auto warnings = r.fixed(2);
  if (!affected || !insertId || !status || !warnings) return malformed("OK packet too short");
  return Ok{*affected, *insertId, static_cast<uint16_t>(*status), static_cast<uint16_t>(*warnings)};
}

// The size limit works because a row starting with 0xFE has an eight-byte length after it, which
// makes 9 bytes at least.
bool isEof(std::string_view payload) {
  return !payload.empty() && static_cast<uint8_t>(payload[0]) == kEofHeader &&
         payload.size() < kMaxEofSize;
}

// Warnings come before the status here, the reverse of an OK packet.
Result<uint16_t> parseEofStatus(std::string_view payload) {
  if (!isEof(payload)) return malformed("not an EOF packet");
  Reader r(payload);
  r.fixed(1);
  auto warnings = r.fixed(2);
  auto status = r.fixed(2);
  if (!warnings || !status) return malformed("EOF packet too short");
  return static_cast<uint16_t>(*status);
}

// Returns an Error in either case; a packet too short to hold a code gives one without kind
// kServer, so callers can tell it from a real server error.
Error parseServerError(std::string_view payload) {
  Reader r(payload);
  auto header = r.fixed(1);
  auto code = r.fixed(2);
  if (header != kErrHeader || !code) return Error("malformed packet: error packet too short");
  std::string text;
  // Six bytes are the '#' and the five of the state, so the unchecked read of the state below
  // cannot fail. A shorter remainder stays in the message text.
  if (r.peek() == '#' && r.remaining() >= 6) {
    r.fixed(1);
    std::string_view state = *r.bytes(5);
    text = concat("Error ", *code, " (", state, "): ", r.rest());
  } else {
    text = concat("Error ", *code, ": ", r.rest());
  }
  return Error(std::move(text), ErrorKind::kServer);
}

// The count must fill the whole payload, and zero is refused: an answer without columns is an OK
// packet.
Result<uint64_t> parseColumnCount(std::string_view payload) {
  Reader r(payload);
  auto count = r.lenenc();
  if (!count || !r.atEnd() || *count == 0) return malformed("bad column count");
  return *count;
}

Result<std::vector<std::optional<std::string>>> parseTextRow(std::string_view payload,
                                                             uint64_t columns) {
  Reader r(payload);
  std::vector<std::optional<std::string>> row;
  // Grows with the values actually present, never by the announced column count.
  while (!r.atEnd()) {
    // NULL has to be tested first, as the length decoder rejects 0xFB and the row would count as
    // malformed.
    if (r.peek() == kNullValue) {
      r.fixed(1);
      row.emplace_back(std::nullopt);
      continue;
    }
    auto value = r.lenencString();
    if (!value) return malformed("row value past the end");
    row.emplace_back(std::string(*value));
  }
  if (row.size() != columns) return malformed("row does not match its columns");
  return row;
}

Status checkBinaryRow(std::string_view payload) {
  if (payload.empty() || static_cast<uint8_t>(payload[0]) != kOkHeader) {
    return malformed("binary row without its header");
  }
  return {};
}

Result<std::string> parseLocalInfileRequest(std::string_view payload) {
  Reader r(payload);
  if (r.fixed(1) != kLocalInfileHeader) return malformed("not a local file request");
  return std::string(r.rest());
}

// Nine bytes are needed; later ones, such as the warning count, are ignored.
Result<PrepareOk> parsePrepareOk(std::string_view payload) {
  Reader r(payload);
  auto header = r.fixed(1);
  auto id = r.fixed(4);
  auto columns = r.fixed(2);
  auto params = r.fixed(2);
  if (header != kOkHeader || !id || !columns || !params) {
    return malformed("bad prepare answer");
  }
  return PrepareOk{static_cast<uint32_t>(*id), static_cast<uint16_t>(*columns),
                   static_cast<uint16_t>(*params)};
}

std::string buildCommand(Command command, std::string_view argument) {
  Writer w;
  w.u8(static_cast<uint8_t>(command));
  w.raw(argument);
  return w.take();
}

// Fits a statement with exactly one parameter: the one-byte NULL bitmap and the single type entry
// would both have to grow for more. The type is bound even when the value went ahead.
std::string buildStmtExecute(uint32_t stmtId, std::string_view value, bool sentAsLongData) {
  Writer w;
  w.u8(static_cast<uint8_t>(Command::kStmtExecute));
  w.fixed(stmtId, 4);
  w.u8(0);        // flags: no cursor
  w.fixed(1, 4);  // iteration count
  w.u8(0);        // NULL bitmap of the one parameter: not NULL
  w.u8(1);        // new-params-bound: the types follow
  w.u8(kTypeString);
  w.u8(0);  // type flags: signed
  if (!sentAsLongData) w.lenencString(value);
  return w.take();
}

// The piece carries no length of its own; it runs to the end of the packet.
std::string buildStmtSendLongData(uint32_t stmtId, uint16_t param, std::string_view piece) {
  Writer w;
  w.u8(static_cast<uint8_t>(Command::kStmtSendLongData));
  w.fixed(stmtId, 4);
  w.fixed(param, 2);
  w.raw(piece);
  return w.take();
}

std::string buildStmtClose(uint32_t stmtId) {
  Writer w;
  w.u8(static_cast<uint8_t>(Command::kStmtClose));
  w.fixed(stmtId, 4);
  return w.take();
}

}  // namespace mysql
