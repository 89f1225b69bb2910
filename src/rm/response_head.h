// SPDX-License-Identifier: Apache-2.0
// The head of one HTTP answer as the listing client reads it: the status line and code and the
// fields it acts on, gathered from header lines as the HTTP library hands them over. Kept
// apart from the transfer so that the line rules can be tested and fuzzed on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct ResponseHead {
  long code = 0;
  std::string statusLine;  // as received, without the line break
  std::optional<std::string> location;
  std::optional<std::string> contentEncoding;
  // A "WWW-Authenticate" field names the Negotiate scheme (SPNEGO: Kerberos over HTTP).
  bool offersNegotiate = false;

  // True when the body is gzip-coded; any other coding is handed on as it came.
  bool gzipped() const;
  // The status line after the protocol version: "404 Not Found", as the server wrote it.
  std::string statusText() const;
};

// True when the value of one "WWW-Authenticate" field names the scheme `Negotiate` among its
// challenges (RFC 9110 11.6.1: schemes and their parameters, separated by commas).
bool challengesNegotiate(std::string_view value);

// Gathers the final answer's head, one header line (line break included) per call. An interim
// (1xx) head is dropped when the next status line arrives; lines after the final head, the
// trailers of a chunked body, change nothing.
class HeadReader {
 public:
  // True when `line` is the blank line that ends a head: the caller then hands the status code
  // that the HTTP library read from that head to endHead().
  bool addLine(std::string_view line);
  void endHead(long code);

  bool complete() const { return complete_; }
  const ResponseHead& head() const { return head_; }

 private:
  ResponseHead head_;
  bool complete_ = false;
};
