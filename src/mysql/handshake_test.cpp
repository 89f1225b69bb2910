// SPDX-License-Identifier: Apache-2.0
// The connect sequence as the server sees it: the login packet field by field, every accepted
// authentication exchange, parsec where it is accepted and where it is not, the refused methods
// with and without the diagnostic line, greeting checks and the max_allowed_packet read.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sodium.h>
#include <unistd.h>

#include <map>
#include <set>

#include "mysql/auth.h"
#include "mysql/pool.h"
#include "mysql/test_server.h"

namespace mysql {
namespace {

// "[mysql] YYYY/MM/DD HH:MM:SS ": the shape of a diagnostic line's prefix, digits as 9.
constexpr std::string_view kLogStamp = "[mysql] 9999/99/99 99:99:99 ";

// Compares only the first kLogStamp.size() characters, so whatever message follows the stamp is
// left to the caller. A line shorter than the stamp is turned down first, which keeps the indexing
// below in range.
bool hasLogStamp(std::string_view line) {
  if (line.size() < kLogStamp.size()) return false;
  for (size_t i = 0; i < kLogStamp.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    // A '9' in the pattern accepts whichever digit the line has there, and other pattern
    // characters must match exactly. Index 8, the first character after "[mysql] ", therefore
    // takes '0' to '9', while index 12 must be '/'. The pattern has no literal 9 of its own, so
    // the two readings cannot clash.
    if (kLogStamp[i] == '9' ? !digit : line[i] != kLogStamp[i]) return false;
  }
  return true;
}

using testing::Client;
using testing::LoginSeen;
using testing::openClient;
using testing::ScriptServer;
using testing::ServerConn;

// The flags a login must carry whatever the server offers. LoginPacketFields adds kClientLongFlag
// and kClientConnectAttrs on top only when the scripted server offered them, and compares for
// equality, so a newly announced flag has to be added here or there.
constexpr uint32_t kAlwaysAnnounced =
    kClientLongPassword | kClientLocalFiles | kClientProtocol41 | kClientTransactions |
    kClientSecureConnection | kClientMultiResults | kClientPluginAuth | kClientConnectWithDb;

// An RSA key pair standing in for the server's.
class ServerKey {
 public:
  // The key lives in a unique_ptr whose deleter is EVP_PKEY_free, so the OpenSSL object goes with
  // this one. A 2048-bit modulus makes each ciphertext 256 bytes.
  ServerKey() : key_(EVP_RSA_gen(2048), EVP_PKEY_free) {}
  // Writes the public half into a memory BIO and returns the PEM text, the form in which the
  // scripted server hands its key to the client.
  std::string publicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data only lends a pointer into the BIO's own buffer, so the text has to be
    // copied before BIO_free.
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
  }
  // Returns the plaintext as the client encrypted it, which is still XORed with the nonce; callers
  // compare it with mixedPassword. A failed decryption yields a marker text instead of an error,
  // so the caller's EXPECT_EQ fails and prints a readable reason.
  std::string decrypt(std::string_view cipher) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_decrypt_init(ctx.get());
    // The padding has to match the one the client encrypts with. A ciphertext made with another
    // padding does not decode here, and the marker text comes back.
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
    // The buffer is larger than the 256 bytes this key can produce. `n` goes into EVP_PKEY_decrypt
    // as the capacity and comes back as the real length, to which the string is then cut.
    std::string out(512, '\0');
    size_t n = out.size();
    auto in = reinterpret_cast<const unsigned char*>(cipher.data());
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in,
                         cipher.size()) != 1) {
      return "<undecryptable>";
    }
    out.resize(n);
    return out;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// One key pair serves all tests in the process, because generating RSA keys is slow and because
// publicPem and decrypt must use the same pair. The function-local static is built on first use,
// and the language makes that initialization thread-safe, which matters since server scripts call
// it while the client runs.
const ServerKey& serverKey() {
  static const ServerKey key;
  return key;
}

// Computes what the RSA plaintext must be: the password and its terminating NUL, XORed with the
// nonce repeated as often as needed. For "pw" and a nonce starting "ABC", 0x70^0x41, 0x77^0x42 and
// 0x00^0x43 give "15C". The nonce must not be empty, as its size is the divisor.
std::string mixedPassword(std::string password, std::string_view nonce) {
  // Appended before the loop so that the terminator is mixed too; in the example above it is the
  // byte that becomes 'C'.
  password.push_back('\0');
  for (size_t i = 0; i < password.size(); ++i) password[i] ^= nonce[i % nonce.size()];
  return password;
}

// Sends the key, reads the encrypted password and checks it against `nonce`.
void expectEncryptedPassword(ServerConn& c, std::string_view nonce) {
  c.authMoreData(serverKey().publicPem());
  auto encrypted = c.read();
  // ASSERT leaves only this helper, so the calling script carries on after a failure here; the
  // test is still marked as failed.
  ASSERT_TRUE(encrypted.has_value());
  // The password is fixed, so callers must have opened their client with "pw".
  EXPECT_EQ(serverKey().decrypt(*encrypted), mixedPassword("pw", nonce));
}

