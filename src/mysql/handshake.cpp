// SPDX-License-Identifier: Apache-2.0
// The connect sequence of a connection: greeting checks, the login packet, the authentication
// exchange (caching_sha2_password, sha256_password, client_ed25519, and parsec where the
// configuration accepts it; the password-revealing or weak methods are refused) and the read of
// max_allowed_packet.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "mysql/auth.h"
#include "mysql/conn.h"
#include "mysql/packets.h"
#include "mysql/text.h"
#include "secret/secret.h"

namespace mysql {
namespace {

constexpr std::string_view kCachingSha2 = "caching_sha2_password";
constexpr std::string_view kSha256 = "sha256_password";
constexpr std::string_view kEd25519 = "client_ed25519";
constexpr std::string_view kParsec = "parsec";
constexpr std::string_view kNative = "mysql_native_password";
constexpr std::string_view kClear = "mysql_clear_password";
constexpr std::string_view kOld = "mysql_old_password";

constexpr std::string_view kNativeRefused =
    "this user requires mysql native password authentication";
constexpr std::string_view kClearRefused = "this user requires clear text authentication";
constexpr std::string_view kOldRefused = "this user requires old password authentication";
constexpr std::string_view kUnknownMethod = "this authentication plugin is not supported";

// caching_sha2_password's codes in the server's auth-more-data packet, and the client's request.
constexpr std::string_view kFastAuthOk = "\x03";
constexpr std::string_view kFullAuthNeeded = "\x04";
constexpr std::string_view kPublicKeyRequest = "\x02";
// sha256_password's first response: ask for the key, or say there is no password.
constexpr std::string_view kSha256KeyRequest = "\x01";
constexpr std::string_view kSha256NoPassword = std::string_view("\0", 1);

constexpr size_t kShaNonceSize = 20;
constexpr std::string_view kClientName = "cpp-mysql-client";
constexpr std::string_view kMaxAllowedPacketQuery = "SELECT @@max_allowed_packet";

std::string_view refusal(std::string_view method) {
  if (method == kNative) return kNativeRefused;
  if (method == kClear) return kClearRefused;
  if (method == kOld) return kOldRefused;
  return kUnknownMethod;
}

bool isRefused(std::string_view method) {
  return method == kNative || method == kClear || method == kOld;
}

// A switch request carries the method's data as the server's plugin wrote it: the SHA methods'
// 20-byte nonce comes with a NUL after it, the 32 bytes of client_ed25519 and parsec without one.
std::string switchNonce(std::string_view method, std::string_view data) {
  if (method != kEd25519 && method != kParsec && data.size() > kShaNonceSize &&
      data.back() == '\0') {
    data.remove_suffix(1);
  }
  return std::string(data);
}

std::vector<std::pair<std::string, std::string>> connectionAttributes(
    const std::optional<std::string>& serverHost);

}  // namespace

bool Conn::accepts(std::string_view method) const {
  return method == kCachingSha2 || method == kSha256 || method == kEd25519 ||
         (method == kParsec && params_.acceptParsec);
}

Result<std::string> Conn::firstAuthResponse(const std::string& method, const std::string& nonce) {
  std::string_view pw = params_.password;
  if (method == kCachingSha2) return pw.empty() ? std::string() : scrambleCachingSha2(pw, nonce);
  if (method == kSha256) return std::string(pw.empty() ? kSha256NoPassword : kSha256KeyRequest);
  if (method == kEd25519) return signEd25519(pw, nonce);
  if (method == kParsec && params_.acceptParsec) {
    // Checked before anything is sent, so that a greeting's unfit scramble is answered as a
    // refused greeting's would be.
    if (auto ok = checkParsecScramble(nonce); !ok) return fail(ok.error());
    return std::string();  // asks for the salt
  }
  return fail(std::string(refusal(method)));
}

Conn::Awaiting Conn::firstAwaited(const std::string& method) const {
  if (method == kSha256 && !params_.password.empty()) return Awaiting::kRsaKey;
  if (method == kParsec) return Awaiting::kParsecSalt;
  return Awaiting::kNothing;
}

Status Conn::handshake(const Context& ctx) {
  seq_ = 0;
  auto packet = readPacket(ctx);
  if (!packet) return fail(packet.error());
  if (!packet->empty() && static_cast<uint8_t>((*packet)[0]) == kErrHeader) {
    return fail(protocolError(parseServerError(*packet)));
  }
  auto greeting = parseGreeting(*packet);
  if (!greeting) return fail(protocolError(greeting.error()));
  if (!(greeting->capabilities & kClientProtocol41)) {
    return fail(protocolError(Error("server does not support the 4.1 protocol")));
  }
  std::string method = greeting->authMethod.empty() ? std::string(kNative) : greeting->authMethod;
  auto response = firstAuthResponse(method, greeting->nonce);
  if (!response && params_.answerRefusedGreeting) {
    // A server switches to the account's own method when the login names another, so a
    // greeting's method need not be the account's; whatever the switch asks for is answered or
    // refused below like any other.
    method = std::string(kCachingSha2);
    response = firstAuthResponse(method, greeting->nonce);
  }
  if (!response) {
    if (!accepts(method) && !isRefused(method)) {
      logLine(params_.log, concat("unknown auth plugin: ", method));
    }
    logLine(params_.log, concat("could not use requested auth plugin '", method,
                                "': ", response.error().message()));
    // The fallback would be mysql_native_password, which is refused as well.
    return fail(protocolError(Error(std::string(kNativeRefused))));
  }
  Login login{
      .capabilities = loginCapabilities(greeting->capabilities, response->size()),
      .user = params_.user,
      .authResponse = *response,
      .database = params_.database,
      .authMethod = method,
      .attributes = connectionAttributes(params_.serverHost),
  };
  if (auto ok = writePacket(ctx, buildLogin(login), OnWriteFailure::kInvalid); !ok) return ok;
  if (auto ok = authenticate(ctx, method, greeting->nonce); !ok) return ok;
  // An init_connect of the server's runs after the login's OK and shows only in the status of
  // the next answer, so the session is judged after both.
  if (auto ok = checkStatus(); !ok) return ok;
  if (auto ok = readMaxAllowedPacket(ctx); !ok) return ok;
  return checkStatus();
}

Status Conn::authenticate(const Context& ctx, std::string method, std::string nonce) {
  Awaiting awaiting = firstAwaited(method);
  for (;;) {
    auto packet = readPacket(ctx);
    if (!packet) return fail(packet.error());
    if (packet->empty()) return fail(protocolError(Error("malformed packet: empty")));
    auto head = static_cast<uint8_t>((*packet)[0]);
    if (head == kOkHeader) {
      auto ok = parseOk(*packet);
      if (!ok) return fail(protocolError(ok.error()));
      status_ = ok->status;
      return {};
    }
    if (head == kErrHeader) return fail(protocolError(parseServerError(*packet)));
    // The server may leave out the auth-more-data header before data that cannot be taken for
    // another packet, as parsec's salt, which begins with 'P'.
    bool bareSalt =
        awaiting == Awaiting::kParsecSalt && head != kAuthMoreDataHeader && head != kEofHeader;
    if (head == kAuthMoreDataHeader || bareSalt) {
      std::string_view data = std::string_view(*packet).substr(bareSalt ? 0 : 1);
      if (auto ok = continueAuth(ctx, method, nonce, data, awaiting); !ok) return ok;
      continue;
    }
    if (head != kEofHeader) {
      return fail(protocolError(Error("malformed packet: unexpected packet during login")));
    }
    auto request = parseAuthSwitch(*packet);
    if (!request) return fail(protocolError(request.error()));
    // A bare switch request is the pre-4.1 server asking for the old password hash.
    method = request->method.value_or(std::string(kOld));
    nonce = switchNonce(method, request->data);
    auto response = firstAuthResponse(method, nonce);
    if (!response) return fail(protocolError(response.error()));
    if (auto ok = writePacket(ctx, *response, OnWriteFailure::kInvalid); !ok) return ok;
    awaiting = firstAwaited(method);
  }
}

Status Conn::continueAuth(const Context& ctx, const std::string& method, const std::string& nonce,
                          std::string_view data, Awaiting& awaiting) {
  bool caching = method == kCachingSha2;
  if (awaiting == Awaiting::kParsecSalt) {
    awaiting = Awaiting::kNothing;
    auto salt = parseParsecSalt(data);
    if (!salt) return fail(protocolError(salt.error()));
    auto clientScramble = parsecClientScramble();
    if (!clientScramble) return fail(protocolError(clientScramble.error()));
    auto response = signParsec(params_.password, *salt, nonce, *clientScramble);
    if (!response) return fail(protocolError(response.error()));
    return writePacket(ctx, *response, OnWriteFailure::kInvalid);
  }
  if (awaiting == Awaiting::kRsaKey && (caching || method == kSha256)) {
    awaiting = Awaiting::kNothing;
    auto encrypted = encryptPassword(params_.password, nonce, data);
    if (!encrypted) return fail(protocolError(encrypted.error()));
    return writePacket(ctx, *encrypted, OnWriteFailure::kInvalid);
  }
  if (caching && data == kFastAuthOk) return {};  // the server's OK follows
  if (caching && data == kFullAuthNeeded) {
    if (params_.overUnixSocket) {
      // A UNIX socket never leaves the host, so the password may travel as it is. Sized once,
      // so that no reallocation leaves an unwiped copy behind.
      std::string plain(params_.password.size() + 1, '\0');
      WipeOnExit wipePlain(plain);
      std::copy(params_.password.begin(), params_.password.end(), plain.begin());
      return writePacket(ctx, plain, OnWriteFailure::kInvalid, Payload::kSecret);
    }
    awaiting = Awaiting::kRsaKey;
    return writePacket(ctx, kPublicKeyRequest, OnWriteFailure::kInvalid);
  }
  return fail(protocolError(Error(concat("malformed packet: unexpected ", method, " data"))));
}

Status Conn::readMaxAllowedPacket(const Context& ctx) {
  if (auto ok = sendCommand(ctx, buildCommand(Command::kQuery, kMaxAllowedPacketQuery),
                            OnWriteFailure::kInvalid);
      !ok) {
    return ok;
  }
  std::vector<Row> rows;
  if (auto ok = readResults(ctx, false, &rows); !ok) return ok;
  if (rows.empty() || rows[0].empty() || !rows[0][0]) {
    return fail("max_allowed_packet: the server sent no value");
  }
  const std::string& text = *rows[0][0];
  // from_chars takes a minus sign but not a plus sign, which is still a whole number's.
  std::string_view digits = text;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] >= '0' && digits[1] <= '9') {
    digits.remove_prefix(1);
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  bool whole = !digits.empty() && end == digits.data() + digits.size();
  if (whole && ec == std::errc::result_out_of_range) {
    return fail(concat("max_allowed_packet: '", text, "' is out of range"));
  }
  if (!whole || ec != std::errc()) {
    return fail(concat("max_allowed_packet: '", text, "' is not a whole number"));
  }
  // Below 1 the limit would leave no room for any request, and value - 1 could overflow.
  if (value < 1) return fail(concat("max_allowed_packet: '", text, "' is below 1"));
  maxPacket_ = value - 1;
  return {};
}

namespace {

std::string osName() {
  struct utsname u {};
  return ::uname(&u) == 0 ? u.sysname : "linux";
}

std::string platformName() {
  struct utsname u {};
  return ::uname(&u) == 0 ? u.machine : "unknown";
}

std::vector<std::pair<std::string, std::string>> connectionAttributes(
    const std::optional<std::string>& serverHost) {
  std::vector<std::pair<std::string, std::string>> attrs = {
      {"_client_name", std::string(kClientName)},
      {"_os", osName()},
      {"_platform", platformName()},
      {"_pid", std::to_string(::getpid())},
  };
  if (serverHost) attrs.emplace_back("_server_host", *serverHost);
  return attrs;
}

}  // namespace
}  // namespace mysql
