// SPDX-License-Identifier: Apache-2.0
// Joins text pieces and whole numbers into one string, for error and diagnostic messages
// (the standard library at hand has no std::format).
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace mysql {
namespace textDetail {

inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
template <std::integral T>
void append(std::string& out, T v) {
  out += std::to_string(v);
}

}  // namespace textDetail

template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  (textDetail::append(out, parts), ...);
  return out;
}

}  // namespace mysql
