// SPDX-License-Identifier: Apache-2.0
// getApplications against a TLS server in this process, with a certificate made for the test.
#include "rm/applications.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Answers each connection after reading one request header, then keeps the connection open until
// the client closes it. The answers are used one per connection, in order, the last one again
// for any connection beyond them.
class TlsServer {
 public:
  explicit TlsServer(std::string answer) : TlsServer(std::vector<std::string>{std::move(answer)}) {}
  explicit TlsServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    makeCertificate();
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      // A client that gives up mid-handshake must not end the test process: the write to its
      // closed socket then fails with EPIPE instead of raising SIGPIPE in this thread.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      serve();
    });
  }

  ~TlsServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
    SSL_CTX_free(ssl_);
    std::remove(caFile_.c_str());
  }

  ListingClientOptions options() const {
    ListingClientOptions options;
    options.endpoints = {endpoint()};
    options.caFile = caFile_;
    return options;
  }
  std::string endpoint() const {
    return "https://localhost:" + std::to_string(port_) + "/ws/v1/cluster/apps";
  }
  int port() const { return port_; }
  int connections() const { return connections_; }
  std::string requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void makeCertificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3{};
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name,
                                              "DNS:localhost,IP:127.0.0.1,IP:::1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());

    char path[] = "/tmp/rm-test-ca-XXXXXX";
    int fd = mkstemp(path);
    FILE* out = fdopen(fd, "w");
    PEM_write_X509(out, cert);
    fclose(out);
    caFile_ = path;

    ssl_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ssl_, cert);
    SSL_CTX_use_PrivateKey(ssl_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (waitReadable(listener_)) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      SSL* ssl = SSL_new(ssl_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) exchange(ssl, fd);
      SSL_free(ssl);
      close(fd);
    }
  }

  void exchange(SSL* ssl, int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && waitReadable(fd)) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_ += request;
    }
    const std::string& answer = answers_[std::min<std::size_t>(connections_, answers_.size()) - 1];
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    while (waitReadable(fd) && SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  }

  std::vector<std::string> answers_;
  std::string caFile_;
  SSL_CTX* ssl_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<int> connections_ = 0;
  std::mutex mu_;
  std::string requests_;
  std::thread thread_;
};

