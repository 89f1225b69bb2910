// SPDX-License-Identifier: Apache-2.0
// The pool and its statements as the scripted server sees them: what prepare, execute and close
// send, long data and 16 MiB framing, server errors, refused local files, broken connections and
// their repetition and its end, ended contexts, the idle limit and hostile answers.
#include "mysql/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "mysql/test_server.h"
#include "mysql/text.h"

namespace mysql {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::openClient;
using testing::ScriptServer;
using testing::ServerConn;

// The query has one placeholder, which is what executePacket() assumes: its null bitmap and its
// parameter type cover a single string parameter. At 57 bytes it still fits, with its command
// byte, under the smallest packet limit used with it here, the 99 bytes that a max_allowed_packet
// of "100" leaves.
constexpr std::string_view kQuery = "DELETE FROM yarn_applicationstate WHERE applicationid = ?";

// Statement ids travel as four bytes with the lowest first, so le32(5) is the bytes 05 00 00 00.
// The command packets for execution, long data and statement close all carry the id in this form
// right after their code byte.
std::string le32(uint32_t v) {
  Writer w;
  w.fixed(v, 4);
  return w.take();
}

// A command payload: its code byte, then the body. Built by appending rather than with
// "literal" + std::string, for which GCC 12 at -O3 reports a false -Wrestrict overlap in the
// inlined insert.
std::string command(char code, std::string_view body) {
  std::string p(1, code);
  p += body;
  return p;
}

// COM_STMT_EXECUTE as the server expects it, written out by hand.
std::string executePacket(uint32_t id, std::optional<std::string_view> value) {
  // After the code byte and the id come nine fixed bytes: a cursor flag byte of 0, an iteration
  // count of 1 in four bytes, an empty null bitmap, the flag that types follow, and the type fe 00
  // (MYSQL_TYPE_STRING). The explicit length 9 is needed because the literal contains NUL bytes
  // and would otherwise end at its first byte. The fixed part is thus 1 + 4 + 9 = 14 bytes.
  std::string p =
      command('\x17', le32(id)) + std::string("\x00\x01\x00\x00\x00\x00\x01\xfe\x00", 9);
  // Without a value the packet ends after the parameter type, which is how an execution looks when
  // its value went ahead as long data. With one, a length prefix and the bytes follow: "app_1"
  // adds 05 and five characters, making 20 bytes.
  if (value) {
    Writer w;
    w.lenencString(*value);
    p += w.take();
  }
  return p;
}

// The protocol gives COM_STMT_CLOSE no answer, so a script that reads this packet must go straight
// on to the next command. Sending an OK here would be taken as the answer to something later.
std::string closePacket(uint32_t id) { return command('\x19', le32(id)); }

// Logs in, answers the ping and the preparation of kQuery as statement `id`.
void loginAndPrepare(ServerConn& c, uint32_t id, std::string_view maxAllowed = "4194304") {
  // These steps mirror pingAndPrepare() in order, and the two must be changed together: a script
  // that expects a command the client does not send waits for it. The ping and the preparation
  // share one connection because the pool puts it back as idle in between.
  c.login(maxAllowed);
  EXPECT_EQ(c.readCommand(), std::string("\x0e"));
  c.ok();
  EXPECT_EQ(c.readCommand(), command('\x16', kQuery));
  c.prepareOk(id);
}

// A client that has pinged and prepared kQuery.
struct Prepared {
  // The statement holds a plain pointer to the pool that the client owns, so it may be used only
  // while the client lives. Members are destroyed in reverse order, which makes the statement go
  // first.
  std::unique_ptr<Client> client;
  std::unique_ptr<Stmt> stmt;
};

// The pool keeps a reference to the clock, so a clock passed in must outlive the returned value.
// The contexts have no deadline here, and when the preparation fails the test is marked failed and
// stmt stays null.
Prepared pingAndPrepare(const ScriptServer& server, const Clock& clock = Clock::system()) {
  Prepared p;
  p.client = openClient(server, "u", "pw", clock);
  auto ctx = Context::background();
  auto ok = p.client->pool->ping(ctx);
  EXPECT_TRUE(ok) << ok.error().message();
  auto stmt = p.client->pool->prepare(ctx, std::string(kQuery));
  EXPECT_TRUE(stmt.has_value()) << stmt.error().message();
  if (stmt) p.stmt = std::move(*stmt);
  return p;
}

// Bounds the tests' own waits, so that a client that wrongly reconnects fails instead of hanging.
Context testContext() { return Context::withTimeout(10s); }

// Follows one statement through its whole life on a single connection. The pool remembers the
// server's id under the statement's key on that connection, so both executions use id 5 after one
// preparation.
TEST(PoolTest, PrepareExecuteClose) {
  ScriptServer server;
  // Quotes, a backslash and an SQL fragment must arrive byte for byte: the value travels as a
  // binary parameter, apart from the query text, so nothing in it is escaped or interpreted.
  const std::string tricky = "app_1' OR '1'='1 \\ \"";
  server.run([&](ScriptServer& s) {
    auto c = s.accept();
    // A fatal assertion inside the script returns from the lambda only, not from the test, whose
    // body goes on with its own checks.
    ASSERT_NE(c, nullptr);
    loginAndPrepare(*c, 5);
    EXPECT_EQ(c->readCommand(), executePacket(5, "app_1"));
    c->ok();
    EXPECT_EQ(c->readCommand(), executePacket(5, tricky)) << "no second preparation";
    c->ok();
    EXPECT_EQ(c->readCommand(), closePacket(5));
    EXPECT_EQ(c->readCommand(), std::string("\x01")) << "nothing from the second close";
    EXPECT_TRUE(c->seesEndOfStream());
    EXPECT_TRUE(c->seqOk);
  });
  auto p = pingAndPrepare(server);
  ASSERT_NE(p.stmt, nullptr);
  auto ctx = testContext();
  EXPECT_TRUE(p.stmt->exec(ctx, "app_1"));
  EXPECT_TRUE(p.stmt->exec(ctx, tricky));
  EXPECT_TRUE(p.stmt->close());
  EXPECT_TRUE(p.stmt->close());
  // The statement refuses by itself before it asks the pool for a connection, so this attempt puts
  // nothing on the wire for the script to read.
  EXPECT_EQ(p.stmt->exec(ctx, "x").error().message(), "statement is closed");
  EXPECT_EQ(p.client->pool->stats().opened, 1);
  EXPECT_TRUE(p.client->pool->close());
  // The script uses this test's locals by reference and records its own expectations, so it has to
  // finish before they go out of scope.
  server.join();
  // acquire() looks at the closed flag before it looks at the context or at idle connections, so a
  // closed pool gives this error and opens nothing new.
  EXPECT_EQ(p.client->pool->ping(ctx).error().message(), "connection pool is closed");
}

// Closing the pool quits its idle connection while the statement is still open in the caller's
// hands. The connection must close the statement on the server before it sends COM_QUIT.
TEST(PoolTest, PoolCloseClosesStatementsStillPrepared) {
  ScriptServer server;
  server.run([&](ScriptServer& s) {
    auto c = s.accept();
    ASSERT_NE(c, nullptr);
    loginAndPrepare(*c, 9);
    EXPECT_EQ(c->readCommand(), closePacket(9));
    EXPECT_EQ(c->readCommand(), std::string("\x01"));
    EXPECT_TRUE(c->seesEndOfStream());
  });
  auto p = pingAndPrepare(server);
  EXPECT_TRUE(p.client->pool->close());
  server.join();
  // The handle was not closed before, so this call does reach the pool, which returns at once
  // because it is closed. Closing in this order is therefore allowed and sends nothing, as long as
  // the pool object still exists.
  EXPECT_TRUE(p.stmt->close());
  EXPECT_EQ(p.client->pool->stats().open, 0);
}

// An error packet is a complete answer, so the connection stays in step with the server and goes
// back to the idle list. The next execution must find the same connection and the same statement
// id there.
TEST(PoolTest, ServerErrorsKeepTheConnection) {
  struct Case {
    uint16_t code;
    // May be empty, in which case the message leaves out the parenthesised state: 1205 with no
    // state reads "Error 1205: ..." where 1290 with HY000 reads "Error 1290 (HY000): ...".
    std::string state;
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {1146, "42S02", "Table 'mirn.t' doesn't exist",
       "Error 1146 (42S02): Table 'mirn.t' doesn't exist"},
      {1205, "", "Lock wait timeout exceeded", "Error 1205: Lock wait timeout exceeded"},
      {1290, "HY000", "read only", "Error 1290 (HY000): read only"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    ScriptServer server;
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      loginAndPrepare(*c, 1);
      c->readCommand();
      c->err(tc.code, tc.state, tc.message);
      EXPECT_EQ(c->readCommand(), executePacket(1, "again"));
      c->ok();
      c->readCommand();  // COM_STMT_CLOSE
      c->readCommand();  // COM_QUIT
    });
    auto p = pingAndPrepare(server);
    auto failed = p.stmt->exec(testContext(), "app");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), tc.want);
    // This kind is what keeps the pool from repeating the command: mayRepeat() accepts only
    // kBadConnection, since a server that answered may already have acted.
    EXPECT_EQ(failed.error().kind(), ErrorKind::kServer);
    EXPECT_TRUE(p.stmt->exec(testContext(), "again"));
    EXPECT_EQ(p.client->pool->stats().opened, 1);
    (void)p.stmt->close();
    (void)p.client->pool->close();
    server.join();
  }
}

