#include "sandbox/policy/host_text.h"

#include <clocale>
#include <cwctype>

#include <locale.h>

#include "base/utf8.h"
#include "sandbox/json/json.h"

namespace tandel::sandbox::policy {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character that ends at `end`, or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    std::size_t pos = end - len;
    char32_t c = 0;
    if (base::decode_utf8(text, pos, c) && pos == end) return is_unicode_space(c) ? len : 0;
  }
  return 0;
}

// The C library's Unicode case tables, independent of the process's locale.
locale_t unicode_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    char32_t c = 0;
    if (!base::decode_utf8(text, pos, c) || !is_unicode_space(c)) break;
    begin = pos;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = unicode_locale();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32)
                                               : static_cast<char>(byte));
      ++pos;
      continue;
    }
    const std::size_t begin = pos;
    char32_t c = 0;
    if (!base::decode_utf8(text, pos, c)) {
      out.push_back(text[pos]);
      ++pos;
      continue;
    }
    if (c == 0x130) {  // capital I with dot above: "i" and a combining dot
      out += "i\xCC\x87";
      continue;
    }
    if (locale == static_cast<locale_t>(0)) {
      out.append(text.substr(begin, pos - begin));
      continue;
    }
    json::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale)));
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
    return close == std::string_view::npos ? text : text.substr(1, close - 1);
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return text;
  }
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return text;
  }
  return text.substr(0, colon);
}

}  // namespace tandel::sandbox::policy
