#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace tandel::base {

bool decode_utf8(std::string_view text, std::size_t& pos, char32_t& out) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    out = lead;
    ++pos;
    return true;
  }
  std::size_t len = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    len = 2;
    min = 0x80;
    out = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    min = 0x800;
    out = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    min = 0x10000;
    out = lead & 0x07;
  } else {
    return false;
  }
  if (text.size() - pos < len) return false;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return false;
    out = (out << 6) | (b & 0x3F);
  }
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return false;
  pos += len;
  return true;
}

bool is_valid_utf8(std::string_view text) {
  // Paths and source text are mostly ASCII: runs of eight ASCII bytes are
  // skipped with one test, and a short tail costs one comparison per byte.
  const std::size_t n = text.size();
  std::size_t pos = 0;
  char32_t c;
  while (pos < n) {
    while (n - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, sizeof word);
      if (word & 0x8080808080808080ull) break;
      pos += 8;
    }
    if (pos == n) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else if (!decode_utf8(text, pos, c)) {
      return false;
    }
  }
  return true;
}

}  // namespace tandel::base
