/*
 * Reads, checks and repairs UTF-8 byte by byte. decode_utf8 turns one sequence into a code point
 * for is_valid_utf8 and the trimming. lead_of and fitting_continuations check each byte against
 * what its lead allows, so utf8_sequence_length accepts only whole sequences and to_lossy_utf8
 * knows how much of a bad one to replace. append_utf8 goes from code point back to bytes.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace tandel::base {

bool decode_utf8(std::string_view text, std::size_t& pos, char32_t& out) {
  // text[pos] is read unchecked, so pos must be below text.size(). pos itself moves only on
  // success.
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
    // Each continuation adds six bits: for "\xC3\xA9" the lead leaves 0x03, then (0x03 << 6) |
    // 0x29 gives 0xE9.
    out = (out << 6) | (b & 0x3F);
  }
  // Overlong forms are caught after decoding: "\xC0\x80" decodes to 0, which is below the two-byte
  // minimum of 0x80.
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
      // The mask tests the top bit of all eight bytes, so byte order does not matter. Any
      // non-ASCII byte sends the loop to the per-byte path, and block skipping resumes after that
      // character.
      if (word & 0x8080808080808080ull) break;
      pos += 8;
    }
    // Needed because the block loop can stop exactly at the end, where text[pos] would be out of
    // range.
    if (pos == n) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else if (!decode_utf8(text, pos, c)) {
      return false;
    }
  }
  return true;
}

namespace {

// What a lead byte announces: the sequence length and the range allowed for
// the second byte (which excludes overlong forms, surrogates and > U+10FFFF).
struct Lead {
  std::size_t length = 0;  // 0: not a lead byte
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Lead lead_of(unsigned char b0) {
  if (b0 < 0x80) return {1};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2};
  if (b0 == 0xE0) return {3, 0xA0, 0xBF};
  if (b0 == 0xED) return {3, 0x80, 0x9F};
  if (b0 >= 0xE1 && b0 <= 0xEF) return {3};
  if (b0 == 0xF0) return {4, 0x90, 0xBF};
  if (b0 == 0xF4) return {4, 0x80, 0x8F};
  if (b0 >= 0xF1 && b0 <= 0xF3) return {4};
  return {};
}

// The number of bytes after the lead that continue the sequence correctly.
std::size_t fitting_continuations(std::string_view text, const Lead& lead) {
  std::size_t n = 0;
  // The loop also stops at the end of text, so a truncated sequence yields a short count rather
  // than a read past the end.
  while (n + 1 < lead.length && n + 1 < text.size()) {
    const auto b = static_cast<unsigned char>(text[n + 1]);
    const unsigned char low = n == 0 ? lead.low : 0x80;
    const unsigned char high = n == 0 ? lead.high : 0xBF;
    if (b < low || b > high) break;
    ++n;
  }
  return n;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const Lead lead = lead_of(static_cast<unsigned char>(text[0]));
  if (lead.length == 0) return 0;
  // For "\xE2\x82" the lead wants 3 bytes but only one continuation fits, so 1 + 1 is not 3 and
  // the result is 0.
  return fitting_continuations(text, lead) + 1 == lead.length ? lead.length : 0;
}

std::string to_lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    const std::size_t n = utf8_sequence_length(rest);
    if (n > 0) {
      out.append(rest.substr(0, n));
      i += n;
      continue;
    }
    // One U+FFFD per maximal ill-formed subpart.
    out += "\xEF\xBF\xBD";
    const Lead lead = lead_of(static_cast<unsigned char>(rest[0]));
    // The skip is the lead plus its fitting continuations. "\xE2\x82" goes whole for one
    // replacement, while after 0xED the byte 0xA0 is above 0x9F, so "\xED\xA0\x80" gives three.
    i += lead.length == 0 ? 1 : fitting_continuations(rest, lead) + 1;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // For U+20AC: 0xE0 | 0x2 = 0xE2, 0x80 | 0x02 = 0x82, and 0x80 | 0x2C = 0xAC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  // Leading: decode forwards.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    char32_t c = 0;
    if (!decode_utf8(text, next, c) || !is_unicode_white_space(c)) break;
    begin = next;
  }
  // Trailing: find the start of the last character each time.
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes to the last character's lead, but never below begin.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    char32_t c = 0;
    // The check next != end stops the trim when the decoded sequence ends before end. For " \xff "
    // only the outer spaces go.
    if (!decode_utf8(text, next, c) || next != end || !is_unicode_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tandel::base
