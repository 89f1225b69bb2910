// SPDX-License-Identifier: Apache-2.0
#include "rm/response_head.h"

#include <gtest/gtest.h>

#include <charconv>
#include <vector>

namespace {

// Feeds `block` line by line as the HTTP library hands it over, with the code that the library
// reads from each status line.
HeadReader read(std::string_view block) {
  // Each call starts a new reader, so no field or completed state passes from one case to the
  // next.
  HeadReader reader;
  // Kept outside the loop because the code is read at the status line but handed over only at the
  // blank line, several lines later.
  long code = 0;
  while (!block.empty()) {
    auto end = block.find('\n');
    // The line feed stays with its line, as addLine() expects; a last line without one is passed
    // on as it is.
    end = end == std::string_view::npos ? block.size() : end + 1;
    auto line = block.substr(0, end);
    block.remove_prefix(end);
    // In "HTTP/1.1 200" the three digits stand at offsets 9 to 11, so a line needs at least 12
    // characters for them to be read. A shorter status line leaves the former code in place.
    if (line.starts_with("HTTP/") && line.size() >= 12) {
      std::from_chars(line.data() + 9, line.data() + 12, code);
    }
    // The blank line after an interim head gets here too. endHead(100) then changes nothing, so
    // the reader stays incomplete and the next status line clears the fields gathered so far.
    if (reader.addLine(line)) reader.endHead(code);
  }
  // The head owns its strings, so the returned reader does not depend on the text of `block`.
  return reader;
}

// Each block runs through read() and the state left in the reader is compared, including that of a
// block which ends before its final head does.
TEST(HeadReader, KeepsTheFinalHeadsStatusAndFirstFields) {
  struct Case {
    std::string block;
    bool complete;
    long code;
    std::string statusLine;
    // {} stands for a field that never came and "" for one that came empty; the cases with a bare
    // "Location:" depend on the difference.
    std::optional<std::string> location, contentEncoding;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", true, 200, "HTTP/1.1 200 OK", {}, {}},
      // Interim answers are dropped, with their fields.
      {"HTTP/1.1 100 Continue\r\nLocation: /early\r\n\r\nHTTP/1.1 302 Found\r\n\r\n",
       true,
       302,
       "HTTP/1.1 302 Found",
       {},
       {}},
      {"HTTP/1.1 103 Early Hints\r\n\r\n", false, 0, "HTTP/1.1 103 Early Hints", {}, {}},
      // Names in any case, values trimmed, the first of a name counts.
      {"HTTP/1.1 301 Moved\r\nlocation:  /a \t\r\nLOCATION: /b\r\ncontent-encoding: GZIP\r\n"
       "Content-Encoding: br\r\n\r\n",
       true, 301, "HTTP/1.1 301 Moved", "/a", "GZIP"},
      // An empty Location is there, and differs from none.
      {"HTTP/1.1 302 Found\r\nLocation:\r\n\r\n", true, 302, "HTTP/1.1 302 Found", "", {}},
      {"HTTP/1.1 302 Found\r\nLocation:   \r\n\r\n", true, 302, "HTTP/1.1 302 Found", "", {}},
      {"HTTP/1.1 302 Found\r\nX-Location: /x\r\nLocation /y\r\n\r\n",
       true,
       302,
       "HTTP/1.1 302 Found",
       {},
       {}},
      // Bare line feeds; the colon of the value stays in it.
      {"HTTP/1.0 307 Temp\nLocation: https://h:1/p\n\n",
       true,
       307,
       "HTTP/1.0 307 Temp",
       "https://h:1/p",
       {}},
      // Trailers after the head change nothing.
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\nLocation: /late\r\nContent-Encoding: "
       "br\r\n\r\n",
       true,
       200,
       "HTTP/1.1 200 OK",
       {},
       "gzip"},
      {"HTTP/1.1 200 OK\r\nLocation: /x\r\n", false, 0, "HTTP/1.1 200 OK", "/x", {}},
  };
  for (const auto& c : cases) {
    HeadReader reader = read(c.block);
    const ResponseHead& head = reader.head();
    EXPECT_EQ(reader.complete(), c.complete) << c.block;
    // The code is set by endHead() alone, while the status line is stored at once. So the lone 103
    // head and the 200 head without a blank line both show their status line beside code 0.
    EXPECT_EQ(head.code, c.code) << c.block;
    EXPECT_EQ(head.statusLine, c.statusLine) << c.block;
    // Comparing the optionals themselves, not their values, is what tells an empty Location from a
    // missing one.
    EXPECT_EQ(head.location, c.location) << c.block;
    EXPECT_EQ(head.contentEncoding, c.contentEncoding) << c.block;
  }
}