// When the server refuses the preparation, no id is stored on the connection and no statement
// handle is made. Closing the pool therefore sends COM_QUIT alone, with no statement to close
// first.
TEST(PoolTest, PreparationErrorFromServer) {
  ScriptServer server;
  server.run([&](ScriptServer& s) {
    auto c = s.accept();
    ASSERT_NE(c, nullptr);
    c->login();
    c->readCommand();
    c->err(1142, "42000", "DELETE command denied");
    c->readCommand();  // COM_QUIT
  });
  auto client = openClient(server);
  auto stmt = client->pool->prepare(testContext(), std::string(kQuery));
  ASSERT_FALSE(stmt);
  EXPECT_EQ(stmt.error().message(), "Error 1142 (42000): DELETE command denied");
  (void)client->pool->close();
  server.join();
}

// A server can answer any query with 0xfb and a file name, asking the client to upload that file.
// The client must send no content, yet complete the exchange so that the connection remains usable
// for the next execution.
TEST(PoolTest, LocalFileRequestsAreRefused) {
  ScriptServer server;
  server.run([&](ScriptServer& s) {
    auto c = s.accept();
    ASSERT_NE(c, nullptr);
    loginAndPrepare(*c, 1);
    c->readCommand();
    c->write("\xfb/etc/passwd");
    // The empty packet continues the running exchange, so its sequence number follows that of the
    // request instead of restarting at 0: execute is 0, the request 1, the empty packet 2 and the
    // final OK 3.
    EXPECT_EQ(c->read(), std::string()) << "an empty packet ends the file at once";
    EXPECT_TRUE(c->seqOk);
    // The client has to read this OK although it will report a failure. Left unread, it would be
    // taken as the answer to the next execution.
    c->ok();
    EXPECT_EQ(c->readCommand(), executePacket(1, "next"));
    c->ok();
    c->readCommand();
    c->readCommand();
  });
  auto p = pingAndPrepare(server);
  auto refused = p.stmt->exec(testContext(), "app");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused the server's request for local file '/etc/passwd'");
  EXPECT_TRUE(p.stmt->exec(testContext(), "next"));
  (void)p.stmt->close();
  (void)p.client->pool->close();
  server.join();
}

