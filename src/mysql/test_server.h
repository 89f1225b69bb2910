// SPDX-License-Identifier: Apache-2.0
// A scripted stand-in for a MySQL server, used only by the unit tests: it listens on a UNIX
// socket in a fresh directory or on a loopback TCP port, and a script running on a helper thread
// accepts connections and reads and writes packets step by step, so that tests see exactly what
// the client sends. Every wait of the server side gives up after a few seconds, so a client that
// misbehaves fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mysql/packets.h"
#include "mysql/pool.h"
#include "mysql/wire.h"

namespace mysql::testing {

inline constexpr int kServerWaitMs = 5000;
inline constexpr size_t kMaxFrame = 0xFFFFFF;
inline constexpr uint32_t kDeprecateEof = 1u << 24;
// What a modern server offers; the client must pick only what it is allowed to.
inline constexpr uint32_t kServerCaps =
    kClientLongPassword | kClientFoundRows | kClientLongFlag | kClientConnectWithDb |
    kClientCompress | kClientLocalFiles | kClientProtocol41 | kClientSsl | kClientTransactions |
    kClientSecureConnection | kClientMultiStatements | kClientMultiResults | kClientPluginAuth |
    kClientConnectAttrs | kClientPluginAuthLenencClientData | kDeprecateEof;
inline const std::string kNonce = "0123456789abcdefghij";
// The database that openClient's pools log in to.
inline const std::string kDatabase = "scratch";

struct Frame {
  size_t length = 0;
  uint8_t seq = 0;
  std::string payload;
};

// One accepted connection, seen from the server.
class ServerConn {
 public:
  explicit ServerConn(int fd) : fd_(fd) {}
  ~ServerConn() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // One frame as it came, or nullopt on end of stream or timeout.
  std::optional<Frame> readFrame() {
    std::string header;
    if (!readExactly(4, header)) return std::nullopt;
    Frame f;
    f.length = static_cast<uint8_t>(header[0]) | (static_cast<uint8_t>(header[1]) << 8) |
               (static_cast<uint8_t>(header[2]) << 16);
    f.seq = static_cast<uint8_t>(header[3]);
    if (!readExactly(f.length, f.payload)) return std::nullopt;
    return f;
  }

  // One logical packet; a command (expectCommand) restarts the sequence at 0. Records a failure
  // in `seqOk` when the client's sequence id is not the one due.
  std::optional<std::string> read(bool expectCommand = false) {
    if (expectCommand) seq_ = 0;
    std::string payload;
    for (;;) {
      auto f = readFrame();
      if (!f) return std::nullopt;
      if (f->seq != seq_) seqOk = false;
      seq_ = static_cast<uint8_t>(f->seq + 1);
      payload += f->payload;
      if (f->length < kMaxFrame) return payload;
    }
  }
  std::optional<std::string> readCommand() { return read(true); }
  // After frames read one by one with readFrame, the id the server's next packet carries.
  void setSeq(uint8_t seq) { seq_ = seq; }

  void write(std::string_view payload) {
    size_t pos = 0;
    for (;;) {
      size_t n = std::min(kMaxFrame, payload.size() - pos);
      Writer w;
      w.fixed(n, 3);
      w.u8(seq_++);
      w.raw(payload.substr(pos, n));
      writeRaw(w.take());
      pos += n;
      if (n < kMaxFrame) return;
    }
  }
  void writeRaw(std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Reads no more: over a UNIX socket, every later write of the client fails with EPIPE, while
  // what is sent to it can still be read.
  void stopReading() { ::shutdown(fd_, SHUT_RD); }

  // True when the client closes the connection without sending anything more.
  bool seesEndOfStream() {
    if (fd_ < 0) return true;
    char c;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kServerWaitMs) <= 0) return false;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  void greet(std::string_view method = "caching_sha2_password", uint32_t caps = kServerCaps,
             uint8_t protocol = 10, std::string_view nonce = kNonce) {
    Writer w;
    w.u8(protocol);
    w.nulString("8.0.99-scripted");
    w.fixed(7, 4);
    w.raw(nonce.substr(0, 8));
    w.u8(0);
    w.fixed(caps & 0xFFFF, 2);
    w.u8(45);
    w.fixed(2, 2);
    w.fixed(caps >> 16, 2);
    w.u8(static_cast<uint8_t>(nonce.size() + 1));
    w.zeros(10);
    w.raw(nonce.substr(8));
    w.u8(0);
    if (caps & kClientPluginAuth) w.nulString(method);
    seq_ = 0;
    write(w.take());
  }

  void ok(uint16_t status = 2) {
    Writer w;
    w.u8(0);
    w.lenenc(0);
    w.lenenc(0);
    w.fixed(status, 2);
    w.fixed(0, 2);
    write(w.take());
  }
  void eof(uint16_t status = 2) {
    Writer w;
    w.u8(0xFE);
    w.fixed(0, 2);
    w.fixed(status, 2);
    write(w.take());
  }
  void err(uint16_t code, std::string_view state, std::string_view message) {
    Writer w;
    w.u8(0xFF);
    w.fixed(code, 2);
    if (!state.empty()) {
      w.u8('#');
      w.raw(state);
    }
    w.raw(message);
    write(w.take());
  }
  void authMoreData(std::string_view data) { write(std::string("\x01", 1) + std::string(data)); }
  void authSwitch(std::string_view method, std::string_view data) {
    Writer w;
    w.u8(0xFE);
    w.nulString(method);
    w.raw(data);
    write(w.take());
  }
  // A text result set of one column and one row; `status` goes with its last packet.
  void oneValue(std::optional<std::string_view> value, uint16_t status = 2) {
    write("\x01");
    write(
        std::string("\x03"
                    "def",
                    4));  // a column definition, which the client drops
    eof();
    Writer row;
    if (value) {
      row.lenencString(*value);
    } else {
      row.u8(0xFB);
    }
    write(row.take());
    eof(status);
  }
  void prepareOk(uint32_t id, uint16_t params = 1) {
    Writer w;
    w.u8(0);
    w.fixed(id, 4);
    w.fixed(0, 2);
    w.fixed(params, 2);
    w.u8(0);
    w.fixed(0, 2);
    write(w.take());
    if (params == 0) return;
    for (uint16_t i = 0; i < params; ++i)
      write(
          std::string("\x03"
                      "def",
                      4));
    eof();
  }