// The flag is only ever raised within a head, so a Basic field before or beside the Negotiate one
// does not matter. It falls back to false when a new status line resets the head, and a completed
// head ignores later lines.
TEST(HeadReader, NotesANegotiateChallengeOfTheFinalHead) {
  struct Case {
    std::string block;
    bool offersNegotiate;
  };
  const Case cases[] = {
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\n\r\n", true},
      {"HTTP/1.1 401 Unauthorized\r\nwww-authenticate:negotiate\r\n\r\n", true},
      // Any of several fields, any of several challenges.
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"rm\"\r\n"
       "WWW-Authenticate: Negotiate\r\n\r\n",
       true},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"rm\", Negotiate\r\n\r\n",
       true},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"rm\"\r\n\r\n", false},
      {"HTTP/1.1 401 Unauthorized\r\nProxy-Authenticate: Negotiate\r\n\r\n", false},
      // An interim head's challenge goes with it.
      {"HTTP/1.1 100 Continue\r\nWWW-Authenticate: Negotiate\r\n\r\nHTTP/1.1 401 No\r\n\r\n",
       false},
      // A trailer comes too late.
      {"HTTP/1.1 401 No\r\n\r\nWWW-Authenticate: Negotiate\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    // head() refers into the temporary reader, so the flag has to be compared within this same
    // expression.
    EXPECT_EQ(read(c.block).head().offersNegotiate, c.offersNegotiate) << c.block;
  }
}

// For "Bearer realm=\"a,b\" , negotiate" the first token is not the scheme sought; the scan then
// passes the quoted comma, stops at the one after the quotes, and finds "negotiate" as the next
// token. In "Basic, Negotiate = 1" the blanks after the token are skipped, and the "=" marks it as
// a parameter. An escaped quote does not close a string, and an unclosed one hides everything up
// to the end.
TEST(ChallengesNegotiate, FindsTheSchemeAmongChallengesAndParameters) {
  const std::pair<std::string, bool> cases[] = {
      {"Negotiate", true},
      {"NEGOTIATE", true},
      {"Negotiate oYG3MIG0oAMKAQChCwYJKoZIhvcSAQICo==", true},
      {"Basic realm=\"rm\", Negotiate", true},
      {"Basic realm=\"rm\",Negotiate,Bearer", true},
      {"Bearer realm=\"a,b\" , negotiate", true},
      {"", false},
      {"Basic", false},
      {"Negotiated", false},
      {"NTLM, Kerberos", false},
      // A parameter of that name, or the word inside a quoted value, is no scheme.
      {"Basic Negotiate=1", false},
      {"Basic realm=\"x, Negotiate\"", false},
      {"Basic realm=\"x\\\", Negotiate\"", false},
      {"Basic realm=\"open quote, Negotiate", false},
      {"Basic, Negotiate = 1", false},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(challengesNegotiate(value), want) << value;
  }
}

// Both methods read one field of the head each, so the fields are set directly, without a reader.
TEST(ResponseHead, StatusTextAndGzip) {
  struct Case {
    std::string statusLine;
    std::string wantText;
  };
  // In "HTTP/1.1   500 Kaputt  here " the first space is at offset 8 and the text starts at offset
  // 11; blanks further on are kept. With no space, or nothing but spaces after the version, the
  // text is empty.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found", "404 Not Found"},
      {"HTTP/1.1   500 Kaputt  here ", "500 Kaputt  here "},
      {"HTTP/1.1 204", "204"},
      {"HTTP/1.1", ""},
      {"HTTP/1.1   ", ""},
  };
  for (const auto& c : cases) {
    ResponseHead head;
    head.statusLine = c.statusLine;
    EXPECT_EQ(head.statusText(), c.wantText) << c.statusLine;
  }
  // The whole value has to match, in any case: a list such as "gzip, br" is not taken as gzip, and
  // a missing field counts as not gzipped.
  for (auto [coding, want] :
       std::vector<std::pair<std::optional<std::string>, bool>>{{"gzip", true},
                                                                {"GZip", true},
                                                                {"x-gzip", false},
                                                                {"gzip, br", false},
                                                                {"", false},
                                                                {std::nullopt, false}}) {
    ResponseHead head;
    head.contentEncoding = coding;
    EXPECT_EQ(head.gzipped(), want) << coding.value_or("(none)");
  }
}

}  // namespace