// The server script only records what arrives, and the fields are compared after the server has
// been joined. The ping drives the whole conversation: it makes the pool connect, which brings the
// login and the max_allowed_packet query, and then sends COM_PING itself.
TEST(HandshakeTest, LoginPacketFields) {
  struct Case {
    const char* name;
    // Chooses between a TCP and a UNIX socket server. It decides whether the _server_host
    // attribute is expected.
    bool tcp;
    uint32_t serverCaps;
    std::string user;
    std::optional<std::string> password;
    std::string wantResponse;  // empty: no password sent
  };
  const std::string pw = "p:@/()w";
  // Both optional flags are taken away, so the expected capabilities shrink to exactly
  // kAlwaysAnnounced and no attributes may follow in the login.
  const uint32_t noAttrs = testing::kServerCaps & ~(kClientConnectAttrs | kClientLongFlag);
  // User and password contain punctuation such as ':', '@' and '/', which must reach the server
  // unchanged. With an empty user the response must be empty although a password is configured;
  // firstAuthResponse looks at the password alone, so it has to be empty by the time it gets
  // there.
  const Case cases[] = {
      {"unix with attributes", false, testing::kServerCaps, "u:@/()", pw,
       scrambleCachingSha2(pw, testing::kNonce)},
      {"tcp with attributes", true, testing::kServerCaps, "u", pw,
       scrambleCachingSha2(pw, testing::kNonce)},
      {"server without attributes", false, noAttrs, "u", pw,
       scrambleCachingSha2(pw, testing::kNonce)},
      {"empty user drops the password", false, testing::kServerCaps, "", pw, ""},
      {"user without password", false, testing::kServerCaps, "u", std::nullopt, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptServer server(tc.tcp);
    std::optional<std::string> loginPacket, query, ping, quit;
    bool closedAfterQuit = false;
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      c->greet("caching_sha2_password", tc.serverCaps);
      loginPacket = c->read();
      // Code 3 tells caching_sha2_password that the fast path succeeded. The client sends nothing
      // in return and waits for the OK, which is why the two packets follow each other without a
      // read between them.
      c->authMoreData("\x03");
      c->ok();
      // The client keeps one less than the value, here 1048575, as the longest payload it will
      // send.
      query = c->answerMaxAllowedPacket("1048576");
      ping = c->readCommand();
      c->ok();
      quit = c->readCommand();
      closedAfterQuit = c->seesEndOfStream();
      EXPECT_TRUE(c->seqOk);
    });
    auto client = openClient(server, tc.user, tc.password);
    // Opening the pool does not connect, so errors of the connect sequence surface from this call.
    auto ok = client->pool->ping(Context::background());
    EXPECT_TRUE(ok) << ok.error().message();
    (void)client->pool->close();
    // The script writes the captured variables while it runs, so they may be read only once the
    // server has been joined.
    server.join();

    ASSERT_TRUE(loginPacket.has_value());
    auto login = testing::parseLoginSeen(*loginPacket);
    ASSERT_TRUE(login.has_value());
    // Masking the offered flags with the two optional ones gives those the client should echo:
    // both for testing::kServerCaps if it offers both, none for noAttrs.
    EXPECT_EQ(login->capabilities,
              kAlwaysAnnounced | (tc.serverCaps & (kClientLongFlag | kClientConnectAttrs)));
    EXPECT_EQ(login->maxPacket, 0u);
    EXPECT_EQ(login->collation, 45);
    EXPECT_TRUE(login->fillerZero);
    EXPECT_EQ(login->user, tc.user);
    EXPECT_EQ(login->authResponse, tc.wantResponse);
    EXPECT_EQ(login->database, testing::kDatabase);
    EXPECT_EQ(login->method, "caching_sha2_password");
    EXPECT_TRUE(login->consumedAll);
    if (tc.serverCaps & kClientConnectAttrs) {
      ASSERT_TRUE(login->attributes.has_value());
      // Copied into a map because the checks go by key; the order of the attributes in the packet
      // is not tested.
      std::map<std::string, std::string> attrs(login->attributes->begin(),
                                               login->attributes->end());
      EXPECT_TRUE(attrs.contains("_client_name"));
      EXPECT_TRUE(attrs.contains("_os"));
      EXPECT_TRUE(attrs.contains("_platform"));
      // Client and scripted server share one process, so getpid() here gives the client's process
      // id.
      EXPECT_EQ(attrs["_pid"], std::to_string(::getpid()));
      if (tc.tcp) {
        // Only the host is expected, without the port.
        EXPECT_EQ(attrs["_server_host"], "127.0.0.1");
      } else {
        // Uses contains rather than operator[], which would insert the missing key and upset the
        // count below.
        EXPECT_FALSE(attrs.contains("_server_host"));
      }
      // The four attributes connectionAttributes sends in every login, plus _server_host over TCP.
      // An attribute added there must be counted here.
      EXPECT_EQ(attrs.size(), tc.tcp ? 5u : 4u);
    } else {
      EXPECT_FALSE(login->attributes.has_value());
    }
    // The first byte is the command code: 0x03 for COM_QUERY here, 0x0e for COM_PING and 0x01 for
    // COM_QUIT in the next two checks.
    EXPECT_EQ(query, std::string("\x03SELECT @@max_allowed_packet"));
    EXPECT_EQ(ping, std::string("\x0e"));
    EXPECT_EQ(quit, std::string("\x01"));
    EXPECT_TRUE(closedAfterQuit);
    EXPECT_TRUE(client->log.empty());
  }
}

