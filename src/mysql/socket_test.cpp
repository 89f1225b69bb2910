// SPDX-License-Identifier: Apache-2.0
// Dialling a UNIX socket whose server is too busy to accept: the connect waits for room in the
// accept queue instead of failing, bounded by the context. Reading the answer to what was just
// written: whatever the peer does, the read ends as it should. TCP connections keep alive.
#include "mysql/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace mysql {
namespace {

using namespace std::chrono_literals;

// A listening socket with an accept queue of one place that nobody accepts on until told to.
class BusyServer {
 public:
  BusyServer() {
    char tmpl[] = "/tmp/mysql-socket-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/busy.sock";
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa = address();
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listenFd_, 0);
  }
  ~BusyServer() {
    for (int fd : clients_) ::close(fd);
    ::close(listenFd_);
    std::filesystem::remove_all(dir_);
  }

  const std::string& path() const { return path_; }

  // Connects until the queue refuses; true once a connect has been turned away with EAGAIN.
  bool fillQueue() {
    for (int i = 0; i < 8; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un sa = address();
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        clients_.push_back(fd);
        continue;
      }
      int err = errno;
      ::close(fd);
      return err == EAGAIN;
    }
    return false;
  }

  // Takes the oldest waiting connection off the queue; -1 when there is none.
  int acceptOne() {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) clients_.push_back(fd);
    return fd;
  }

 private:
  sockaddr_un address() const {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    path_.copy(sa.sun_path, sizeof sa.sun_path - 1);
    return sa;
  }

  std::string dir_;
  std::string path_;
  int listenFd_ = -1;
  std::vector<int> clients_;
};

TEST(SocketTest, UnixConnectWaitsForRoomInTheAcceptQueue) {
  BusyServer server;
  ASSERT_TRUE(server.fillQueue()) << "the kernel queued every connect";

  // With a deadline, the connect gives up with the context's error, and only at the deadline.
  auto start = std::chrono::steady_clock::now();
  auto refused = Socket::dialUnix(server.path(), Context::withTimeout(200ms));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "context deadline exceeded");
  EXPECT_EQ(refused.error().kind(), ErrorKind::kDeadlineExceeded);
  EXPECT_GE(waited, 200ms);

  // Without one, it waits until the server makes room, and is then the next in the queue.
  auto pending = std::async(std::launch::async,
                            [&] { return Socket::dialUnix(server.path(), Context::background()); });
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "gave up while waiting";
  ASSERT_GE(server.acceptOne(), 0);
  auto sock = pending.get();
  ASSERT_TRUE(sock.has_value()) << sock.error().message();
  ASSERT_TRUE(sock->writeNow("x"));
  int fd = server.acceptOne();
  ASSERT_GE(fd, 0);
  char c = 0;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 1);
  EXPECT_EQ(c, 'x');
}

TEST(SocketTest, TcpConnectionsKeepAlive) {
  int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listenFd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listenFd, 1), 0);
  ASSERT_EQ(::getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  auto sock = Socket::dialTcp("127.0.0.1", std::to_string(ntohs(sa.sin_port)),
                              Context::withTimeout(10s));
  ::close(listenFd);
  ASSERT_TRUE(sock.has_value()) << sock.error().message();
  int on = 0;
  socklen_t onLen = sizeof on;
  ASSERT_EQ(::getsockopt(sock->fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &onLen), 0);
  EXPECT_EQ(on, 1);
}

// A connected pair: our Socket on one end, the peer's plain descriptor on the other.
struct Pair {
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      ours = Socket(fds[0]);
      peer = fds[1];
    }
  }
  ~Pair() { closePeer(); }
  void closePeer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
  // Takes in what we sent, so that each case starts from an empty line.
  std::string takeRequest() const {
    char buf[64];
    ssize_t n = ::recv(peer, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  Socket ours;
  int peer = -1;
};

std::string readAnswer(Socket& sock, const Context& ctx, Error* error = nullptr) {
  char buf[64];
  auto got = sock.readSome(buf, sizeof buf, ctx);
  if (!got) {
    if (error != nullptr) *error = got.error();
    return "";
  }
  return std::string(buf, *got);
}

TEST(SocketTest, ReadAfterWriteEndsWithTheAnswerTheEndOrTheDeadline) {
  Pair pair;
  ASSERT_GE(pair.peer, 0);
  size_t written = 0;

  // The answer is there before the read starts.
  ASSERT_TRUE(pair.ours.writeAll("one", Context::background(), written));
  EXPECT_EQ(pair.takeRequest(), "one");
  ASSERT_EQ(::send(pair.peer, "1", 1, 0), 1);
  EXPECT_EQ(readAnswer(pair.ours, Context::background()), "1");

  // It comes while the read waits.
  ASSERT_TRUE(pair.ours.writeAll("two", Context::background(), written));
  EXPECT_EQ(pair.takeRequest(), "two");
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    ::send(pair.peer, "2", 1, 0);
  });
  EXPECT_EQ(readAnswer(pair.ours, Context::withTimeout(10s)), "2");
  late.join();

  // Nothing comes: the read gives up at the deadline, not before.
  ASSERT_TRUE(pair.ours.writeAll("three", Context::background(), written));
  EXPECT_EQ(pair.takeRequest(), "three");
  Error error("");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readAnswer(pair.ours, Context::withTimeout(100ms), &error), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(error.message(), "context deadline exceeded");

  // The peer takes the request and hangs up: the read ends at once with the end of the stream.
  ASSERT_TRUE(pair.ours.writeNow("four"));
  EXPECT_EQ(pair.takeRequest(), "four");
  pair.closePeer();
  EXPECT_EQ(readAnswer(pair.ours, Context::background(), &error), "");
  EXPECT_EQ(error.message(), "EOF");
}

}  // namespace
}  // namespace mysql