// The limit counts the command byte: a query of 1022 bytes makes a packet of 1023, which goes out,
// and one of 1023 makes 1024, which is refused before anything is written. The preparation fails
// either way, once by the server's answer and once locally.
TEST(PoolTest, RequestsLargerThanMaxAllowedPacketStayUnsent) {
  struct Case {
    size_t queryLength;
    bool sent;
  };
  // max_allowed_packet 1024: the client sends at most 1023 bytes, the command byte included.
  const Case cases[] = {{1022, true}, {1023, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.queryLength);
    const std::string query(tc.queryLength, 'q');
    ScriptServer server;
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      c->login("1024");
      auto next = c->readCommand();
      if (tc.sent) {
        EXPECT_EQ(next, command('\x16', query));
        c->err(1064, "42000", "syntax");
        next = c->readCommand();
      }
      // In the refused case this is the first command after the login, which proves that not even
      // part of the query was sent. In the other case it is the command after the syntax error.
      EXPECT_EQ(next, std::string("\x0e"));
      c->ok();
      c->readCommand();
    });
    auto client = openClient(server);
    auto stmt = client->pool->prepare(testContext(), query);
    ASSERT_FALSE(stmt);
    EXPECT_EQ(stmt.error().message(),
              tc.sent ? "Error 1064 (42000): syntax"
                      : "packet for query is too large: 1024 bytes, max_allowed_packet allows "
                        "1023 bytes");
    // The script accepts one connection only, so this ping succeeds only if the failed preparation
    // left that connection usable.
    EXPECT_TRUE(client->pool->ping(testContext()));
    (void)client->pool->close();
    server.join();
  }
}

// Checks both the point where a value moves out of the execute packet and the size of its pieces.
// With "1025" the largest packet is 1024 bytes, so values from 512 bytes up are sent ahead. Each
// piece spends 7 bytes on its header, leaving 1017 for data: 2500 bytes become 1017, 1017 and 466.
TEST(PoolTest, LongValuesGoAheadAsLongData) {
  struct Case {
    std::string maxAllowed;
    size_t valueSize;
    size_t wantPieces;  // 0: the value travels inside the execute packet
  };
  const Case cases[] = {
      {"100", 63, 0},                       // below the floor of 64 bytes
      {"100", 64, 1},                       // pieces of 99 - 7 bytes
      {"1025", 511, 0},                     // below half the largest packet
      {"1025", 512, 1}, {"1025", 2500, 3},  // pieces of 1017 bytes
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.maxAllowed + " " + std::to_string(tc.valueSize));
    std::string value(tc.valueSize, 'v');
    // A changing pattern makes pieces that are swapped, repeated or cut wrongly show up in the
    // comparison. As 1017 is not a multiple of 26, consecutive pieces also begin with different
    // letters: 'a', 'd' and 'g' for the 2500-byte value.
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
    size_t pieces = 0;
    std::string gathered;
    std::optional<std::string> execute;
    ScriptServer server;
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      loginAndPrepare(*c, 3, tc.maxAllowed);
      // COM_STMT_SEND_LONG_DATA (0x18) gets no answer in the protocol, so the script only collects
      // the pieces until a different command arrives. That command has to be the execution, and it
      // alone is answered.
      for (;;) {
        auto cmd = c->readCommand();
        ASSERT_TRUE(cmd.has_value());
        if ((*cmd)[0] != 0x18) {
          execute = cmd;
          break;
        }
        ++pieces;
        // A piece starts with the statement id in four bytes and the parameter's index in two. The
        // index is zero because there is a single parameter, and the data begins at offset 7,
        // after the code byte.
        EXPECT_EQ(cmd->substr(1, 6), le32(3) + std::string(2, '\0'));
        gathered += cmd->substr(7);
      }
      c->ok();
      c->readCommand();
      c->readCommand();
    });
    auto p = pingAndPrepare(server);
    EXPECT_TRUE(p.stmt->exec(testContext(), value));
    (void)p.stmt->close();
    (void)p.client->pool->close();
    server.join();
    EXPECT_EQ(pieces, tc.wantPieces);
    if (tc.wantPieces > 0) {
      EXPECT_EQ(gathered, value);
      EXPECT_EQ(execute, executePacket(3, std::nullopt));
    } else {
      EXPECT_EQ(execute, executePacket(3, value));
    }
  }
}

