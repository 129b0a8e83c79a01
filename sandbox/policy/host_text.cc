/*
 * Lower-cases host text with a built-in Unicode table, and strips trailing dots, brackets or a
 * port. unicode_lower walks the text one UTF-8 character at a time. It lower-cases ASCII directly,
 * copies bytes that are not UTF-8 unchanged, and looks every other code point up in the table.
 */
#include "sandbox/policy/host_text.h"

#include <algorithm>
#include <iterator>

#include "base/utf8.h"

namespace tandel::sandbox::policy {
namespace {

struct LowerMapping {
  char32_t from;
  char32_t to;
};

// A table of our own rather than the C library's: the same lower-case forms
// on every system, whatever locales it has.
constexpr LowerMapping kLowerTable[] = {
#include "sandbox/policy/unicode_lower_table.inc"
};

char32_t lower_code_point(char32_t c) {
  // lower_bound needs kLowerTable sorted ascending by from. A code point absent from the table is
  // returned unchanged.
  const auto* entry =
      std::lower_bound(std::begin(kLowerTable), std::end(kLowerTable), c,
                       [](const LowerMapping& m, char32_t key) { return m.from < key; });
  return entry != std::end(kLowerTable) && entry->from == c ? entry->to : c;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32)
                                               : static_cast<char>(byte));
      ++pos;
      continue;
    }
    char32_t c = 0;
    // A byte that does not start valid UTF-8 is copied as it is and the walk moves on by one byte.
    if (!base::decode_utf8(text, pos, c)) {
      out.push_back(text[pos]);
      ++pos;
      continue;
    }
    // This code point lower-cases to two code points, which a one-to-one table entry cannot hold.
    if (c == 0x130) {  // capital I with dot above: "i" and a combining dot
      out += "i\xCC\x87";
      continue;
    }
    base::append_utf8(out, lower_code_point(c));
  }
  return out;
}

std::string_view strip_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

std::string_view strip_brackets_or_port(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // Without a closing bracket the text is returned whole. Otherwise only the inside is returned,
    // dropping any port after "]".
    return close == std::string_view::npos ? text : text.substr(1, close - 1);
  }
  const std::size_t colon = text.find(':');
  // Text with no colon, or with two or more, is returned whole. A single colon followed only by
  // digits, or by nothing, marks a port, so "example.com:443" gives "example.com" while
  // "example.com:x" stays as it is.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return text;
  }
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return text;
  }
  return text.substr(0, colon);
}

}  // namespace tandel::sandbox::policy
