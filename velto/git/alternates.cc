#include "velto/git/alternates.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

namespace tandel::velto::git {
namespace {

constexpr char kComment = '#';
constexpr char kQuote = '"';
constexpr char kEscape = '\\';

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// The path quoted at the start of `text` (which starts with a quote) and the
// length of the quoted form, closing quote included; nothing when the
// quoting is broken.
std::optional<std::pair<std::string, std::size_t>> unquote(std::string_view text) {
  std::string out;
  std::size_t at = 1;
  while (at < text.size()) {
    const char c = text[at++];
    if (c == kQuote) return std::pair(std::move(out), at);
    if (c != kEscape) {
      out.push_back(c);
      continue;
    }
    if (at >= text.size()) return std::nullopt;
    const char escaped = text[at++];
    switch (escaped) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case kEscape:
      case kQuote:
        out.push_back(escaped);
        break;
      case '0':
      case '1':
      case '2':
      case '3': {
        // Three octal digits, the first no more than 3: one byte.
        if (text.size() - at < 2 || !is_octal_digit(text[at]) || !is_octal_digit(text[at + 1])) {
          return std::nullopt;
        }
        const int value = (escaped - '0') << 6 | (text[at] - '0') << 3 | (text[at + 1] - '0');
        out.push_back(static_cast<char>(value));
        at += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<AlternatesEntry> parse_alternates(std::string_view text) {
  text = text.substr(0, std::min(text.find('\0'), text.size()));
  std::vector<AlternatesEntry> entries;
  std::size_t line = 1;
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    const std::size_t line_end = std::min(rest.find('\n'), rest.size());
    std::string path;
    std::size_t consumed = line_end;
    std::optional<std::pair<std::string, std::size_t>> quoted;
    if (rest.front() == kQuote) quoted = unquote(rest);
    if (quoted) {
      std::tie(path, consumed) = std::move(*quoted);
    } else if (rest.front() != kComment) {
      path.assign(rest.substr(0, line_end));
      if (!path.empty() && path.back() == '\r') path.pop_back();
    }
    if (!path.empty()) entries.push_back({std::move(path), line});
    // The byte that ends the entry (a line feed, or what follows a closing
    // quote) is passed over.
    const std::size_t next = std::min(consumed + 1, rest.size());
    line += static_cast<std::size_t>(std::count(rest.begin(), rest.begin() + next, '\n'));
    at += next;
  }
  return entries;
}

}  // namespace tandel::velto::git