// Each case scripts only the part between the login packet and the server's OK; the greeting, the
// max_allowed_packet answer and the ping are common to all. Reaching the ping shows that the
// client considered the login complete.
TEST(HandshakeTest, AcceptedAuthenticationExchanges) {
  // client_ed25519 takes 32 bytes of nonce, while the SHA methods take the 20 bytes of `nonce2`.
  // Both arrive in switch requests, and the expected responses are computed from them, so a client
  // that went on using the greeting's nonce would not match.
  const std::string nonce32 = "0123456789abcdef0123456789abcdef";
  const std::string nonce2 = "ABCDEFGHIJKLMNOPQRST";
  struct Case {
    const char* name;
    bool tcp;
    const char* greetingMethod;
    std::function<void(ServerConn&, const LoginSeen&)> exchange;
  };
  const Case cases[] = {
      {"caching_sha2 fast path", false, "caching_sha2_password",
       [](ServerConn& c, const LoginSeen& login) {
         EXPECT_EQ(login.authResponse, scrambleCachingSha2("pw", testing::kNonce));
         c.authMoreData("\x03");
         c.ok();
       }},
      {"caching_sha2 full path over unix sends the password", false, "caching_sha2_password",
       [](ServerConn& c, const LoginSeen&) {
         // Code 4 asks for full authentication. On a UNIX socket the client answers with the
         // password and its NUL, so three bytes are expected for "pw", and the explicit length
         // keeps that NUL in the comparison string.
         c.authMoreData("\x04");
         EXPECT_EQ(c.read(), std::string("pw\0", 3));
         c.ok();
       }},
      {"caching_sha2 full path over tcp asks for the key", true, "caching_sha2_password",
       [](ServerConn& c, const LoginSeen&) {
         // The same code 4 over TCP: the client must ask for the public key with a 0x02 packet and
         // send the password only in encrypted form once the key has arrived.
         c.authMoreData("\x04");
         EXPECT_EQ(c.read(), std::string("\x02"));
         expectEncryptedPassword(c, testing::kNonce);
         c.ok();
       }},
      {"sha256_password", true, "sha256_password",
       [](ServerConn& c, const LoginSeen& login) {
         // With sha256_password the login itself already asks for the key with a single 0x01 byte,
         // so the server can send the key straight away.
         EXPECT_EQ(login.authResponse, "\x01");
         expectEncryptedPassword(c, testing::kNonce);
         c.ok();
       }},
      {"switch to client_ed25519", false, "caching_sha2_password",
       [&](ServerConn& c, const LoginSeen&) {
         // The nonce goes out without a trailing NUL, and switchNonce keeps all bytes for this
         // method.
         c.authSwitch("client_ed25519", nonce32);
         EXPECT_EQ(c.read(), signEd25519("pw", nonce32));
         c.ok();
       }},
      {"switch to caching_sha2 with a new nonce", false, "sha256_password",
       [&](ServerConn& c, const LoginSeen&) {
         // The request carries 21 bytes, 20 of nonce and a NUL. switchNonce drops the NUL for the
         // SHA methods, so the expected scramble is built from `nonce2` alone.
         c.authSwitch("caching_sha2_password", nonce2 + '\0');
         EXPECT_EQ(c.read(), scrambleCachingSha2("pw", nonce2));
         // The greeting named sha256_password, after which the client was waiting for an RSA key.
         // The switch has to reset that state; otherwise this one-byte code would be taken for the
         // key.
         c.authMoreData("\x03");
         c.ok();
       }},
      {"switch to sha256_password", true, "caching_sha2_password",
       [&](ServerConn& c, const LoginSeen&) {
         // After the switch the client asks for the key again with 0x01, and the password must be
         // mixed with the new nonce instead of the greeting's.
         c.authSwitch("sha256_password", nonce2 + '\0');
         EXPECT_EQ(c.read(), std::string("\x01"));
         expectEncryptedPassword(c, nonce2);
         c.ok();
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptServer server(tc.tcp);
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      c->greet(tc.greetingMethod);
      auto packet = c->read();
      // Inside the script an ASSERT returns from the lambda only. The main thread then sees the
      // client's ping fail as well instead of stopping here.
      ASSERT_TRUE(packet.has_value());
      auto login = testing::parseLoginSeen(*packet);
      ASSERT_TRUE(login.has_value());
      EXPECT_EQ(login->method, tc.greetingMethod);
      tc.exchange(*c, *login);
      c->answerMaxAllowedPacket("1048576");
      EXPECT_EQ(c->readCommand(), std::string("\x0e"));
      c->ok();
      EXPECT_TRUE(c->seqOk);
      c->seesEndOfStream();
    });
    auto client = openClient(server, "u", "pw");
    auto ok = client->pool->ping(Context::background());
    EXPECT_TRUE(ok) << ok.error().message();
    (void)client->pool->close();
    server.join();
  }
}