// A frame's length field has three bytes, so a payload of 0xFFFFFF bytes or more goes out in
// several frames, and a frame shorter than that marks the end. A payload that fills a frame
// exactly needs an empty one after it, or the server would wait for more.
TEST(PoolTest, PacketsOf16MiBAreSplit) {
  struct Case {
    const char* name;
    // The length prefix grows with the value: 4 bytes below 16 MiB, 9 from there on. So kFull - 14
    // - 4 bytes give a payload of exactly kFull, while 20 MiB gives 20971520 + 14 + 9 = 20971543
    // bytes, leaving 4194328 for the second frame.
    size_t valueSize;
    std::vector<size_t> wantFrames;
  };
  constexpr size_t kFull = 0xFFFFFF;
  constexpr size_t kFixedPart = 14;  // command byte to parameter type
  const Case cases[] = {
      {"exactly one full frame", kFull - kFixedPart - 4, {kFull, 0}},
      {"more than one frame", 20 << 20, {kFull, (20 << 20) + kFixedPart + 9 - kFull}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string value(tc.valueSize, 'x');
    std::vector<size_t> frames;
    std::vector<int> seqs;
    std::string payload;
    ScriptServer server;
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      // The limit must be this large for the values to stay inside the execute packet. Half of 64
      // MiB is about 32 MiB, so even the 20 MiB value is below the point where it would go ahead
      // as long data.
      c->login("67108864");
      c->readCommand();
      c->ok();
      c->readCommand();
      // One parameter definition longer than a frame, so the client has to join frames too.
      c->write(std::string("\x00\x03\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12));
      c->write(std::string(kFull + 100, 'd'));
      c->eof();
      for (;;) {
        auto f = c->readFrame();
        ASSERT_TRUE(f.has_value());
        frames.push_back(f->length);
        seqs.push_back(f->seq);
        payload += f->payload;
        // Anything shorter than a full frame ends the payload, the empty frame included, so the
        // exact case reads two frames and not one.
        if (f->length < kFull) break;
      }
      // The answer continues the numbering of the request's frames: after frames 0 and 1 the OK
      // has to carry 2, or the client would reject it as out of sequence.
      c->setSeq(static_cast<uint8_t>(seqs.back() + 1));
      c->ok();
      c->readCommand();
      c->readCommand();
    });
    auto p = pingAndPrepare(server);
    ASSERT_NE(p.stmt, nullptr);
    auto ok = p.stmt->exec(testContext(), value);
    EXPECT_TRUE(ok) << ok.error().message();
    (void)p.stmt->close();
    (void)p.client->pool->close();
    server.join();
    EXPECT_EQ(frames, tc.wantFrames);
    EXPECT_EQ(seqs, (std::vector<int>{0, 1}));
    // Compared as a plain condition because EXPECT_EQ would print both payloads, each of about 16
    // MiB or more, when they differ.
    EXPECT_TRUE(payload == executePacket(3, value));
  }
}

// Four full frames hold 67108860 bytes, so a fifth of 4 bytes reaches exactly 64 MiB and is
// accepted, and one of 5 bytes makes the 67108865 named in the error.
TEST(PoolTest, AnswersAreLimitedTo64MiB) {
  constexpr size_t kFull = 0xFFFFFF;
  constexpr size_t kLimit = size_t{64} << 20;
  // Builds a frame header by hand, three bytes of length and one of sequence number, so that a
  // length can be announced without sending the body that belongs to it.
  auto header = [](size_t length, uint8_t seq) {
    Writer w;
    w.fixed(length, 3);
    w.u8(seq);
    return w.take();
  };
  struct Case {
    const char* name;
    size_t lastFrame;  // the frame after four full ones, which makes the definition 64 MiB or more
    std::string wantError;  // empty: accepted
  };
  const Case cases[] = {
      {"exactly 64 MiB", kLimit - 4 * kFull, ""},
      {"one byte more", kLimit - 4 * kFull + 1,
       "packet from server is too large: at least 67108865 bytes, limit 64 MiB"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    bool clientLeft = false;
    ScriptServer server;
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      c->login();
      c->readCommand();
      c->write(std::string("\x00\x03\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12));
      // One parameter definition over five frames; a refused one gets the last header only, so
      // the client must judge it before waiting for a body that never comes.
      const std::string body(kFull, 'd');
      // The numbering starts at 2 because the answer to the preparation went out as packet 1. The
      // four full frames take 2 to 5 and the last one takes 6.
      for (uint8_t seq = 2; seq < 6; ++seq) c->writeRaw(header(kFull, seq) + body);
      c->writeRaw(header(tc.lastFrame, 6));
      if (tc.wantError.empty()) {
        c->writeRaw(std::string(tc.lastFrame, 'd'));
        // The frames above were written raw with their own numbers, so the script's counter is set
        // to the number that follows the last of them before it writes the EOF.
        c->setSeq(7);
        c->eof();
        c->readCommand();  // COM_STMT_CLOSE
        c->readCommand();  // COM_QUIT
      }
      clientLeft = c->seesEndOfStream();
    });
    auto client = openClient(server);
    // No deadline: 64 MiB can take long on a slow machine, and the server's waits bound the test.
    auto stmt = client->pool->prepare(Context::background(), std::string(kQuery));
    if (tc.wantError.empty()) {
      EXPECT_TRUE(stmt.has_value()) << stmt.error().message();
      if (stmt) (void)(*stmt)->close();
      (void)client->pool->close();
    } else {
      ASSERT_FALSE(stmt.has_value());
      EXPECT_EQ(stmt.error().message(), tc.wantError);
      EXPECT_EQ(client->pool->stats().open, 0) << "the rest of the stream cannot be followed";
    }
    server.join();
    EXPECT_TRUE(clientLeft);
  }
}

// The server has read the execution when it closes, so the client cannot know whether the rows
// were deleted. The pool must report the failure and leave any repetition to the caller.
TEST(PoolTest, BrokenWhileAwaitingIsNotRepeated) {
  ScriptServer server;
  server.run([&](ScriptServer& s) {
    auto c = s.accept();
    ASSERT_NE(c, nullptr);
    loginAndPrepare(*c, 1);
    EXPECT_EQ(c->readCommand(), executePacket(1, "app"));
    c->close();
  });
  auto p = pingAndPrepare(server);
  auto failed = p.stmt->exec(testContext(), "app");
  server.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid connection");
  // The difference between this kind and kBadConnection decides repetition: this one means that an
  // answer was awaited, so mayRepeat() says no and one connection is all that was ever opened.
  EXPECT_EQ(failed.error().kind(), ErrorKind::kInvalidConnection);
  EXPECT_EQ(p.client->pool->stats().opened, 1);
  EXPECT_EQ(p.client->pool->stats().open, 0);
  ASSERT_EQ(p.client->log.size(), 1u);
  EXPECT_NE(p.client->log[0].find("connection broken while awaiting the server: EOF"),
            std::string::npos);
}

TEST(PoolTest, CallersCheckOfTheServerStatus) {
  // The caller's check sees the status flags of each answer that carries them: the login's OK,
  // the max_allowed_packet query's last EOF, the ping's OK and the execution's OK. Here it
  // refuses any status but 2 (autocommit on, no transaction open).
  enum class At { kLogin, kQuery, kPing, kExec, kNowhere };
  // Holds the status sent with each of the four answers in the order they are sent. The row
  // refused at the ping uses 2, 2, 3, 2: the check sees 2, 2 and 3, and the last value is not sent
  // at all.
  struct Case {
    const char* name;
    bool check;
    uint16_t login, query, ping, exec;
    At refusedAt;
  };
  const Case cases[] = {
      {"refused at the login", true, 0, 2, 2, 2, At::kLogin},
      {"refused after the query that follows the login", true, 2, 0, 2, 2, At::kQuery},
      {"refused at the ping", true, 2, 2, 3, 2, At::kPing},
      {"refused after an execution", true, 2, 2, 2, 1, At::kExec},
      {"accepted throughout", true, 2, 2, 2, 2, At::kNowhere},
      {"no check", false, 0, 0, 0, 1, At::kNowhere},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptServer server;
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      // Once refused, the client quits at once, so that the server rolls the session back, and
      // repeats nothing on another connection.
      auto expectQuit = [&] {
        EXPECT_EQ(c->readCommand(), std::string("\x01"));
        EXPECT_TRUE(c->seesEndOfStream());
        EXPECT_EQ(s.accept(200), nullptr) << "repeated on a new connection";
      };
      // The login is spelled out here because each row chooses the statuses of the login's OK and
      // of the query's end. After the client's response, the 0x03 in the extra authentication data
      // tells it that caching_sha2_password's fast path succeeded, and the OK follows.
      c->greet();
      c->read();
      c->authMoreData("\x03");
      c->ok(tc.login);
      // The script ends at the refused step. Reading further commands would only wait for a client
      // that has already quit.
      if (tc.refusedAt == At::kLogin) return expectQuit();
      c->readCommand();
      c->oneValue("4194304", tc.query);
      if (tc.refusedAt == At::kQuery) return expectQuit();
      EXPECT_EQ(c->readCommand(), std::string("\x0e"));
      c->ok(tc.ping);
      if (tc.refusedAt == At::kPing) return expectQuit();
      EXPECT_EQ(c->readCommand(), command('\x16', kQuery));
      c->prepareOk(1);
      EXPECT_EQ(c->readCommand(), executePacket(1, "app"));
      c->ok(tc.exec);
      if (tc.refusedAt == At::kExec) return expectQuit();
      EXPECT_EQ(c->readCommand(), closePacket(1));
      EXPECT_EQ(c->readCommand(), std::string("\x01"));
    });
    std::vector<uint16_t> seen;
    // The check added below captures the vector by reference, and the pool keeps a copy of the
    // configuration, so the vector is declared first and outlives the pool.
    Config cfg{"u", "pw", server.net(), server.addr(), testing::kDatabase};
    if (tc.check) {
      cfg.checkStatus = [&seen](uint16_t status) -> Status {
        seen.push_back(status);
        if (status != 2) return fail(concat("refused status ", status));
        return {};
      };
    }
    auto pool = Pool::open(cfg);
    ASSERT_TRUE(pool.has_value());
    auto ctx = testContext();
    Status result = (*pool)->ping(ctx);
    // A refusal at the login, the query or the ping already shows up in the ping's result, because
    // the first ping is what makes the connection. The statement is reached only in the remaining
    // rows.
    if (result) {
      auto stmt = (*pool)->prepare(ctx, std::string(kQuery));
      ASSERT_TRUE(stmt.has_value()) << stmt.error().message();
      result = (*stmt)->exec(ctx, "app");
      (void)(*stmt)->close();
    }
    (void)(*pool)->close();
    server.join();
    if (tc.refusedAt == At::kNowhere) {
      EXPECT_TRUE(result) << result.error().message();
      if (tc.check) {
        EXPECT_EQ(seen, (std::vector<uint16_t>{2, 2, 2, 2}));
      }
      continue;
    }
    const uint16_t statuses[] = {tc.login, tc.query, tc.ping, tc.exec};
    // The enumerators are in the order of the answers, so their values serve as indices: a refusal
    // at the ping has value 2 and the check must have seen the first three statuses, the refused
    // one last. Reordering the enum would break this.
    auto upTo = static_cast<size_t>(tc.refusedAt) + 1;
    EXPECT_EQ(seen, std::vector<uint16_t>(statuses, statuses + upTo));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), concat("refused status ", statuses[upTo - 1]));
    // The login and the query that follows it are both part of the connection's handshake. When it
    // fails, acquire() gives the place back without counting the connection as opened, whereas a
    // refusal at the ping comes after it was counted.
    EXPECT_EQ((*pool)->stats().opened, tc.refusedAt <= At::kQuery ? 0 : 1);
    EXPECT_EQ((*pool)->stats().open, 0);
  }
}

