#include "base/escape.h"

namespace tandel::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, unsigned value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

// The code point of a C1 control (U+0080 to U+009F) or a line or paragraph
// separator (U+2028, U+2029) encoded at the start of `rest`, or 0.
unsigned line_breaking_character(std::string_view rest) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  if (rest.size() >= 2 && byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return byte(1);
  if (rest.size() >= 3 && byte(0) == 0xE2 && byte(1) == 0x80 &&
      (byte(2) == 0xA8 || byte(2) == 0xA9)) {
    return 0x2000u + (byte(2) - 0x80u);
  }
  return 0;
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      append_hex(out, byte, 2);
    } else if (const unsigned c = byte >= 0xC2 ? line_breaking_character(text.substr(i)) : 0;
               c != 0) {
      out += "\\u";
      append_hex(out, c, 4);
      i += c < 0x100 ? 1 : 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace tandel::base