// A method can be refused at two points. Named in the greeting, it fails before any login packet,
// the caller gets the native-password message whatever the method was, and the true reason appears
// only in the log. Requested by a switch after the login, it fails with the method's own message
// and nothing is logged.
TEST(HandshakeTest, RefusedMethods) {
  const std::string native = "this user requires mysql native password authentication";
  struct Case {
    const char* name;
    // With both this and switchPacket empty, the server greets without kClientPluginAuth, and the
    // client treats the missing name as mysql_native_password.
    std::optional<std::string> greetingMethod;  // nullopt: the greeting names none
    std::optional<std::string> switchPacket;    // sent after the login instead
    std::string wantError;
    std::vector<std::string> wantLog;
  };
  // Only a name the client does not know at all, such as "dialog", adds the "unknown auth plugin"
  // line before the usual one. The switch packets contain NULs, so their lengths are given: 1 + 21
  // + 1 + 5 = 28 bytes for the native one and 1 + 20 + 1 = 22 for the clear one. A lone 0xfe has
  // no method name and stands for the old password method.
  const Case cases[] = {
      {"greeting names native",
       "mysql_native_password",
       std::nullopt,
       native,
       {"could not use requested auth plugin 'mysql_native_password': " + native}},
      {"greeting names clear",
       "mysql_clear_password",
       std::nullopt,
       native,
       {"could not use requested auth plugin 'mysql_clear_password': this user requires clear "
        "text authentication"}},
      {"greeting names old",
       "mysql_old_password",
       std::nullopt,
       native,
       {"could not use requested auth plugin 'mysql_old_password': this user requires old "
        "password authentication"}},
      {"greeting names none",
       std::nullopt,
       std::nullopt,
       native,
       {"could not use requested auth plugin 'mysql_native_password': " + native}},
      {"greeting names an unknown method",
       "dialog",
       std::nullopt,
       native,
       {"unknown auth plugin: dialog",
        "could not use requested auth plugin 'dialog': this authentication plugin is not "
        "supported"}},
      {"switch to native",
       std::nullopt,
       std::string("\xfemysql_native_password\0nonce", 28),
       native,
       {}},
      {"switch to clear",
       std::nullopt,
       std::string("\xfemysql_clear_password\0", 22),
       "this user requires clear text authentication",
       {}},
      {"bare switch asks for the old method",
       std::nullopt,
       std::string("\xfe"),
       "this user requires old password authentication",
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptServer server;
    bool sawLogin = false;
    bool clientLeft = false;
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      // A switch case leaves greetingMethod empty too, so switchPacket has to be tested first.
      if (tc.switchPacket) {
        c->greet();
        sawLogin = c->read().has_value();
        c->write(*tc.switchPacket);
      } else if (tc.greetingMethod) {
        c->greet(*tc.greetingMethod);
      } else {
        c->greet("", testing::kServerCaps & ~kClientPluginAuth);
      }
      clientLeft = c->seesEndOfStream();
    });
    auto client = openClient(server, "u", "pw");
    auto ok = client->pool->ping(Context::background());
    server.join();
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), tc.wantError);
    // The login packet may be seen only where the greeting was acceptable, that is, in the switch
    // cases.
    EXPECT_EQ(sawLogin, tc.switchPacket.has_value());
    EXPECT_TRUE(clientLeft);
    // Fatal on purpose: the loop below indexes the log by the number of expected lines.
    ASSERT_EQ(client->log.size(), tc.wantLog.size());
    for (size_t i = 0; i < tc.wantLog.size(); ++i) {
      const std::string& line = client->log[i];
      ASSERT_TRUE(hasLogStamp(line)) << line;
      // Each log entry is one whole line, stamp and newline included.
      EXPECT_EQ(line.substr(kLogStamp.size()), tc.wantLog[i] + "\n");
    }
  }
}

// A pool whose connections answer a refused or unknown greeting with caching_sha2_password, and
// with `acceptParsec`, accept parsec.
std::unique_ptr<Client> openAnsweringClient(const ScriptServer& server,
                                            std::optional<std::string> password,
                                            bool acceptParsec = false) {
  auto client = std::make_unique<Client>();
  // The password is stored in the Client before the configuration refers to it, because
  // connections hold just a view of the caller's buffer. The Client therefore has to stay alive as
  // long as its pool makes connections.
  client->password = std::move(password);
  Config cfg{"u", client->password, server.net(), server.addr(), "mirn"};
  cfg.answerRefusedGreeting = true;
  cfg.acceptParsec = acceptParsec;
  auto pool = Pool::open(std::move(cfg));
  // A null result reports that the pool could not be opened, so callers check for it before using
  // the client.
  if (!pool) return nullptr;
  client->pool = std::move(*pool);
  // The sink keeps a raw pointer to the Client. Returning the unique_ptr moves the ownership but
  // not the object, so the pointer stays valid for as long as the caller holds the client.
  client->pool->setLogSink(
      [c = client.get()](std::string_view line) { c->log.emplace_back(line); });
  return client;
}

// The counterpart of RefusedMethods with answerRefusedGreeting set: every greeting in the table
// leads to a login that names caching_sha2_password and uses the greeting's nonce. What the server
// asks for afterwards is judged as usual, so a switch to a refused method still fails with that
// method's message. The log must stay empty, since the second attempt at a first response
// succeeds.
TEST(HandshakeTest, RefusedGreetingAnsweredWithCachingSha2) {
  const std::string native = "this user requires mysql native password authentication";
  const std::string nonce32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::optional<std::string> greetingMethod;  // nullopt: the greeting names none
    std::optional<std::string> password;
    std::function<void(ServerConn&)> afterLogin;
    std::string wantError;  // empty: the login succeeds
  };
  // Also serves the case without a password: the response is then empty, and the client accepts
  // code 3 all the same.
  const auto fastAuth = [](ServerConn& c) {
    c.authMoreData("\x03");
    c.ok();
  };
  const Case cases[] = {
      {"native greeting, caching_sha2 account", "mysql_native_password", "pw", fastAuth, ""},
      {"clear greeting", "mysql_clear_password", "pw", fastAuth, ""},
      {"old greeting", "mysql_old_password", "pw", fastAuth, ""},
      {"greeting names none", std::nullopt, "pw", fastAuth, ""},
      {"unknown greeting", "dialog", "pw", fastAuth, ""},
      {"no password", "mysql_native_password", std::nullopt, fastAuth, ""},
      {"full authentication over unix", "mysql_native_password", "pw",
       [](ServerConn& c) {
         // The default server is a UNIX socket, so full authentication gets the plain password
         // with its NUL and no key exchange.
         c.authMoreData("\x04");
         EXPECT_EQ(c.read(), std::string("pw\0", 3));
         c.ok();
       },
       ""},
      {"switch to client_ed25519", "mysql_native_password", "pw",
       [&](ServerConn& c) {
         // The login named caching_sha2_password only as an offer; the account's own method
         // arrives here and is answered with its own nonce.
         c.authSwitch("client_ed25519", nonce32);
         EXPECT_EQ(c.read(), signEd25519("pw", nonce32));
         c.ok();
       },
       ""},
      {"switch to native", "mysql_native_password", "pw",
       [](ServerConn& c) { c.write(std::string("\xfemysql_native_password\0nonce", 28)); }, native},
      {"switch to clear", "mysql_native_password", "pw",
       [](ServerConn& c) { c.write(std::string("\xfemysql_clear_password\0", 22)); },
       "this user requires clear text authentication"},
      {"bare switch", "mysql_native_password", "pw",
       [](ServerConn& c) { c.write(std::string("\xfe")); },
       "this user requires old password authentication"},
      {"wrong password", "mysql_native_password", "pw",
       [](ServerConn& c) {
         c.err(1045, "28000", "Access denied for user 'u'@'localhost' (using password: YES)");
       },
       "Error 1045 (28000): Access denied for user 'u'@'localhost' (using password: YES)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptServer server;
    std::optional<LoginSeen> login;
    bool clientLeft = false;
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      if (tc.greetingMethod) {
        c->greet(*tc.greetingMethod);
      } else {
        c->greet("", testing::kServerCaps & ~kClientPluginAuth);
      }
      auto packet = c->read();
      ASSERT_TRUE(packet.has_value());
      login = testing::parseLoginSeen(*packet);
      ASSERT_TRUE(login.has_value());
      tc.afterLogin(*c);
      // After a failed login the client closes without a further packet, so the remaining commands
      // are read only in the succeeding cases.
      if (tc.wantError.empty()) {
        c->answerMaxAllowedPacket("1048576");
        EXPECT_EQ(c->readCommand(), std::string("\x0e"));
        c->ok();
        EXPECT_EQ(c->readCommand(), std::string("\x01"));
      }
      EXPECT_TRUE(c->seqOk);
      clientLeft = c->seesEndOfStream();
    });
    auto client = openAnsweringClient(server, tc.password);
    ASSERT_NE(client, nullptr);
    auto ok = client->pool->ping(Context::background());
    (void)client->pool->close();
    server.join();
    if (tc.wantError.empty()) {
      EXPECT_TRUE(ok) << ok.error().message();
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().message(), tc.wantError);
    }
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->method, "caching_sha2_password");
    // The scramble has to come from the greeting's nonce even though the greeting named another
    // method. Without a password the response is empty.
    EXPECT_EQ(login->authResponse,
              tc.password ? scrambleCachingSha2(*tc.password, testing::kNonce) : "");
    EXPECT_TRUE(clientLeft);
    // GoogleTest evaluates the streamed part only when the check fails, so front() is not called
    // on an empty log.
    EXPECT_TRUE(client->log.empty()) << client->log.front();
  }
}