// Serves the client's first connection through the ping and the preparation, then drops it.
void serveFirstThenDrop(ScriptServer& s, std::promise<void>& dropped) {
  auto c = s.accept();
  // Not a fatal assertion, since leaving here would skip the promise and the test waits on it
  // without a time limit.
  EXPECT_NE(c, nullptr);
  if (c != nullptr) loginAndPrepare(*c, 1);
  // The connection has to be closed before the promise is fulfilled, so that the client's next
  // command meets a socket the server has already given up.
  c.reset();
  dropped.set_value();
}

// The idle connection fails on the write, so the error is kBadConnection and the pool tries again.
// With nothing left idle the second attempt connects anew, and because server-side ids belong to
// one connection, the statement is prepared there again under id 2.
TEST(PoolTest, CommandThatCannotBeWrittenIsRepeatedOnANewConnection) {
  std::promise<void> firstClosed;
  ScriptServer server;
  server.run([&](ScriptServer& s) {
    serveFirstThenDrop(s, firstClosed);
    auto second = s.accept();
    ASSERT_NE(second, nullptr);
    second->login();
    EXPECT_EQ(second->readCommand(), command('\x16', kQuery)) << "prepared again";
    second->prepareOk(2);
    EXPECT_EQ(second->readCommand(), executePacket(2, "app"));
    second->ok();
    second->readCommand();
    second->readCommand();
  });
  auto p = pingAndPrepare(server);
  // Without this wait the execution could be written while the connection is still open and then
  // fail while its answer is awaited, which is not repeated.
  firstClosed.get_future().wait();
  auto ok = p.stmt->exec(testContext(), "app");
  EXPECT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(p.client->pool->stats().opened, 2);
  (void)p.stmt->close();
  (void)p.client->pool->close();
  server.join();
}

