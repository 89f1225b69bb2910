// SPDX-License-Identifier: Apache-2.0
// Fuzz target for everything the client reads from a server: the packet parsers on their own,
// and a whole session (greeting, authentication, max_allowed_packet, ping, prepare, execute)
// whose server side is the fuzzer's input, delivered over a socket pair and then closed. The
// input's first byte also picks how the client runs: bit 0, over a UNIX socket; bit 1, with a
// value long enough to go ahead as long data; bit 2, with a status check that refuses a session
// whose status has a transaction open, which quits it. parsec is always accepted, so that its
// salt and signature are reached (refusing it is a matter of its name alone). The seeds in
// tests/fuzz/packet_fuzz/ come from src/mysql/testdata/gen_fuzz_seeds.py.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "mysql/auth.h"
#include "mysql/conn.h"
#include "mysql/packets.h"

namespace {

void parseAlone(std::string_view data) {
  (void)mysql::parseGreeting(data);
  (void)mysql::parseAuthSwitch(data);
  (void)mysql::parseOk(data);
  (void)mysql::parseEofStatus(data);
  (void)mysql::parseServerError(data);
  (void)mysql::parseColumnCount(data);
  (void)mysql::parsePrepareOk(data);
  (void)mysql::parseLocalInfileRequest(data);
  (void)mysql::parseParsecSalt(data);
  (void)mysql::checkBinaryRow(data);
  uint64_t columns = data.empty() ? 1 : static_cast<uint8_t>(data[0]);
  (void)mysql::parseTextRow(data, columns);
}

Status refuseOpenTransaction(uint16_t status) {
  if (status & mysql::kServerStatusInTrans) return fail("a transaction is open");
  return {};
}

void runSession(std::string_view data) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  // The whole script goes in before the client starts; inputs larger than the socket buffer
  // are cut there, which the client then sees as a connection that ends early.
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fds[1], data.data() + off, data.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);

  uint8_t mode = data.empty() ? 0 : static_cast<uint8_t>(data[0]);
  mysql::ConnParams params{.user = "u",
                           .password = "pw",
                           .database = "mirn",
                           .overUnixSocket = (mode & 1) != 0,
                           .acceptParsec = true,
                           .checkStatus = (mode & 4) == 0 ? nullptr : refuseOpenTransaction,
                           .serverHost = std::nullopt,
                           .log = {}};
  mysql::Conn conn(mysql::Socket(fds[0]), std::move(params));
  auto ctx = Context::background();
  if (conn.handshake(ctx) && conn.ping(ctx)) {
    auto stmt = conn.prepare(ctx, "DELETE FROM t WHERE id = ?");
    std::string value = (mode & 2) != 0 ? std::string(100, 'v') : "application_1_0001";
    if (stmt) (void)conn.execute(ctx, *stmt, value);
  }
  conn.quit();
  close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  parseAlone(input);
  runSession(input);
  return 0;
}
