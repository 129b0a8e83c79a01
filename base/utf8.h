// UTF-8 decoding for names and paths that arrive as raw bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace tandel::base {

// Decodes the character at `pos` (below `text.size()`) and advances past it. False, leaving `pos`
// alone, on a malformed, truncated, overlong or surrogate sequence.
bool decode_utf8(std::string_view text, std::size_t& pos, char32_t& out);

// Whether all of `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace tandel::base
