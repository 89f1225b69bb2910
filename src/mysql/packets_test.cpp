// SPDX-License-Identifier: Apache-2.0
// The packet builders and parsers on their own: well-formed packets of several server kinds and
// the truncated or contradictory ones a hostile peer might send.
#include "mysql/packets.h"

#include <gtest/gtest.h>

#include "mysql/wire.h"

namespace mysql {
namespace {

// Feeds hand-made payloads to the parsers and compares what the builders produce byte for byte,
// with no connection involved. Most tests are a table of cases and one loop, where an empty
// optional or a false flag marks input that has to be refused. Binary packets come from this
// helper, which takes each byte as a number, so zeros inside a packet survive where a plain string
// literal would end at the first one. The greeting packets are put together with the Writer
// instead, then cut at chosen offsets.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

TEST(WireTest, LengthEncodedIntegers) {
  struct Case {
    std::string in;
    std::optional<uint64_t> want;
  };
  // Lengths are little-endian: 0x01, 0x02 after 0xFC reads as 0x0201. The eight-byte case sets the
  // lowest and the highest bit, so a decoder that drops the upper half or shifts in 32 bits fails.
  const Case cases[] = {
      {bytes({0xFA}), 250},
      {bytes({0xFC, 0x01, 0x02}), 0x0201},
      {bytes({0xFD, 0x01, 0x02, 0x03}), 0x030201},
      {bytes({0xFE, 1, 0, 0, 0, 0, 0, 0, 0x80}), 0x8000000000000001},
      {bytes({0xFB}), std::nullopt},  // the NULL marker is no length
      {bytes({0xFF}), std::nullopt},
      {bytes({0xFC, 0x01}), std::nullopt},
      {bytes({0xFE, 1, 2, 3}), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& tc : cases) {
    Reader r(tc.in);
    EXPECT_EQ(r.lenenc(), tc.want);
  }
  Writer w;
  // These values sit on the edges between the encoded sizes: 250 is the last in one byte, 251 the
  // first with a two-byte length, 0xFFFF the last of those, 0x10000 needs three bytes and
  // 0x1000000 eight.
  for (uint64_t v : {250ull, 251ull, 0xFFFFull, 0x10000ull, 0x1000000ull}) w.lenenc(v);
  const std::string encoded = w.take();
  Reader back(encoded);
  for (uint64_t v : {250ull, 251ull, 0xFFFFull, 0x10000ull, 0x1000000ull}) {
    EXPECT_EQ(back.lenenc(), v);
  }
  // Nothing may be left over, which shows that each value was read back at the size it was
  // written.
  EXPECT_TRUE(back.atEnd());
}

TEST(PacketsTest, Greetings) {
  const std::string nonce = "0123456789abcdefghij";
  // Lays out a full greeting around the given capabilities and puts the tail where the method name
  // belongs. The low capability half ends at offset 38: 1 version byte, 22 for the server version
  // with its NUL, 4 for the id, 8 of nonce, 1 filler and 2 of flags.
  auto greeting = [&](uint32_t caps, std::string_view tail) {
    Writer w;
    w.u8(10);
    w.nulString("5.5.5-10.11.6-MariaDB");
    w.fixed(42, 4);
    w.raw(nonce.substr(0, 8));
    w.u8(0);
    w.fixed(caps & 0xFFFF, 2);
    w.u8(8);
    w.fixed(2, 2);
    w.fixed(caps >> 16, 2);
    // 8 + 12 nonce bytes and the NUL, so the parser wants 13 more bytes after the reserved ones.
    w.u8(21);
    w.zeros(10);
    w.raw(nonce.substr(8));
    w.u8(0);
    w.raw(tail);
    return w.take();
  };
  // The flags lie in both halves, bits 9 and 15 in the low one and bit 19 in the high one, so the
  // method name is found only if the parser joins them correctly.
  const uint32_t full = kClientProtocol41 | kClientSecureConnection | kClientPluginAuth;
  struct Case {
    const char* name;
    std::string packet;
    std::optional<std::string> wantMethod;  // nullopt: the parse fails
    std::string wantNonce;
  };
  // An empty method name is a success and differs from nullopt. The cuts follow the layout: 38
  // ends just after the low flags, a valid old greeting; 30 leaves 3 of the first 8 nonce bytes;
  // 45 leaves 1 of the 10 reserved bytes.
  const Case cases[] = {
      {"named method", greeting(full, std::string("caching_sha2_password\0", 22)),
       "caching_sha2_password", nonce},
      {"method without its NUL", greeting(full, "client_ed25519"), "client_ed25519", nonce},
      {"no plugin capability", greeting(full & ~kClientPluginAuth, ""), "", nonce},
      {"old short greeting", greeting(full, "").substr(0, 38), "", nonce.substr(0, 8)},
      {"cut inside the nonce", greeting(full, "").substr(0, 30), std::nullopt, ""},
      {"cut inside the reserved bytes", greeting(full, "").substr(0, 45), std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto g = parseGreeting(tc.packet);
    if (!tc.wantMethod) {
      EXPECT_FALSE(g.has_value());
      continue;
    }
    ASSERT_TRUE(g.has_value()) << g.error().message();
    EXPECT_EQ(g->authMethod, *tc.wantMethod);
    EXPECT_EQ(g->nonce, tc.wantNonce);
    EXPECT_EQ(g->connectionId, 42u);
    EXPECT_EQ(g->serverVersion, "5.5.5-10.11.6-MariaDB");
  }
}

TEST(PacketsTest, LoginCapabilities) {
  const uint32_t base = kClientLongPassword | kClientLocalFiles | kClientProtocol41 |
                        kClientTransactions | kClientSecureConnection | kClientMultiResults |
                        kClientPluginAuth | kClientConnectWithDb;
  const uint32_t everything = 0xFFFFFFFF;
  struct Case {
    uint32_t server;
    size_t responseSize;
    uint32_t want;
  };
  // 250 and 251 are the two sides of the length-encoding limit. The last case offers neither
  // optional flag, so just the fixed set remains, although that server did not announce most of
  // it.
  const Case cases[] = {
      {everything, 32, base | kClientLongFlag | kClientConnectAttrs},
      {everything, 250, base | kClientLongFlag | kClientConnectAttrs},
      {everything, 251,
       base | kClientLongFlag | kClientConnectAttrs | kClientPluginAuthLenencClientData},
      {kClientProtocol41, 32, base},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(loginCapabilities(tc.server, tc.responseSize), tc.want);
  }
}

TEST(PacketsTest, LoginWithLongResponseUsesLengthEncoding) {
  // Server capabilities of 0 leave connection attributes out, so the method name is the last field
  // of the packet.
  Login login{.capabilities = loginCapabilities(0, 300),
              .user = "u",
              .authResponse = std::string(300, 'r'),
              .database = "mirn",
              .authMethod = "m",
              .attributes = {}};
  std::string packet = buildLogin(login);
  // 4 capabilities, 4 max packet, 1 collation, 23 filler, "u\0", then 0xFC and two length bytes.
  EXPECT_EQ(packet.substr(34, 3), bytes({0xFC, 0x2C, 0x01}));
  // The response starts at 37, after its three length bytes. Comparing up to the end of the packet
  // also proves that no attribute block follows. The explicit size of 7 keeps the NULs in the
  // expected string.
  EXPECT_EQ(packet.substr(37 + 300), std::string("mirn\0m\0", 7));
}

TEST(PacketsTest, ServerErrors) {
  struct Case {
    std::string packet;
    std::string want;
    ErrorKind kind;
  };
  // The code is little-endian: 0x7A, 0x04 is 0x047A, or 1146. "#42" is too short for a state and
  // stays in the text. The last packet has half a code, so its error is not of kind kServer.
  const Case cases[] = {
      {bytes({0xFF, 0x7A, 0x04}) + "#42S02no table", "Error 1146 (42S02): no table",
       ErrorKind::kServer},
      {bytes({0xFF, 0xB5, 0x04}) + "lock wait", "Error 1205: lock wait", ErrorKind::kServer},
      {bytes({0xFF, 0xB5, 0x04}) + "#42", "Error 1205: #42", ErrorKind::kServer},
      {bytes({0xFF, 0x01}), "malformed packet: error packet too short", ErrorKind::kGeneric},
  };
  for (const Case& tc : cases) {
    Error e = parseServerError(tc.packet);
    EXPECT_EQ(e.message(), tc.want);
    EXPECT_EQ(e.kind(), tc.kind);
  }
}

TEST(PacketsTest, AuthSwitches) {
  struct Case {
    std::string packet;
    bool ok;
    std::optional<std::string> method;
    std::string data;
  };
  // The first literal is split because the hex escape would otherwise take the "c" of the name as
  // a digit. Its size is 1 header byte, 14 for the name, 1 NUL and 5 of data, 21 in all. A bare
  // 0xFE succeeds without a method, while a name with no terminator fails.
  const Case cases[] = {
      {std::string("\xfe"
                   "client_ed25519\0nonce",
                   21),
       true, "client_ed25519", "nonce"},
      {"\xfe", true, std::nullopt, ""},
      {"\xfe"
       "no-terminator",
       false, std::nullopt, ""},
      {"\x01", false, std::nullopt, ""},
  };
  for (const Case& tc : cases) {
    auto s = parseAuthSwitch(tc.packet);
    ASSERT_EQ(s.has_value(), tc.ok);
    if (!tc.ok) continue;
    EXPECT_EQ(s->method, tc.method);
    EXPECT_EQ(s->data, tc.data);
  }
}

TEST(PacketsTest, TextRows) {
  using Row = std::vector<std::optional<std::string>>;
  struct Case {
    std::string packet;
    uint64_t columns;
    std::optional<Row> want;
  };
  // The 0xFE case announces a length of 2^64 - 1, which would wrap around in a bounds check that
  // adds it to the position. The empty packet holds no values, so it fails on the count of 1.
  const Case cases[] = {
      {bytes({0x07}) + "1048576", 1, Row{"1048576"}},
      {bytes({0xFB, 0x01}) + "x", 2, Row{std::nullopt, "x"}},
      {bytes({0x07}) + "1048576", 2, std::nullopt},  // fewer values than columns
      {bytes({0x09}) + "short", 1, std::nullopt},    // a length past the end
      {bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 1, std::nullopt},
      {"", 1, std::nullopt},
  };
  for (const Case& tc : cases) {
    auto row = parseTextRow(tc.packet, tc.columns);
    // Stops the test on a mismatch, so that below both the row and the expected one exist or
    // neither does.
    ASSERT_EQ(row.has_value(), tc.want.has_value());
    if (row) {
      EXPECT_EQ(*row, *tc.want);
    }
  }
}

TEST(PacketsTest, OkEofAndPrepareAnswers) {
  // One affected row, insert id 0, status 0x000A and 3 warnings, the last two in two bytes each.
  auto ok = parseOk(bytes({0x00, 0x01, 0x00, 0x0A, 0x00, 0x03, 0x00}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->affectedRows, 1u);
  EXPECT_EQ(ok->status, 0x0A);
  EXPECT_EQ(ok->warnings, 3);
  // 0xFC promises two bytes and just one follows, so the row count itself is cut.
  EXPECT_FALSE(parseOk(bytes({0x00, 0xFC, 0x01})).has_value());

  EXPECT_TRUE(isEof(bytes({0xFE, 0, 0, 0x08, 0})));
  EXPECT_FALSE(isEof(bytes({0xFE, 1, 2, 3, 4, 5, 6, 7, 8})));  // a row that starts with 0xFE
  // The status is the second pair of bytes; reading the warnings in its place would give 0.
  EXPECT_EQ(parseEofStatus(bytes({0xFE, 0, 0, 0x08, 0})), 0x08);
  EXPECT_FALSE(parseEofStatus(bytes({0xFE, 0})).has_value());

  // Twelve bytes, of which the parser reads nine; the last three must not make it fail.
  auto prepared = parsePrepareOk(bytes({0x00, 0x07, 0, 0, 0, 0x02, 0, 0x01, 0, 0, 0, 0}));
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->stmtId, 7u);
  EXPECT_EQ(prepared->columns, 2);
  EXPECT_EQ(prepared->params, 1);
  // Long enough to parse, so the header alone causes the refusal.
  EXPECT_FALSE(parsePrepareOk(bytes({0xFF, 0x07, 0, 0, 0, 0, 0, 1, 0})).has_value());

  EXPECT_EQ(parseColumnCount(bytes({0x03})), 3u);
  EXPECT_FALSE(parseColumnCount(bytes({0x00})).has_value());
  // A valid count followed by one more byte is refused.
  EXPECT_FALSE(parseColumnCount(bytes({0x03, 0x00})).has_value());
}

TEST(PacketsTest, StatementCommands) {
  // Four different bytes in the id show its order on the wire, lowest first. The value comes after
  // 14 fixed bytes, with its length 2 in front.
  EXPECT_EQ(buildStmtExecute(0x01020304, "ab", false),
            bytes({0x17, 4, 3, 2, 1, 0, 1, 0, 0, 0, 0, 1, 0xFE, 0, 2}) + "ab");
  // With long data the packet ends after the parameter type: not even a zero length stands in for
  // the value.
  EXPECT_EQ(buildStmtExecute(1, "ab", true),
            bytes({0x17, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0xFE, 0}));
  EXPECT_EQ(buildStmtSendLongData(1, 0, "xy"), bytes({0x18, 1, 0, 0, 0, 0, 0}) + "xy");
  EXPECT_EQ(buildStmtClose(9), bytes({0x19, 9, 0, 0, 0}));
  EXPECT_EQ(buildCommand(Command::kQuery, "SELECT 1"), "\x03SELECT 1");
}

}  // namespace
}  // namespace mysql
