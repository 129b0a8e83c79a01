// What both backends share of the process layer.
#include "platform/process.h"

#include "base/utf8.h"

namespace tandel::platform {

namespace {

void append_utf16(std::u16string& out, std::string_view utf8) {
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c = 0;
    // A byte that does not decode becomes U+FFFD, and only that one byte is skipped.
    if (!base::decode_utf8(utf8, pos, c)) {
      c = U'\uFFFD';
      ++pos;
    }
    // Example: U+1F600 less 0x10000 is 0xF600, giving the pair 0xD83D, 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
}

}  // namespace

std::u16string environment_block(const std::vector<std::string>& entries) {
  std::u16string block;
  for (const std::string& entry : entries) {
    append_utf16(block, entry);
    block.push_back(u'\0');
  }
  // This extra 0 ends the block, so an empty list gives one 0 unit.
  block.push_back(u'\0');
  return block;
}

}  // namespace tandel::platform
