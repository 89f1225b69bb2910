// SPDX-License-Identifier: Apache-2.0
// Every packet payload this client sends or reads, built or parsed in exactly one place. The
// parsers take a payload as it arrived (framing removed) and fail with "malformed packet: ..."
// on anything they cannot make sense of; they never read past what the payload holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"

namespace mysql {

// Capability flags.
inline constexpr uint32_t kClientLongPassword = 1u << 0;
inline constexpr uint32_t kClientFoundRows = 1u << 1;
inline constexpr uint32_t kClientLongFlag = 1u << 2;
inline constexpr uint32_t kClientConnectWithDb = 1u << 3;
inline constexpr uint32_t kClientCompress = 1u << 5;
inline constexpr uint32_t kClientLocalFiles = 1u << 7;
inline constexpr uint32_t kClientProtocol41 = 1u << 9;
inline constexpr uint32_t kClientSsl = 1u << 11;
inline constexpr uint32_t kClientTransactions = 1u << 13;
inline constexpr uint32_t kClientSecureConnection = 1u << 15;
inline constexpr uint32_t kClientMultiStatements = 1u << 16;
inline constexpr uint32_t kClientMultiResults = 1u << 17;
inline constexpr uint32_t kClientPluginAuth = 1u << 19;
inline constexpr uint32_t kClientConnectAttrs = 1u << 20;
inline constexpr uint32_t kClientPluginAuthLenencClientData = 1u << 21;

// Server status flags, sent with every OK and EOF packet.
inline constexpr uint16_t kServerStatusInTrans = 0x0001;
inline constexpr uint16_t kServerStatusAutocommit = 0x0002;
inline constexpr uint16_t kServerMoreResultsExists = 0x0008;

enum class Command : uint8_t {
  kQuit = 0x01,
  kQuery = 0x03,
  kPing = 0x0E,
  kStmtPrepare = 0x16,
  kStmtExecute = 0x17,
  kStmtSendLongData = 0x18,
  kStmtClose = 0x19,
};

// First bytes that tell the server's answers apart.
inline constexpr uint8_t kOkHeader = 0x00;
inline constexpr uint8_t kAuthMoreDataHeader = 0x01;
inline constexpr uint8_t kLocalInfileHeader = 0xFB;
inline constexpr uint8_t kEofHeader = 0xFE;  // also the auth-switch request during login
inline constexpr uint8_t kErrHeader = 0xFF;

inline constexpr uint8_t kCollationUtf8mb4GeneralCi = 45;
inline constexpr uint8_t kTypeString = 254;

struct Greeting {
  uint8_t protocolVersion = 0;
  std::string serverVersion;
  uint32_t connectionId = 0;
  uint32_t capabilities = 0;
  std::string nonce;       // auth-plugin-data, without the trailing NUL
  std::string authMethod;  // empty when the server names none
};
Result<Greeting> parseGreeting(std::string_view payload);

// The capabilities the login announces, given the server's and the first auth response's size.
uint32_t loginCapabilities(uint32_t serverCapabilities, size_t authResponseSize);

struct Login {
  uint32_t capabilities = 0;  // from loginCapabilities
  std::string user;
  std::string authResponse;
  std::string database;
  std::string authMethod;
  std::vector<std::pair<std::string, std::string>> attributes;  // sent only with CONNECT_ATTRS
};
std::string buildLogin(const Login& login);

struct AuthSwitch {
  std::optional<std::string> method;  // none: the old-password switch of a bare 0xFE
  std::string data;
};
Result<AuthSwitch> parseAuthSwitch(std::string_view payload);

struct Ok {
  uint64_t affectedRows = 0;
  uint64_t lastInsertId = 0;
  uint16_t status = 0;
  uint16_t warnings = 0;
};
Result<Ok> parseOk(std::string_view payload);

// An EOF packet is 0xFE with fewer than 9 bytes; longer ones starting 0xFE are rows.
bool isEof(std::string_view payload);
Result<uint16_t> parseEofStatus(std::string_view payload);

// The server's ERR packet as an error of kind kServer: "Error %d (%s): %s" or "Error %d: %s".
Error parseServerError(std::string_view payload);

Result<uint64_t> parseColumnCount(std::string_view payload);
Result<std::vector<std::optional<std::string>>> parseTextRow(std::string_view payload,
                                                             uint64_t columns);
// A binary row is checked for its header only: nobody reads the values.
Status checkBinaryRow(std::string_view payload);
Result<std::string> parseLocalInfileRequest(std::string_view payload);  // the file name

struct PrepareOk {
  uint32_t stmtId = 0;
  uint16_t columns = 0;
  uint16_t params = 0;
};
Result<PrepareOk> parsePrepareOk(std::string_view payload);

// A command without arguments, or with its argument text (COM_QUERY, COM_STMT_PREPARE).
std::string buildCommand(Command command, std::string_view argument = {});
// COM_STMT_EXECUTE with one MYSQL_TYPE_STRING parameter; the value is left out when it went
// ahead as long data.
std::string buildStmtExecute(uint32_t stmtId, std::string_view value, bool sentAsLongData);
std::string buildStmtSendLongData(uint32_t stmtId, uint16_t param, std::string_view piece);
std::string buildStmtClose(uint32_t stmtId);

}  // namespace mysql
