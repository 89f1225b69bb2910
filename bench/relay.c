// SPDX-License-Identifier: Apache-2.0
// A relay for the deletion benchmark that costs as little as a relay can: it listens on a UNIX
// socket, connects each client to the server's own socket and copies bytes both ways. It changes
// one thing, the authentication method that the server's greeting names (MariaDB names
// mysql_native_password, which the tool refuses), so that the ed25519 account logs in the way it
// would on a server with another default. Everything after the greeting is copied as it arrives,
// without parsing: the test suite's recording relay costs 100-200 us a round trip, which would
// hide the clients' own differences.
//
// Usage: relay LISTEN_PATH SERVER_PATH [METHOD]   (METHOD defaults to client_ed25519)
// Each client is served by a child process of its own; the relay runs until it is killed.
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { kHeader = 4, kMaxPacket = 1 << 24, kChunk = 1 << 16 };

static int unixSocket(const char* path, int listening) {
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  if (strlen(path) >= sizeof addr.sun_path) {
    fprintf(stderr, "relay: socket path too long: %s\n", path);
    exit(2);
  }
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = listening ? bind(fd, (struct sockaddr*)&addr, sizeof addr)
                     : connect(fd, (struct sockaddr*)&addr, sizeof addr);
  if (rc < 0 || (listening && listen(fd, 16) < 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

static int readFull(int fd, unsigned char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    buf += got;
    n -= (size_t)got;
  }
  return 0;
}

static int writeFull(int fd, const unsigned char* buf, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, buf, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return -1;
    buf += put;
    n -= (size_t)put;
  }
  return 0;
}

// Offset of the method name in a protocol-10 greeting, or -1 when the payload is not one.
static long methodOffset(const unsigned char* p, size_t n) {
  if (n < 1 || p[0] != 10) return -1;
  const unsigned char* end = memchr(p + 1, 0, n - 1);
  if (end == NULL) return -1;
  size_t i = (size_t)(end - p) + 1;
  i += 4 + 8 + 1 + 2 + 1 + 2 + 2;  // connection id, nonce part 1, filler, flags, collation...
  if (i >= n) return -1;
  size_t nonceLength = p[i];
  i += 1 + 10;
  size_t part2 = nonceLength > 8 + 13 ? nonceLength - 8 : 13;
  i += part2;
  return i <= n ? (long)i : -1;
}

// Passes the greeting on with its method name replaced.
static int relayGreeting(int server, int client, const char* method) {
  unsigned char head[kHeader];
  if (readFull(server, head, kHeader) < 0) return -1;
  size_t length = head[0] | head[1] << 8 | head[2] << 16;
  size_t methodLength = strlen(method) + 1;
  unsigned char* packet = malloc(kHeader + length + methodLength);
  if (packet == NULL || readFull(server, packet + kHeader, length) < 0) {
    free(packet);
    return -1;
  }
  long at = methodOffset(packet + kHeader, length);
  if (at >= 0) {
    memcpy(packet + kHeader + at, method, methodLength);
    length = (size_t)at + methodLength;
  }
  packet[0] = length & 0xff;
  packet[1] = length >> 8 & 0xff;
  packet[2] = length >> 16 & 0xff;
  packet[3] = head[3];
  int rc = writeFull(client, packet, kHeader + length);
  free(packet);
  return rc;
}

static void serve(int client, const char* serverPath, const char* method) {
  int server = unixSocket(serverPath, 0);
  if (server < 0 || relayGreeting(server, client, method) < 0) return;
  struct pollfd fds[2] = {{.fd = client, .events = POLLIN}, {.fd = server, .events = POLLIN}};
  static unsigned char buf[kChunk];
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || writeFull(fds[1 - i].fd, buf, (size_t)got) < 0) return;
    }
  }
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: relay LISTEN_PATH SERVER_PATH [METHOD]\n");
    return 2;
  }
  const char* method = argc == 4 ? argv[3] : "client_ed25519";
  signal(SIGCHLD, SIG_IGN);  // children are reaped by the kernel
  unlink(argv[1]);
  int listener = unixSocket(argv[1], 1);
  if (listener < 0) {
    perror("relay: listen");
    return 1;
  }
  for (;;) {
    int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      perror("relay: accept");
      return 1;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(listener);
      serve(client, argv[2], method);
      _exit(0);
    }
    close(client);
  }
}