// Answering a refused greeting changes nothing for a greeting that names an accepted method.
TEST(HandshakeTest, AcceptedGreetingUnchangedWhenAnsweringRefusedOnes) {
  // Neither name may be replaced by caching_sha2_password, because firstAuthResponse already
  // succeeds for the greeting's own method and the second attempt is skipped.
  for (std::string method : {"sha256_password", "client_ed25519"}) {
    SCOPED_TRACE(method);
    ScriptServer server;
    std::optional<LoginSeen> login;
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      c->greet(method);
      auto packet = c->read();
      ASSERT_TRUE(packet.has_value());
      login = testing::parseLoginSeen(*packet);
      // Only the login packet matters here, so the server ends the exchange with an error and the
      // ping is expected to fail.
      c->err(1045, "28000", "Access denied");
      c->seesEndOfStream();
    });
    auto client = openAnsweringClient(server, "pw");
    ASSERT_NE(client, nullptr);
    auto ok = client->pool->ping(Context::background());
    server.join();
    ASSERT_FALSE(ok);
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->method, method);
    EXPECT_EQ(login->authResponse, method == "client_ed25519" ? signEd25519("pw", testing::kNonce)
                                                              : std::string("\x01"));
  }
}

// A parsec account of MariaDB 11.8's: its password, the salt the server keeps and sends as
// 'P', factor 0 (1024 iterations), salt; and the public key it stores, derived from both.
constexpr std::string_view kParsecPassword = "secret";
// The length is spelled out because the bytes include NULs, at which a plain literal would end.
const std::string kParsecSalt(
    "P\0\x85\xf4\x05\xc2\x5e\x08\xcb\x00\x80\x42\x49\x50\xc6\x55\x45\xd5\x0b\x4c", 20);
// Belongs to exactly this password and salt. If either changes, the key has to be derived anew, or
// the signature check in expectParsecResponse fails.
const std::string kParsecPublicKey(
    "\x31\xd5\x65\xa4\x14\x14\x2f\xdb\x50\x8c\xd7\x8f\x7f\xb7\x63\x38"
    "\x29\x5e\x13\x8f\x66\x78\x48\x5e\xd6\x20\xb9\x2c\x4c\xd7\xe5\x89",
    32);
// Tests append the NUL to reach the 32 bytes parsec requires. For this method the NUL is part of
// the scramble: switchNonce leaves it in place, and it is signed with the rest.
const std::string kParsecScramble = "0123456789abcdef0123456789abcde";  // 31 bytes, then a NUL

// Reads parsec's response to `serverScramble`: a client scramble of 32 bytes and the signature
// of both scrambles, which must verify with the account's public key. Returns the client's.
std::string expectParsecResponse(ServerConn& c, std::string_view serverScramble) {
  auto response = c.read();
  // 96 bytes are the 32 of the client's scramble and the 64 of an Ed25519 signature. The function
  // returns a string, so ASSERT, which needs a void function, cannot be used; the failure is
  // recorded and an empty string returned.
  if (!response || response->size() != 96) {
    ADD_FAILURE() << "parsec response of " << (response ? response->size() : 0) << " bytes";
    return {};
  }
  std::string clientScramble = response->substr(0, 32);
  // The server's scramble comes first in the signed message, followed by the client's, 32 + 32 =
  // 64 bytes. The other order would not verify.
  std::string message = std::string(serverScramble) + clientScramble;
  // libsodium returns 0 for a valid signature and -1 otherwise.
  EXPECT_EQ(crypto_sign_verify_detached(
                reinterpret_cast<const unsigned char*>(response->data() + 32),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                reinterpret_cast<const unsigned char*>(kParsecPublicKey.data())),
            0);
  return clientScramble;
}

