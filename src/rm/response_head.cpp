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

}  // namespace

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
  }
  return false;
}

void HeadReader::endHead(long code) {
  if (code >= 200 || code < 100) {
    head_.code = code;
    complete_ = true;
  }
}
