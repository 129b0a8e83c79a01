#include "sandbox/policy/host_text.h"

#include <clocale>
#include <cwctype>

#include <locale.h>

#include "base/utf8.h"

namespace tandel::sandbox::policy {
namespace {

// The C library's Unicode case tables, independent of the process's locale.
locale_t unicode_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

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
    base::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale)));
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