// The switch to parsec with `scramble`, the client's empty request for the salt, and `salt`.
void switchToParsec(ServerConn& c, std::string_view scramble, std::string_view salt) {
  c.authSwitch("parsec", scramble);
  // An empty packet is not the same as no packet: read() gives an empty string for the first and
  // no value when the client has gone, and only the former passes.
  EXPECT_EQ(c.read(), "") << "the salt is asked for with an empty packet";
  c.authMoreData(salt);
}

// Covers the different ways to the salt: by a switch, with and without the header byte before the
// salt, and straight from a greeting that names parsec. In that last form the empty response in
// the login packet is already the request for the salt, so the server sends it at once.
TEST(HandshakeTest, ParsecLogsInWhereAccepted) {
  const std::string scramble = kParsecScramble + '\0';
  struct Case {
    const char* name;
    std::string greetingMethod;
    std::string greetingNonce;
    // The method named in the login, which differs from the greeting's whenever the client falls
    // back to caching_sha2_password.
    std::string wantLoginMethod;
    std::function<void(ServerConn&)> salt;  // after the login packet, up to the salt
  };
  const auto switchThenSalt = [&](ServerConn& c) { switchToParsec(c, scramble, kParsecSalt); };
  // A 20-byte scramble in a parsec greeting does not pass checkParsecScramble, so the client logs
  // in as for a refused greeting and gets a usable scramble from the switch. The salt sent without
  // a header is recognized because its first byte, 'P', is neither the auth-more-data nor the EOF
  // header and a salt is awaited.
  const Case cases[] = {
      {"switch from a native greeting", "mysql_native_password", testing::kNonce,
       "caching_sha2_password", switchThenSalt},
      {"salt without the auth-more-data header", "mysql_native_password", testing::kNonce,
       "caching_sha2_password",
       [&](ServerConn& c) {
         c.authSwitch("parsec", scramble);
         EXPECT_EQ(c.read(), "");
         c.write(kParsecSalt);
       }},
      {"greeting names parsec", "parsec", scramble, "parsec",
       [&](ServerConn& c) { c.authMoreData(kParsecSalt); }},
      {"greeting names parsec with a 20-byte scramble", "parsec", testing::kNonce,
       "caching_sha2_password", switchThenSalt},
  };
  // Declared outside the loop to collect one entry per case. The scripts insert into it from the
  // server side, and each is joined before the next case starts.
  std::set<std::string> clientScrambles;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptServer server;
    std::optional<LoginSeen> login;
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      c->greet(tc.greetingMethod, testing::kServerCaps, 10, tc.greetingNonce);
      auto packet = c->read();
      ASSERT_TRUE(packet.has_value());
      login = testing::parseLoginSeen(*packet);
      ASSERT_TRUE(login.has_value());
      tc.salt(*c);
      // The 32-byte `scramble` is what must be signed in all cases, also where the greeting
      // brought testing::kNonce, because the switch replaces the nonce.
      clientScrambles.insert(expectParsecResponse(*c, scramble));
      c->ok();
      c->answerMaxAllowedPacket("1048576");
      EXPECT_EQ(c->readCommand(), std::string("\x0e"));
      c->ok();
      EXPECT_TRUE(c->seqOk);
      c->seesEndOfStream();
    });
    auto client = openAnsweringClient(server, std::string(kParsecPassword), true);
    ASSERT_NE(client, nullptr);
    auto ok = client->pool->ping(Context::background());
    EXPECT_TRUE(ok) << ok.error().message();
    (void)client->pool->close();
    server.join();
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->method, tc.wantLoginMethod);
    if (tc.wantLoginMethod == "parsec") {
      EXPECT_EQ(login->authResponse, "");
    }
    EXPECT_TRUE(client->log.empty()) << client->log.front();
  }
  // A set drops duplicates, so its size reaches the number of cases only if no client scramble was
  // repeated.
  EXPECT_EQ(clientScrambles.size(), std::size(cases)) << "a new client scramble for each login";
}