std::string gzip(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string answer(const std::string& statusLine, const std::string& fields,
                   const std::string& body) {
  return statusLine + "\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

const std::string kListing = R"({"apps":{"app":[{"id":"application_1_0001"},{"id":"b"}]}})";

// The listing request exactly as the tool sends it to the stand-in on `port`, for the cut-off and
// limit in `query`.
std::string listingRequest(std::string_view query, int port) {
  return "GET /ws/v1/cluster/apps?" + std::string(query) +
         "&states=FINISHED%2CKILLED%2CFAILED HTTP/1.1\r\n"
         "Host: localhost:" +
         std::to_string(port) +
         "\r\n"
         "User-Agent: yarn-state-cleanup\r\n"
         "Accept-Encoding: gzip\r\n"
         "\r\n";
}

TEST(GetApplications, SendsExactRequestAndReturnsListing) {
  TlsServer server(answer("HTTP/1.1 200 OK", "", kListing));
  auto apps = getApplications(Context::withTimeout(std::chrono::seconds(30)), 1000000000, 1000,
                              server.options());
  ASSERT_TRUE(apps) << apps.error().message();
  EXPECT_EQ(*apps, (Applications{"application_1_0001", "b"}));
  EXPECT_EQ(server.requests(),
            listingRequest("finishedTimeEnd=1000000000000&limit=1000", server.port()));
}

TEST(GetApplications, Answers) {
  struct Case {
    std::string answer;
    std::string wantError;  // empty: the listing of kListing
  };
  const Case cases[] = {
      {answer("HTTP/1.1 200 OK", "Content-Encoding: gzip\r\n", gzip(kListing)), ""},
      {answer("HTTP/1.1 200 OK", "Content-Encoding: GZIP\r\n", gzip(kListing)), ""},
      // Any other coding reaches the decoder as it came.
      {answer("HTTP/1.1 200 OK", "Content-Encoding: identity\r\n", kListing), ""},
      {answer("HTTP/1.1 200 OK", "Content-Encoding: br\r\n", gzip(kListing)), "parse error"},
      {answer("HTTP/1.1 200 OK", "Content-Encoding: gzip\r\n", gzip(kListing).substr(0, 20)),
       "gzip: "},
      {answer("HTTP/1.1 404 Not Found", "", kListing),
       "error getting applications <404> Reason: 404 Not Found"},
      {answer("HTTP/1.1 204 No Content", "", ""),
       "error getting applications <204> Reason: 204 No Content"},
      {answer("HTTP/1.1 302 Found", "", kListing),
       "error getting applications <302> Reason: 302 Found"},
      {answer("HTTP/1.1 500 Kaputt  here", "", ""),
       "error getting applications <500> Reason: 500 Kaputt  here"},
      {answer("HTTP/1.1 200 OK", "", ""), "parse error"},
  };
  for (const auto& c : cases) {
    TlsServer server(c.answer);
    auto apps =
        getApplications(Context::withTimeout(std::chrono::seconds(30)), 1, 1, server.options());
    if (c.wantError.empty()) {
      ASSERT_TRUE(apps) << c.answer << ": " << apps.error().message();
      EXPECT_EQ(apps->size(), 2u);
    } else {
      ASSERT_FALSE(apps) << c.answer;
      EXPECT_NE(apps.error().message().find(c.wantError), std::string::npos)
          << apps.error().message();
    }
  }
}

TEST(GetApplications, DeadlinePassingWhileBodyIsReadFails) {
  // The header promises more body than ever comes.
  TlsServer server("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"apps\":{\"app\":[");
  auto apps =
      getApplications(Context::withTimeout(std::chrono::milliseconds(500)), 1, 1, server.options());
  ASSERT_FALSE(apps);
  EXPECT_TRUE(apps.error().is(ErrorKind::kDeadlineExceeded)) << apps.error().message();
  EXPECT_EQ(server.connections(), 1);
}

TEST(GetApplications, EndedContextSendsNothing) {
  TlsServer server(answer("HTTP/1.1 200 OK", "", kListing));
  auto ctx = Context::withTimeout(std::chrono::seconds(30));
  ctx.cancel();
  auto apps = getApplications(ctx, 1, 1, server.options());
  ASSERT_FALSE(apps);
  EXPECT_TRUE(apps.error().is(ErrorKind::kCanceled)) << apps.error().message();
  EXPECT_EQ(server.connections(), 0);
}

TEST(GetApplications, UnknownCertificateFailsBeforeAnyRequest) {
  TlsServer server(answer("HTTP/1.1 200 OK", "", kListing));
  auto options = server.options();
  options.caFile = "/dev/null";
  auto apps = getApplications(Context::withTimeout(std::chrono::seconds(30)), 1, 1, options);
  ASSERT_FALSE(apps);
  EXPECT_NE(apps.error().message().find("certificate"), std::string::npos)
      << apps.error().message();
  EXPECT_EQ(server.requests(), "");
}

// Ports on 127.0.0.1 that take no listing, for the endpoints of a cluster with several
// ResourceManagers. kRefused: bound but not listening, so a connection is refused. kBlackHole:
// listening with its one-place accept queue taken, so the kernel drops every further SYN and a
// connection is never made. kSilent: the kernel takes the connection and nothing ever answers,
// as with a server process that hangs, so the TLS handshake never ends.
class DeadPort {
 public:
  enum Kind { kRefused, kBlackHole, kSilent };
  explicit DeadPort(Kind kind) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (kind == kRefused) return;
    EXPECT_EQ(listen(fd_, kind == kBlackHole ? 0 : 8), 0);
    if (kind == kBlackHole) {
      filler_ = socket(AF_INET, SOCK_STREAM, 0);
      EXPECT_EQ(connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
  }
  ~DeadPort() {
    if (filler_ >= 0) close(filler_);
    close(fd_);
  }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;

  std::string endpoint() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/ws/v1/cluster/apps";
  }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A ResourceManager that cannot be reached gives way to the next; the one that answers gets the
// request exactly as a single one would.
TEST(GetApplications, UnreachableEndpointGivesWayToTheNext) {
  for (auto kind : {DeadPort::kRefused, DeadPort::kBlackHole, DeadPort::kSilent}) {
    DeadPort dead(kind);
    TlsServer server(answer("HTTP/1.1 200 OK", "", kListing));
    auto options = server.options();
    options.endpoints = {dead.endpoint(), server.endpoint()};
    options.connectLimit = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    auto apps = getApplications(Context::withTimeout(std::chrono::seconds(30)), 1, 1, options);
    ASSERT_TRUE(apps) << kind << ": " << apps.error().message();
    EXPECT_EQ(apps->size(), 2u);
    EXPECT_EQ(server.requests(), listingRequest("finishedTimeEnd=1000&limit=1", server.port()));
    if (kind != DeadPort::kRefused) {
      EXPECT_GE(secondsSince(start), 0.3);
      EXPECT_LT(secondsSince(start), 10);
    }
  }
}

TEST(GetApplications, NoReachableEndpointNamesEachWithItsReason) {
  DeadPort refused(DeadPort::kRefused);
  DeadPort blackHole(DeadPort::kBlackHole);
  ListingClientOptions options;
  options.endpoints = {refused.endpoint(), blackHole.endpoint()};
  options.connectLimit = std::chrono::milliseconds(300);
  auto apps = getApplications(Context::withTimeout(std::chrono::seconds(30)), 1, 1, options);
  ASSERT_FALSE(apps);
  // Ports and times vary; every run of digits is shown as N. curl's words differ between its
  // releases (7.88: "Couldn't connect", 8: "Could not connect"), and for its connect limit by
  // where it noticed the time: in the connect itself, or in the transfer's own check of it, which
  // a loaded machine reaches first.
  std::string shape;
  for (char c : apps.error().message()) {
    bool digit = c >= '0' && c <= '9';
    if (!digit) shape += c;
    if (digit && (shape.empty() || shape.back() != 'N')) shape += 'N';
  }
  const std::string head = "no ResourceManager could be reached: N.N.N.N: ";
  const std::string failed = "Failed to connect to N.N.N.N port N after N ms: ";
  std::vector<std::string> shapes;
  for (const char* words : {"Couldn't connect to server", "Could not connect to server"}) {
    for (const char* limit :
         {"Failed to connect to N.N.N.N port N after N ms: Timeout was reached",
          "Connection timeout after N ms", "Connection timed out after N milliseconds"}) {
      shapes.push_back(head + failed + words + "; N.N.N.N: " + limit);
    }
  }
  EXPECT_NE(std::find(shapes.begin(), shapes.end(), shape), shapes.end()) << shape;
}

// Once a connection is made, what follows is final: the next endpoint is never tried.
TEST(GetApplications, FailureAfterConnectingIsFinal) {
  TlsServer next(answer("HTTP/1.1 200 OK", "", kListing));
  {
    // A server whose certificate is not trusted: only `next`'s is.
    TlsServer untrusted(answer("HTTP/1.1 200 OK", "", kListing));
    auto options = next.options();
    options.endpoints = {untrusted.endpoint(), next.endpoint()};
    options.connectLimit = std::chrono::milliseconds(300);
    auto apps = getApplications(Context::withTimeout(std::chrono::seconds(30)), 1, 1, options);
    ASSERT_FALSE(apps);
    EXPECT_NE(apps.error().message().find("SSL certificate problem"), std::string::npos)
        << apps.error().message();
    EXPECT_EQ(untrusted.connections(), 1);
  }
  {
    // Connected, and the request sent, but no answer comes: only the context ends the wait.
    TlsServer mute("");
    auto options = mute.options();
    options.endpoints = {mute.endpoint(), next.endpoint()};
    options.connectLimit = std::chrono::milliseconds(100);
    auto apps =
        getApplications(Context::withTimeout(std::chrono::milliseconds(800)), 1, 1, options);
    ASSERT_FALSE(apps);
    EXPECT_TRUE(apps.error().is(ErrorKind::kDeadlineExceeded)) << apps.error().message();
    EXPECT_NE(mute.requests(), "");
  }
  EXPECT_EQ(next.connections(), 0);
}

// The connect limit applies only where there is another endpoint to go on to, and never beyond
// the context: a single endpoint waits as long as the context lets it, and the context ends a
// wait for a connection whatever the limit.
TEST(GetApplications, ContextBoundsTheConnectionWhateverTheLimit) {
  struct Case {
    std::chrono::milliseconds limit;
    bool second;
  };
  const Case cases[] = {
      {std::chrono::milliseconds(100), false},
      {std::chrono::seconds(30), true},
  };
  for (const auto& c : cases) {
    DeadPort blackHole(DeadPort::kBlackHole);
    TlsServer server(answer("HTTP/1.1 200 OK", "", kListing));
    auto options = server.options();
    options.endpoints = {blackHole.endpoint()};
    if (c.second) options.endpoints.push_back(server.endpoint());
    options.connectLimit = c.limit;
    auto start = std::chrono::steady_clock::now();
    auto apps =
        getApplications(Context::withTimeout(std::chrono::milliseconds(800)), 1, 1, options);
    ASSERT_FALSE(apps);
    EXPECT_TRUE(apps.error().is(ErrorKind::kDeadlineExceeded)) << apps.error().message();
    EXPECT_GE(secondsSince(start), 0.8);
    EXPECT_EQ(server.connections(), 0);
  }
}

// A 401 that offers Negotiate is asked once more when Kerberos is on, and only then. Here the
// Kerberos library finds no credentials (no cache, no client keytab, a configuration without a
// realm, so no KDC is ever looked for): libcurl has no token, the repetition goes out as bare as
// the first request, and its 401 is final.
TEST(GetApplications, KerberosAsksOnceMoreWhenNegotiateIsOffered) {
  setenv("KRB5_CONFIG", "/dev/null", 1);
  setenv("KRB5CCNAME", "FILE:/nonexistent/ysc-test-ccache", 1);
  setenv("KRB5_CLIENT_KTNAME", "FILE:/nonexistent/ysc-test-keytab", 1);
  struct Case {
    std::string fields;
    bool kerberos;
    int requests;
  };
  const Case cases[] = {
      {"WWW-Authenticate: Negotiate\r\n", true, 2},
      {"WWW-Authenticate: Negotiate\r\n", false, 1},
      {"WWW-Authenticate: Basic realm=\"rm\"\r\nwww-authenticate: NEGOTIATE\r\n", true, 2},
      {"WWW-Authenticate: Basic realm=\"Negotiate\", Bearer\r\n", true, 1},
      {"", true, 1},
  };
  for (const auto& c : cases) {
    TlsServer server(answer("HTTP/1.1 401 Unauthorized", c.fields, "<html>no</html>"));
    auto options = server.options();
    options.kerberos = c.kerberos;
    auto apps = getApplications(Context::withTimeout(std::chrono::seconds(30)), 1, 1, options);
    ASSERT_FALSE(apps) << c.fields;
    EXPECT_EQ(apps.error().message(), "error getting applications <401> Reason: 401 Unauthorized");
    std::string one = listingRequest("finishedTimeEnd=1000&limit=1", server.port());
    std::string want;
    for (int i = 0; i < c.requests; ++i) want += one;
    EXPECT_EQ(server.requests(), want) << c.fields << " kerberos " << c.kerberos;
  }
}

// The repetition with a ticket is not one of the ten requests: nine redirects, each URL asked
// twice, still reach the listing, and a tenth redirect is one too many. Each answer has a body
// that the client leaves unread, so that it takes a new connection for the next request.
TEST(GetApplications, KerberosRepetitionsAreNotCountedAsRequests) {
  setenv("KRB5_CONFIG", "/dev/null", 1);
  setenv("KRB5CCNAME", "FILE:/nonexistent/ysc-test-ccache", 1);
  setenv("KRB5_CLIENT_KTNAME", "FILE:/nonexistent/ysc-test-keytab", 1);
  const std::string challenge =
      answer("HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Negotiate\r\n", "no");
  const std::string redirect = answer("HTTP/1.1 302 Found", "Location: /next\r\n", "moved");
  for (int redirects : {9, 10}) {
    std::vector<std::string> answers;
    for (int i = 0; i < redirects; ++i) {
      answers.insert(answers.end(), {challenge, redirect});
    }
    answers.insert(answers.end(), {challenge, answer("HTTP/1.1 200 OK", "", kListing)});
    TlsServer server(answers);
    auto options = server.options();
    options.kerberos = true;
    auto apps = getApplications(Context::withTimeout(std::chrono::seconds(30)), 1, 1, options);
    if (redirects == 9) {
      ASSERT_TRUE(apps) << apps.error().message();
      EXPECT_EQ(apps->size(), 2u);
      EXPECT_EQ(server.connections(), 20);
    } else {
      ASSERT_FALSE(apps);
      EXPECT_NE(apps.error().message().find("stopped after 10 redirects"), std::string::npos)
          << apps.error().message();
      EXPECT_EQ(server.connections(), 20);
    }
  }
}

}  // namespace
