// SPDX-License-Identifier: Apache-2.0
#include "rm/uri_reference.h"

namespace {

// Spelled out for ASCII: std::isalpha depends on the locale and is undefined for negative char
// values.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool isScheme(std::string_view text) {
  // The first character must be a letter, so "1x" is no scheme although a digit may follow later,
  // as in "s+.-1".
  if (text.empty() || !isAlpha(text[0])) return false;
  for (char c : text) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Drops the last segment of `out` and the "/" before it; a first segment without "/" goes whole.
void dropLastSegment(std::string& out) {
  // An `out` that is already empty stays empty, so surplus ".." segments cannot climb above the
  // root: "/../g" gives "/g".
  auto slash = out.rfind('/');
  out.erase(slash == std::string::npos ? 0 : slash);
}

// The merge of RFC 3986 §5.2.3: the reference's path in the base path's directory.
std::string mergePaths(const UriParts& base, std::string_view path) {
  if (base.authority && base.path.empty()) {
    // Appended rather than "/" + std::string(path), which GCC 12 at -O3 flags as a false
    // -Wrestrict overlap.
    std::string merged = "/";
    merged += path;
    return merged;
  }
  // Everything after the last "/" is replaced: "/b/c/d;p" with "g" gives "/b/c/g".
  auto slash = base.path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(base.path.substr(0, slash + 1)) + std::string(path);
}

}  // namespace

// Each step cuts its component off `text`, and what is left at the end is the path. The views
// point into the caller's text, which must outlive the result.
UriParts splitUriReference(std::string_view text) {
  UriParts parts;
  // ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?
  if (auto colon = text.find_first_of(":/?#");
      colon != std::string_view::npos && text[colon] == ':' && isScheme(text.substr(0, colon))) {
    parts.scheme = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  // "//" alone yields an authority that is present but empty, which callers can tell from none.
  if (text.starts_with("//")) {
    auto end = text.find_first_of("/?#", 2);
    if (end == std::string_view::npos) end = text.size();
    parts.authority = text.substr(2, end - 2);
    text.remove_prefix(end);
  }
  // The fragment goes before the query is sought, because a "?" behind the "#" belongs to the
  // fragment: "x#a?b" has no query.
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    parts.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (auto question = text.find('?'); question != std::string_view::npos) {
    parts.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  parts.path = text;
  return parts;
}

// Separators follow presence, not content, so "?#" comes back as "?#".
std::string joinUriParts(const UriParts& parts) {
  std::string out;
  if (parts.scheme) out.append(*parts.scheme).append(":");
  if (parts.authority) out.append("//").append(*parts.authority);
  out.append(parts.path);
  if (parts.query) out.append("?").append(*parts.query);
  if (parts.fragment) out.append("#").append(*parts.fragment);
  return out;
}

// Each pass shortens `in`, so the loop ends. For "/a/b/../g" the output grows to "/a/b", "/../"
// cuts it to "/a" and leaves "/g", and the result is "/a/g".
std::string removeDotSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // The second "/" stays, as it leads the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = in.substr(0, 1);
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment(out);
    } else if (in == "/..") {
      in = in.substr(0, 1);
      // The "/" left in the input is copied next, so "/a/b/.." ends as "/a/".
      dropLastSegment(out);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The first segment, with its leading "/" if any, moves to the output whole.
      auto end = in.find('/', 1);
      if (end == std::string_view::npos) end = in.size();
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

std::string resolveReference(std::string_view baseText, std::string_view reference) {
  UriParts base = splitUriReference(baseText);
  UriParts ref = splitUriReference(reference);
  UriParts target;
  std::string path;
  if (ref.scheme) {
    target.scheme = ref.scheme;
    target.authority = ref.authority;
    path = removeDotSegments(ref.path);
    target.query = ref.query;
  } else {
    target.scheme = base.scheme;
    if (ref.authority) {
      target.authority = ref.authority;
      path = removeDotSegments(ref.path);
      target.query = ref.query;
    } else {
      target.authority = base.authority;
      // An empty path takes the base's path unchanged. The query test asks for presence, so "?"
      // replaces the base's query with an empty one.
      if (ref.path.empty()) {
        path = base.path;
        target.query = ref.query ? ref.query : base.query;
      } else {
        // Dot segments are applied after the merge, so that ".." can act on the base's
        // directories: "../g" on "/b/c/d;p" becomes "/b/c/../g", then "/b/g".
        path = removeDotSegments(ref.path.starts_with('/') ? std::string(ref.path)
                                                           : mergePaths(base, ref.path));
        target.query = ref.query;
      }
    }
  }
  // target.path is only a view of `path`, which must stay alive and unchanged until joinUriParts()
  // has copied it.
  target.path = path;
  target.fragment = ref.fragment;
  return joinUriParts(target);
}