// Checks that parsec is refused where it is not accepted, and that an accepted parsec exchange
// stops at the first unfit packet. The message differs with the point of refusal, and the
// connection must end without another packet from the client.
TEST(HandshakeTest, ParsecRefusals) {
  const std::string native = "this user requires mysql native password authentication";
  const std::string unsupported = "this authentication plugin is not supported";
  const std::string scramble = kParsecScramble + '\0';
  struct Case {
    const char* name;
    bool accepted;
    std::string greetingMethod;
    // Left empty where the client must leave on the greeting alone, so that the script does not
    // wait for a login packet.
    std::function<void(ServerConn&)> exchange;  // after the login packet
    std::string wantError;
    std::vector<std::string> wantLog;
  };
  // The short scramble is reported as 21 bytes because switchNonce does not strip the NUL for
  // parsec. It is refused before the salt is asked for, so that script ends with the switch
  // request. Byte 83 in the salt case is the 'S' put in place of 'P'.
  const Case cases[] = {
      {"not accepted: switch to parsec",
       false,
       "caching_sha2_password",
       [&](ServerConn& c) { c.authSwitch("parsec", scramble); },
       unsupported,
       {}},
      {"not accepted: greeting names parsec",
       false,
       "parsec",
       nullptr,
       native,
       {"unknown auth plugin: parsec",
        "could not use requested auth plugin 'parsec': " + unsupported}},
      {"wrong password",
       true,
       "mysql_native_password",
       [&](ServerConn& c) {
         switchToParsec(c, scramble, kParsecSalt);
         // The client cannot notice that the password is wrong: its signature is well formed, and
         // only the server's error ends the login.
         expectParsecResponse(c, scramble);
         c.err(1045, "28000", "Access denied for user 'u'@'localhost' (using password: YES)");
       },
       "Error 1045 (28000): Access denied for user 'u'@'localhost' (using password: YES)",
       {}},
      {"scramble of 20 bytes",
       true,
       "mysql_native_password",
       [&](ServerConn& c) { c.authSwitch("parsec", testing::kNonce + '\0'); },
       "malformed packet: parsec scramble of 21 bytes, not 32",
       {}},
      {"too many iterations",
       true,
       "mysql_native_password",
       [&](ServerConn& c) {
         std::string salt = kParsecSalt;
         // The second salt byte is a power of two applied to 1024 iterations: 2^10 * 2^11 = 2^21,
         // one doubling beyond the 2^20 the client accepts.
         salt[1] = 11;
         switchToParsec(c, scramble, salt);
       },
       "parsec: the server asks for 2^21 iterations, more than the 2^20 taken",
       {}},
      {"another kind of salt",
       true,
       "mysql_native_password",
       [&](ServerConn& c) { switchToParsec(c, scramble, "S" + kParsecSalt.substr(1)); },
       "parsec: the server's key derivation (byte 83) is not PBKDF2 ('P')",
       {}},
      {"a second salt",
       true,
       "mysql_native_password",
       [&](ServerConn& c) {
         switchToParsec(c, scramble, kParsecSalt);
         expectParsecResponse(c, scramble);
         // The wait for a salt ends with the first one, so a repeated salt matches no expected
         // data and is refused instead of being signed again.
         c.authMoreData(kParsecSalt);
       },
       "malformed packet: unexpected parsec data",
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptServer server;
    bool clientLeft = false;
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      c->greet(tc.greetingMethod, testing::kServerCaps, 10, scramble);
      if (tc.exchange) {
        ASSERT_TRUE(c->read().has_value());
        tc.exchange(*c);
      }
      clientLeft = c->seesEndOfStream();
    });
    // The client from openClient has neither parsec nor the answer to refused greetings enabled,
    // which is why a parsec greeting ends in the native-password message there.
    auto client = tc.accepted ? openAnsweringClient(server, std::string(kParsecPassword), true)
                              : openClient(server, "u", std::string(kParsecPassword));
    ASSERT_NE(client, nullptr);
    auto ok = client->pool->ping(Context::background());
    server.join();
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), tc.wantError);
    EXPECT_TRUE(clientLeft) << "nothing more is sent";
    ASSERT_EQ(client->log.size(), tc.wantLog.size());
    for (size_t i = 0; i < tc.wantLog.size(); ++i) {
      ASSERT_TRUE(hasLogStamp(client->log[i])) << client->log[i];
      EXPECT_EQ(client->log[i].substr(kLogStamp.size()), tc.wantLog[i] + "\n");
    }
  }
}

// Each script plays the server up to the point where the connect sequence must fail. Error packets
// from the server keep their number and text and have the kind kServer; a stream the client cannot
// follow or a value it cannot use is kGeneric, and a lost connection is kInvalidConnection.
TEST(HandshakeTest, FailedConnects) {
  struct Case {
    const char* name;
    std::function<void(ServerConn&)> script;
    std::string wantError;
    ErrorKind wantKind;
  };
  const Case cases[] = {
      {"protocol version below 10",
       [](ServerConn& c) { c.greet("caching_sha2_password", testing::kServerCaps, 9); },
       "unsupported protocol version 9", ErrorKind::kGeneric},
      {"no 4.1 protocol",
       [](ServerConn& c) {
         c.greet("caching_sha2_password", testing::kServerCaps & ~kClientProtocol41);
       },
       "server does not support the 4.1 protocol", ErrorKind::kGeneric},
      {"greeting is an error", [](ServerConn& c) { c.err(1040, "", "Too many connections"); },
       "Error 1040: Too many connections", ErrorKind::kServer},
      {"greeting cut short",
       [](ServerConn& c) {
         // The literal is split because a hex escape takes in all hex digits that follow: in one
         // piece, "\x0a8" would be read as a single escape. The result is four bytes, the protocol
         // version 10 and "8.0", cut off before the version text's NUL.
         c.write(
             std::string("\x0a"
                         "8.0",
                         4));
       },
       "malformed packet: greeting too short", ErrorKind::kGeneric},
      {"unknown database",
       [](ServerConn& c) {
         c.greet();
         c.read();
         c.err(1049, "42000", "Unknown database 'mirn'");
       },
       "Error 1049 (42000): Unknown database 'mirn'", ErrorKind::kServer},
      {"unexpected packet during login",
       [](ServerConn& c) {
         c.greet();
         c.read();
         // 0x07 is none of the OK, error, auth-more-data and EOF headers, the ones authenticate
         // knows while no salt is awaited.
         c.write("\x07garbage");
       },
       "malformed packet: unexpected packet during login", ErrorKind::kGeneric},
      {"max_allowed_packet not a number",
       [](ServerConn& c) {
         c.greet();
         c.read();
         c.ok();
         // The number is read up to the 'M', and the leftover character makes the value not whole;
         // a unit suffix is not interpreted.
         c.answerMaxAllowedPacket("16M");
       },
       "max_allowed_packet: '16M' is not a whole number", ErrorKind::kGeneric},
      {"max_allowed_packet NULL",
       [](ServerConn& c) {
         c.greet();
         c.read();
         c.ok();
         // A NULL arrives as a row whose first column has no value, which is reported apart from
         // an empty text.
         c.answerMaxAllowedPacket(std::nullopt);
       },
       "max_allowed_packet: the server sent no value", ErrorKind::kGeneric},
      {"connection closed during login",
       [](ServerConn& c) {
         c.greet();
         c.read();
         c.close();
       },
       "invalid connection", ErrorKind::kInvalidConnection},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptServer server;
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      tc.script(*c);
      c->seesEndOfStream();
    });
    auto client = openClient(server, "u", "pw");
    auto ok = client->pool->ping(Context::background());
    server.join();
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), tc.wantError);
    EXPECT_EQ(ok.error().kind(), tc.wantKind);
    // Even the kInvalidConnection case must not lead the pool to connect a second time.
    EXPECT_EQ(server.accepted, 1) << "a failed connect is not repeated";
    // A connection that failed during the handshake must not stay counted as open.
    EXPECT_EQ(client->pool->stats().open, 0);
  }
}

