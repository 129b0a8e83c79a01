/*
 * Builds and inspects path texts with plain string work, choosing the separator rules at compile
 * time by _WIN32. quoted_path relies on utf8_sequence_length to tell well-formed multibyte runs,
 * which it copies unchanged, from stray bytes, which it escapes one by one.
 */
#include "base/paths.h"

#include <cctype>

#include "base/utf8.h"

namespace tandel::base {

std::string join_path(std::string_view base, std::string_view name) {
#ifdef _WIN32
  constexpr char separator = '\\';
#else
  constexpr char separator = '/';
#endif
  std::string out(base);
  // An empty base gets no separator, so join_path("", "c") is "c". On Windows a base ending in '/'
  // or '\\' already counts as ending in one.
  if (!out.empty() && out.back() != '/' && out.back() != separator) out.push_back(separator);
  out.append(name);
  return out;
}

bool is_absolute_path(std::string_view path) {
#ifdef _WIN32
  // "\\server\share\x", "\\?\C:\x" and "C:\x". The C++ library takes
  // the "\\?\" form for relative; "\x" and "C:x" depend on the current
  // drive or its current directory.
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  // Two leading separators in either direction are enough here. "/a", with one separator, falls
  // through and then fails the drive test.
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 &&
         path[1] == ':' && separator(path[2]);
#else
  return path.starts_with('/');
#endif
}

bool is_drive_relative_path(std::string_view path) {
#ifdef _WIN32
  // "C:" alone counts because of the size-2 case. "1:" fails isalpha, and "C:\a" or "C:/a" are
  // absolute instead.
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 &&
         path[1] == ':' && (path.size() == 2 || (path[2] != '\\' && path[2] != '/'));
#else
  (void)path;
  return false;
#endif
}

namespace {

std::size_t last_separator(std::string_view path) {
#ifdef _WIN32
  return path.find_last_of("/\\");
#else
  return path.find_last_of('/');
#endif
}

}  // namespace

std::string_view last_path_name(std::string_view path) {
  const std::size_t sep = last_separator(path);
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

std::string_view parent_path(std::string_view path) {
  const std::size_t sep = last_separator(path);
  if (sep == std::string_view::npos) return {};
  // A separator at index 0 is kept as the root, so "/a" gives "/" while "/a/b" gives "/a". For
  // "a/" the parent is "a" and the last name is empty.
  return path.substr(0, sep == 0 ? 1 : sep);
}

std::string quoted_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < path.size()) {
    // A result of 1 is one ASCII byte that may still need escaping below. 2 to 4 is a whole
    // well-formed sequence. 0 escapes only this byte, so the next byte is checked afresh.
    const std::size_t valid = utf8_sequence_length(path.substr(i));
    if (valid == 0) {
      const auto byte = static_cast<unsigned char>(path[i]);
      out += "\\x";
      out.push_back(kUpperHex[byte >> 4]);
      out.push_back(kUpperHex[byte & 0xF]);
      ++i;
      continue;
    }
    if (valid > 1) {
      out.append(path.substr(i, valid));
      i += valid;
      continue;
    }
    const auto c = static_cast<unsigned char>(path[i++]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tandel::base
