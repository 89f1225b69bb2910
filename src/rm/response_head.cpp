// SPDX-License-Identifier: Apache-2.0
#include "rm/response_head.h"

#include <algorithm>

namespace {

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

constexpr std::string_view kTokenChars =
    "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

bool challengesNegotiate(std::string_view value) {
  // Each element between commas starts with a scheme, or is one more parameter of the challenge
  // before it ("name=value"); quoted strings may hold commas and scheme names of their own.
  size_t pos = 0;
  while (pos < value.size()) {
    pos = value.find_first_not_of(" \t,", pos);
    if (pos == std::string_view::npos) break;
    auto end = value.find_first_not_of(kTokenChars, pos);
    auto token = value.substr(pos, end == std::string_view::npos ? end : end - pos);
    auto next = end == std::string_view::npos ? value.size() : end;
    auto after = value.find_first_not_of(" \t", next);
    bool isParameter = after != std::string_view::npos && value[after] == '=';
    if (!token.empty() && !isParameter && equalsIgnoreCase(token, "Negotiate")) return true;
    // On to the next comma outside a quoted string.
    bool quoted = false;
    for (pos = next; pos < value.size(); ++pos) {
      char c = value[pos];
      if (quoted && c == '\\') {
        ++pos;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        break;
      }
    }
  }
  return false;
}

bool ResponseHead::gzipped() const {
  return contentEncoding && equalsIgnoreCase(*contentEncoding, "gzip");
}

std::string ResponseHead::statusText() const {
  auto space = statusLine.find(' ');
  if (space == std::string::npos) return {};
  auto start = statusLine.find_first_not_of(' ', space);
  return start == std::string::npos ? std::string() : statusLine.substr(start);
}

bool HeadReader::addLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new answer begins (an interim 1xx answer may come before the final one).
    head_ = {};
    head_.statusLine = std::string(line.substr(0, line.find_first_of("\r\n")));
    complete_ = false;
    return false;
  }
  if (complete_) return false;
  if (trim(line).empty()) return true;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  auto name = line.substr(0, colon);
  auto value = std::string(trim(line.substr(colon + 1)));
  // The first field of a name counts, as a single-valued header is read.
  if (equalsIgnoreCase(name, "Location") && !head_.location) {
    head_.location = value;
  } else if (equalsIgnoreCase(name, "Content-Encoding") && !head_.contentEncoding) {
    head_.contentEncoding = value;
  } else if (equalsIgnoreCase(name, "WWW-Authenticate") && challengesNegotiate(value)) {
    head_.offersNegotiate = true;
  }
  return false;
}

void HeadReader::endHead(long code) {
  if (code >= 200 || code < 100) {
    head_.code = code;
    complete_ = true;
  }
}