// The accepted limit cannot be read from outside, so it is probed: the ping shows that the connect
// succeeded, and a prepare of a known size shows on which side of the limit it falls. "1024" gives
// a limit of 1023 and the request is sent; "+1023" gives 1022 and the client refuses it by itself.
TEST(HandshakeTest, MaxAllowedPacketValues) {
  struct Case {
    std::string value;
    // Messages quote the server's text as it came, including a plus sign that was skipped for
    // parsing. Wholeness is judged before range, so a run of nines with an 'x' behind it is not a
    // whole number rather than out of range.
    std::string wantError;  // empty: accepted
    bool queryOf1023Sent = false;
  };
  // Accepted values are told apart by a request of 1023 bytes, which needs a value above 1023.
  const Case cases[] = {
      {"1024", "", true},
      {"+1024", "", true},
      {"+1023", ""},
      {"0001023", ""},
      {"2", ""},  // room for COM_PING and nothing more
      {"9223372036854775807", "", true},
      {"0", "max_allowed_packet: '0' is below 1"},
      {"-0", "max_allowed_packet: '-0' is below 1"},
      {"-1", "max_allowed_packet: '-1' is below 1"},
      {"-9223372036854775808", "max_allowed_packet: '-9223372036854775808' is below 1"},
      {"9223372036854775808", "max_allowed_packet: '9223372036854775808' is out of range"},
      {"18446744073709551615", "max_allowed_packet: '18446744073709551615' is out of range"},
      {"-9223372036854775809", "max_allowed_packet: '-9223372036854775809' is out of range"},
      {"+18446744073709551616", "max_allowed_packet: '+18446744073709551616' is out of range"},
      {"", "max_allowed_packet: '' is not a whole number"},
      {"+", "max_allowed_packet: '+' is not a whole number"},
      {"-", "max_allowed_packet: '-' is not a whole number"},
      {"+-1", "max_allowed_packet: '+-1' is not a whole number"},
      {"++1", "max_allowed_packet: '++1' is not a whole number"},
      {" 1024", "max_allowed_packet: ' 1024' is not a whole number"},
      {"1024 ", "max_allowed_packet: '1024 ' is not a whole number"},
      {"1.5", "max_allowed_packet: '1.5' is not a whole number"},
      {"0x400", "max_allowed_packet: '0x400' is not a whole number"},
      {"99999999999999999999x",
       "max_allowed_packet: '99999999999999999999x' is not a whole number"},
  };
  // The command byte COM_STMT_PREPARE in front makes the payload 1 + 1022 = 1023 bytes.
  const std::string query(1022, 'q');
  for (const Case& tc : cases) {
    SCOPED_TRACE("'" + tc.value + "'");
    bool clientLeftSilently = false;
    ScriptServer server;
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      c->login(tc.value);
      if (tc.wantError.empty()) {
        EXPECT_EQ(c->readCommand(), std::string("\x0e"));
        c->ok();
        auto next = c->readCommand();
        // A request over the limit is refused before anything is written, so in those cases the
        // server's next command is already the COM_QUIT checked below.
        if (tc.queryOf1023Sent) {
          EXPECT_EQ(next, "\x16" + query);
          // A server error to a prepare leaves the connection usable, so COM_QUIT still arrives
          // after it.
          c->err(1064, "42000", "syntax");
          next = c->readCommand();
        }
        EXPECT_EQ(next, std::string("\x01"));
      }
      clientLeftSilently = c->seesEndOfStream();
    });
    auto client = openClient(server);
    auto ok = client->pool->ping(Context::background());
    if (tc.wantError.empty()) {
      ASSERT_TRUE(ok) << ok.error().message();
      auto stmt = client->pool->prepare(Context::background(), query);
      // The prepare fails in all cases, either with the scripted syntax error or with the client's
      // own size check; the start of the message tells which one it was.
      ASSERT_FALSE(stmt);
      EXPECT_EQ(stmt.error().message().starts_with("packet for query is too large"),
                !tc.queryOf1023Sent)
          << stmt.error().message();
      (void)client->pool->close();
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().message(), tc.wantError);
      EXPECT_EQ(client->pool->stats().open, 0);
    }
    // For accepted values the pool has been closed by now, which sends the COM_QUIT the script
    // waits for; joining before that would block.
    server.join();
    EXPECT_TRUE(clientLeftSilently) << "nothing is sent after a refused value";
  }
}

// Pool::open must succeed although there is no server, as connecting is left to the first
// operation. The ping then reports the system's error together with the network and the address it
// tried.
TEST(HandshakeTest, NothingListening) {
  // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/mysql-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // The directory is fresh and nothing creates this file, so the connect fails with ENOENT, whose
  // text the expected message ends with.
  std::string path = std::string(dir) + "/no.sock";
  auto pool = Pool::open({"u", "pw", "unix", path, "mirn"});
  ASSERT_TRUE(pool.has_value());
  auto ok = (*pool)->ping(Context::background());
  ::rmdir(dir);
  // Checked after the directory has been removed, because a failing ASSERT leaves the test at
  // once.
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "dial unix " + path + ": No such file or directory");
  EXPECT_TRUE(ok.error().is(ErrorKind::kSystem));
}

}  // namespace
}  // namespace mysql