  // Answers the max_allowed_packet query that follows every login.
  std::optional<std::string> answerMaxAllowedPacket(std::optional<std::string_view> value) {
    auto query = readCommand();
    oneValue(value);
    return query;
  }

  // A complete caching_sha2_password fast-path login; returns the login packet. With
  // `thenStopReading`, the client finds the connection unwritable as soon as it is logged in.
  std::optional<std::string> login(std::string_view maxAllowedPacket = "4194304",
                                   bool thenStopReading = false) {
    greet();
    auto packet = read();
    authMoreData("\x03");
    ok();
    readCommand();  // the max_allowed_packet query
    if (thenStopReading) stopReading();
    oneValue(maxAllowedPacket);
    return packet;
  }

  bool seqOk = true;

 private:
  bool readExactly(size_t n, std::string& out) {
    out.clear();
    char buf[65536];
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kServerWaitMs) <= 0) return false;
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  int fd_;
  uint8_t seq_ = 0;
};

class ScriptServer {
 public:
  explicit ScriptServer(bool tcp = false) : tcp_(tcp) {
    if (tcp_) {
      listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
      addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    } else {
      char tmpl[] = "/tmp/mysql-test-XXXXXX";
      dir_ = ::mkdtemp(tmpl);
      addr_ = dir_ + "/server.sock";
      listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      addr_.copy(sa.sun_path, sizeof sa.sun_path - 1);
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ::listen(listenFd_, 8);
  }
  ~ScriptServer() {
    join();
    ::close(listenFd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  const std::string& addr() const { return addr_; }
  std::string net() const { return tcp_ ? "tcp" : "unix"; }

  void run(std::function<void(ScriptServer&)> script) {
    thread_ = std::thread([this, script = std::move(script)] { script(*this); });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // The next connection, or nullptr when none comes within the wait.
  std::unique_ptr<ServerConn> accept(int waitMs = kServerWaitMs) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return nullptr;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    ++accepted;
    return std::make_unique<ServerConn>(fd);
  }

  int accepted = 0;

 private:
  bool tcp_;
  std::string dir_;
  std::string addr_;
  int listenFd_ = -1;
  std::thread thread_;
};

// The login packet as the server reads it.
struct LoginSeen {
  uint32_t capabilities = 0;
  uint32_t maxPacket = 0;
  uint8_t collation = 0;
  bool fillerZero = false;
  std::string user;
  std::string authResponse;
  std::string database;
  std::string method;
  std::optional<std::vector<std::pair<std::string, std::string>>> attributes;
  bool consumedAll = false;
};

inline std::optional<LoginSeen> parseLoginSeen(std::string_view payload) {
  Reader r(payload);
  LoginSeen l;
  auto caps = r.fixed(4);
  auto maxPacket = r.fixed(4);
  auto collation = r.fixed(1);
  auto filler = r.bytes(23);
  auto user = r.nulString();
  if (!caps || !maxPacket || !collation || !filler || !user) return std::nullopt;
  l.capabilities = static_cast<uint32_t>(*caps);
  l.maxPacket = static_cast<uint32_t>(*maxPacket);
  l.collation = static_cast<uint8_t>(*collation);
  l.fillerZero = *filler == std::string(23, '\0');
  l.user = *user;
  auto response = (l.capabilities & kClientPluginAuthLenencClientData)
                      ? r.lenencString()
                      : (r.fixed(1).and_then([&](uint64_t n) { return r.bytes(n); }));
  auto database = r.nulString();
  auto method = r.nulString();
  if (!response || !database || !method) return std::nullopt;
  l.authResponse = *response;
  l.database = *database;
  l.method = *method;
  if (l.capabilities & kClientConnectAttrs) {
    auto block = r.lenencString();
    if (!block) return std::nullopt;
    Reader a(*block);
    l.attributes.emplace();
    while (!a.atEnd()) {
      auto key = a.lenencString();
      auto value = a.lenencString();
      if (!key || !value) return std::nullopt;
      l.attributes->emplace_back(*key, *value);
    }
  }
  l.consumedAll = r.atEnd();
  return l;
}

// A pool on the scripted server whose diagnostic lines are kept for the test.
struct Client {
  std::optional<std::string> password;  // the pool views it
  std::unique_ptr<Pool> pool;
  std::vector<std::string> log;
};

inline std::unique_ptr<Client> openClient(const ScriptServer& server, std::string user = "u",
                                          std::optional<std::string> password = "pw",
                                          const Clock& clock = Clock::system()) {
  auto client = std::make_unique<Client>();
  client->password = std::move(password);
  auto pool = Pool::open(
      {std::move(user), client->password, server.net(), server.addr(), kDatabase}, clock);
  if (!pool) return nullptr;
  client->pool = std::move(*pool);
  client->pool->setLogSink(
      [c = client.get()](std::string_view line) { c->log.emplace_back(line); });
  return client;
}

}  // namespace mysql::testing