TEST(PoolTest, RepetitionStopsAfterThreeAttempts) {
  // The idle connection is gone, and each new one turns out unwritable once logged in: the
  // execution is tried on the idle one, then on a new one, then on a last new one, and fails.
  std::promise<void> firstClosed;
  ScriptServer server;
  server.run([&](ScriptServer& s) {
    serveFirstThenDrop(s, firstClosed);
    for (int attempt = 2; attempt <= 3; ++attempt) {
      SCOPED_TRACE(attempt);
      auto next = s.accept();
      ASSERT_NE(next, nullptr);
      // The login completes, so the connection counts as opened, and the command after it cannot
      // be written. As a new connection holds no statement under the key, that command is the
      // repeated preparation, not the execution itself.
      next->login("4194304", /*thenStopReading=*/true);
    }
    EXPECT_EQ(s.accept(500), nullptr) << "a fourth attempt";
  });
  auto p = pingAndPrepare(server);
  firstClosed.get_future().wait();
  auto failed = p.stmt->exec(testContext(), "app");
  server.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::kBadConnection);
  EXPECT_EQ(failed.error().message().rfind("bad connection: ", 0), 0u) << failed.error().message();
  // One idle connection from the setup plus the two new ones. Each was dropped when it came back
  // broken, so none is left open.
  EXPECT_EQ(p.client->pool->stats().opened, 3);
  EXPECT_EQ(p.client->pool->stats().open, 0);
}

// acquire() checks the context before it takes an idle connection or makes one, so an operation
// that is already cancelled writes nothing. The connection stays idle and healthy, and the later
// statement close is the first thing the server reads.
TEST(PoolTest, EndedContextSendsNothing) {
  enum class Op { kPing, kPrepare, kExec };
  for (Op op : {Op::kPing, Op::kPrepare, Op::kExec}) {
    SCOPED_TRACE(static_cast<int>(op));
    ScriptServer server;
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      loginAndPrepare(*c, 1);
      EXPECT_EQ(c->readCommand(), closePacket(1)) << "the first thing after the setup";
      c->readCommand();
    });
    auto p = pingAndPrepare(server);
    auto ctx = Context::background();
    ctx.cancel();
    // A default Status means success, so a preparation that wrongly succeeds leaves it untouched
    // and the assertion below still fails.
    Status result;
    if (op == Op::kPing) result = p.client->pool->ping(ctx);
    if (op == Op::kPrepare) {
      auto stmt = p.client->pool->prepare(ctx, "SELECT ?");
      if (!stmt) result = fail(stmt.error());
    }
    if (op == Op::kExec) result = p.stmt->exec(ctx, "app");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "context canceled");
    EXPECT_EQ(result.error().kind(), ErrorKind::kCanceled);
    (void)p.stmt->close();
    (void)p.client->pool->close();
    server.join();
  }
}

// With no idle connection the cancelled context must be noticed before dialling. No script is
// needed, because the server is not supposed to see anything.
TEST(PoolTest, EndedContextMakesNoConnection) {
  ScriptServer server;
  auto client = openClient(server);
  auto ctx = Context::background();
  ctx.cancel();
  EXPECT_EQ(client->pool->ping(ctx).error().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(client->pool->stats().opened, 0);
}

// One row runs out of time while connecting, the other while a ping waits for its OK. In both the
// connection must go, since a late answer would otherwise be read as the answer to the next
// command.
TEST(PoolTest, DeadlineWhileWaitingClosesTheConnection) {
  struct Case {
    const char* name;
    bool greet;  // false: the server accepts and never says a word
  };
  for (const Case& tc : {Case{"waiting for the greeting", false}, Case{"waiting for OK", true}}) {
    SCOPED_TRACE(tc.name);
    bool clientLeft = false;
    ScriptServer server;
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      if (tc.greet) {
        c->login();
        c->readCommand();
      }
      clientLeft = c->seesEndOfStream();
    });
    auto client = openClient(server);
    auto ok = client->pool->ping(Context::withTimeout(100ms));
    server.join();
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), "context deadline exceeded");
    EXPECT_EQ(ok.error().kind(), ErrorKind::kDeadlineExceeded);
    EXPECT_TRUE(clientLeft);
    EXPECT_EQ(client->pool->stats().open, 0);
  }
}

// The limit itself is still allowed: a connection idle for exactly 240 s is reused, and one idle
// for 241 s is closed and replaced. The manual clock stands still during the setup, so the idle
// time is precisely what the row says.
TEST(PoolTest, IdleLimit) {
  struct Case {
    std::chrono::seconds idle;
    bool newConnection;
  };
  for (const Case& tc : {Case{240s, false}, Case{241s, true}}) {
    SCOPED_TRACE(tc.idle.count());
    ManualClock clock;
    ScriptServer server;
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      loginAndPrepare(*c, 1);
      if (!tc.newConnection) {
        EXPECT_EQ(c->readCommand(), executePacket(1, "app"));
        c->ok();
        EXPECT_EQ(c->readCommand(), closePacket(1));
        EXPECT_EQ(c->readCommand(), std::string("\x01"));
        return;
      }
      EXPECT_EQ(c->readCommand(), closePacket(1));
      EXPECT_EQ(c->readCommand(), std::string("\x01"));
      EXPECT_TRUE(c->seesEndOfStream());
      auto second = s.accept();
      ASSERT_NE(second, nullptr);
      second->login();
      EXPECT_EQ(second->readCommand(), command('\x16', kQuery));
      second->prepareOk(2);
      EXPECT_EQ(second->readCommand(), executePacket(2, "app"));
      second->ok();
      EXPECT_EQ(second->readCommand(), closePacket(2));
      EXPECT_EQ(second->readCommand(), std::string("\x01"));
    });
    auto p = pingAndPrepare(server, clock);
    p.client->pool->setConnMaxIdleTime(240s);
    // At 241 s either the sweeper or the execution's own acquire() may find the connection expired
    // first. Both close it the same way under the pool's lock, so the server sees the same
    // packets.
    clock.advance(tc.idle);
    auto ok = p.stmt->exec(testContext(), "app");
    EXPECT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(p.client->pool->stats().opened, tc.newConnection ? 2 : 1);
    EXPECT_TRUE(p.stmt->close());
    (void)p.client->pool->close();
    server.join();
  }
}

