// Fuzz target for everything the client reads from a server: the packet parsers on their own,
// and a whole session (greeting, authentication, max_allowed_packet, ping, prepare, execute)
// whose server side is the fuzzer's input, delivered over a socket pair and then closed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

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
  (void)mysql::checkBinaryRow(data);
  uint64_t columns = data.empty() ? 1 : static_cast<uint8_t>(data[0]);
  (void)mysql::parseTextRow(data, columns);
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

  mysql::ConnParams params{.user = "u",
                           .password = "pw",
                           .database = "mirn",
                           .overUnixSocket = !data.empty() && (data[0] & 1) != 0,
                           .serverHost = std::nullopt,
                           .log = {}};
  mysql::Conn conn(mysql::Socket(fds[0]), std::move(params));
  auto ctx = Context::background();
  if (conn.handshake(ctx) && conn.ping(ctx)) {
    auto stmt = conn.prepare(ctx, "DELETE FROM t WHERE id = ?");
    if (stmt) (void)conn.execute(ctx, *stmt, "application_1_0001");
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