TEST(PoolTest, IdleConnectionsAreClosedInTheBackground) {
  ManualClock clock;
  // Atomic because the test's thread advances it while the server's script reads it to tell
  // whether a close came too early.
  std::atomic<int> limitsPassed = 0;
  std::promise<void> firstClosed, secondClosed;
  ScriptServer server;
  server.run([&](ScriptServer& s) {
    auto c = s.accept();
    ASSERT_NE(c, nullptr);
    loginAndPrepare(*c, 1);
    // Nothing happens on the pool meanwhile: the sweeper alone closes it, statements first.
    EXPECT_EQ(c->readCommand(), closePacket(1));
    EXPECT_EQ(limitsPassed, 1) << "closed before its limit";
    EXPECT_EQ(c->readCommand(), std::string("\x01"));
    EXPECT_TRUE(c->seesEndOfStream());
    firstClosed.set_value();
    // A connection made after a sweep is swept in its turn.
    auto second = s.accept();
    ASSERT_NE(second, nullptr);
    second->login();
    EXPECT_EQ(second->readCommand(), "\x16" + std::string(kQuery));
    second->prepareOk(2);
    EXPECT_EQ(second->readCommand(), executePacket(2, "app"));
    second->ok();
    EXPECT_EQ(second->readCommand(), closePacket(2));
    EXPECT_EQ(limitsPassed, 2) << "closed before its limit";
    EXPECT_EQ(second->readCommand(), std::string("\x01"));
    EXPECT_TRUE(second->seesEndOfStream());
    secondClosed.set_value();
  });
  auto p = pingAndPrepare(server, clock);
  p.client->pool->setConnMaxIdleTime(240s);
  // At exactly 240 s the connection is within its limit, and the sweeper's deadline is one
  // nanosecond later. The counter goes up between the two steps, so a close that the server reads
  // before then finds it too low.
  clock.advance(240s);
  ++limitsPassed;
  clock.advance(1ns);
  // The wait is in real time, since the sweeper is a real thread that still has to wake up and
  // write after the manual clock has moved.
  ASSERT_EQ(firstClosed.get_future().wait_for(10s), std::future_status::ready);
  // The server may see the stream end before the sweeper has lowered its count. stats() takes the
  // lock that the sweeper holds for the whole sweep, so it reads the count afterwards.
  EXPECT_EQ(p.client->pool->stats().open, 0);
  EXPECT_EQ(p.client->pool->stats().idle, 0);

  // With nothing idle the sweeper looks again one limit later, so this hour passes its deadline
  // with nothing to close. It must keep running, and the next connection's idle time counts from
  // its own release, not from here.
  clock.advance(1h);
  EXPECT_TRUE(p.stmt->exec(testContext(), "app"));
  EXPECT_EQ(p.client->pool->stats().open, 1);
  clock.advance(240s);
  ++limitsPassed;
  clock.advance(1ns);
  ASSERT_EQ(secondClosed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(p.client->pool->stats().open, 0);
  EXPECT_EQ(p.client->pool->stats().opened, 2);
  EXPECT_TRUE(p.stmt->close());
  EXPECT_TRUE(p.client->pool->close());
  server.join();
}

// Near the end of the clock's range the idle limit still holds where it can be reached, and a
// limit that lies past the clock's last instant never passes; no deadline of the pool overflows.
TEST(PoolTest, IdleLimitNearTheEndOfTheClock) {
  // The first connection goes idle 241 s before the clock's last instant, so its 240 s limit can
  // still pass. One that goes idle with less than 240 s left has a deadline that saturates at the
  // last instant, which the pool treats as no deadline.
  ManualClock clock(Clock::TimePoint::max() - 241s);
  std::promise<void> firstClosed;
  ScriptServer server;
  server.run([&](ScriptServer& s) {
    auto c = s.accept();
    ASSERT_NE(c, nullptr);
    loginAndPrepare(*c, 1);
    EXPECT_EQ(c->readCommand(), closePacket(1));
    EXPECT_EQ(c->readCommand(), std::string("\x01"));
    EXPECT_TRUE(c->seesEndOfStream());
    firstClosed.set_value();
    auto second = s.accept();
    ASSERT_NE(second, nullptr);
    second->login();
    EXPECT_EQ(second->readCommand(), command('\x16', kQuery));
    second->prepareOk(2);
    // Both executions use id 2 with no preparation between them, which shows that the second
    // connection survived the clock's move to its last instant.
    for (const char* arg : {"app_1", "app_2"}) {
      EXPECT_EQ(second->readCommand(), executePacket(2, arg));
      second->ok();
    }
    EXPECT_EQ(second->readCommand(), closePacket(2));
    EXPECT_EQ(second->readCommand(), std::string("\x01"));
  });
  auto p = pingAndPrepare(server, clock);
  p.client->pool->setConnMaxIdleTime(240s);
  // Past the first connection's limit: the sweeper closes it and then waits with nothing idle.
  clock.advance(240s + 1ns);
  ASSERT_EQ(firstClosed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(p.client->pool->stats().open, 0);
  // A connection that goes back just under a second before the clock's end, so that its limit
  // lies past it.
  EXPECT_TRUE(p.stmt->exec(testContext(), "app_1"));
  // The clock stands at 1 s - 1 ns before its end, so this reaches the end exactly. The connection
  // has been idle for less than a second and must be kept.
  clock.advance(1s - 1ns);
  ASSERT_EQ(clock.now(), Clock::TimePoint::max());
  EXPECT_TRUE(p.stmt->exec(testContext(), "app_2"));
  EXPECT_EQ(p.client->pool->stats().opened, 2);
  EXPECT_TRUE(p.stmt->close());
  // The sweeper may now be waiting without a deadline, and then only a notification ends its wait.
  // close() sets the flag, notifies and joins, so a missed wake-up would hang the test here.
  EXPECT_TRUE(p.client->pool->close());
  server.join();
}

// An address is split at its last colon, so "::1:3306" leaves the host "::1", which is refused
// because a host with colons needs brackets. For "unix" the address is a path and is not parsed,
// so colons and parentheses are allowed in it.
TEST(PoolTest, OpenRefusesUnusableSettings) {
  struct Case {
    std::string net;
    std::string addr;
    std::string wantError;  // empty: accepted
  };
  const Case cases[] = {
      {"udp", "localhost:3306", "unknown network 'udp'"},
      {"tcp", "localhost", "address 'localhost': not of the form host:port"},
      {"tcp", "::1:3306", "address '::1:3306': not of the form host:port"},
      {"tcp", "[::1]:3306", ""},
      {"tcp", "localhost:3306", ""},
      {"unix", "/run/my:sql@(x)/socket", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.net + " " + tc.addr);
    auto pool = Pool::open({"u", "pw", tc.net, tc.addr, "mirn"});
    if (tc.wantError.empty()) {
      ASSERT_TRUE(pool.has_value());
      // Opening only checks the settings, which is why nothing has to listen at these addresses.
      EXPECT_EQ((*pool)->stats().open, 0);
    } else {
      ASSERT_FALSE(pool.has_value());
      EXPECT_EQ(pool.error().message(), tc.wantError);
    }
  }
}

// Each row answers one command with a malformed or truncated reply, and the client must fail with
// a definite error, neither hanging nor carrying on with a stream it can no longer follow.
TEST(PoolTest, HostileAnswers) {
  struct Case {
    const char* name;
    bool duringPrepare;  // else during the execution
    std::string wire;    // raw bytes, headers included
    std::string wantError;
  };
  // The literal is split because the letters d, e and f are hex digits and would be read as part
  // of the \x03 escape. The four bytes are a length of 3 and the text "def", which is enough for a
  // definition that only has to be counted.
  const std::string column = std::string(
      "\x03"
      "def",
      4);
  // Wraps a payload in a header with its true length and a chosen sequence number. A command is
  // number 0, so a correct answer starts at 1, and the first row uses 5 to break that.
  auto frame = [](std::string_view payload, uint8_t seq) {
    Writer w;
    w.fixed(payload.size(), 3);
    w.u8(seq);
    w.raw(payload);
    return w.take();
  };
  const std::string eof = std::string("\xfe\x00\x00\x02\x00", 5);
  const Case cases[] = {
      {"wrong sequence id", false, frame(std::string("\x00\x00\x00\x02\x00\x00\x00", 7), 5),
       "malformed packet: sequence number 5, expected 1"},
      {"length prefix past what arrives", false,
       std::string("\xff\xff\xff\x01"
                   "abc",
                   7),
       "invalid connection"},
      {"short prepare answer", true, frame(std::string("\x00\x01", 2), 1),
       "malformed packet: bad prepare answer"},
      {"definitions without EOF", true,
       frame(std::string("\x00\x01\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12), 1) +
           frame(column, 2) + frame(column, 3),
       "malformed packet: definitions not followed by EOF"},
      {"huge column count", false,
       frame(std::string("\xfe\xff\xff\xff\xff\xff\xff\xff\xff", 9), 1) + frame(column, 2),
       "invalid connection"},
      {"column count cut short", false, frame("\xfc\x01", 1), "malformed packet: bad column count"},
      {"binary row without header", false,
       frame("\x01", 1) + frame(column, 2) + frame(eof, 3) + frame("\x05row", 4),
       "malformed packet: binary row without its header"},
      {"OK cut short", false, frame(std::string("\x00\xfe\x01", 3), 1),
       "malformed packet: OK packet too short"},
      {"empty answer", false, frame("", 1), "malformed packet: empty"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptServer server;
    server.run([&](ScriptServer& s) {
      auto c = s.accept();
      ASSERT_NE(c, nullptr);
      c->login();
      // When the execution is the target, the preparation gets a proper answer first. Otherwise
      // the raw bytes answer the preparation itself.
      if (!tc.duringPrepare) {
        c->readCommand();
        c->prepareOk(1);
      }
      c->readCommand();
      c->writeRaw(tc.wire);
      // Closing after the bytes turns a reply that promises more into an end of stream. The row
      // with a column count of 2^64 - 1 sends a single definition, so the client must fail on the
      // missing next one and not on making room for that many.
      c->close();
    });
    auto client = openClient(server);
    auto ctx = testContext();
    Status result;
    auto stmt = client->pool->prepare(ctx, std::string(kQuery));
    if (!stmt) {
      result = fail(stmt.error());
    } else {
      result = (*stmt)->exec(ctx, "app");
    }
    server.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), tc.wantError);
    EXPECT_EQ(client->pool->stats().open, 0) << "a connection out of step is dropped";
    // A malformed answer proves that the command arrived, so none of these failures may lead to a
    // second connection.
    EXPECT_EQ(client->pool->stats().opened, 1);
  }
}

}  // namespace
}  // namespace mysql
