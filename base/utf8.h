// UTF-8 for names, paths and arguments that arrive as raw bytes: decoding,
// validation, sequence lengths and lossy repair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tandel::base {

// Decodes the character at `pos` (below `text.size()`) and advances past it. False, leaving `pos`
// alone, on a malformed, truncated, overlong or surrogate sequence.
bool decode_utf8(std::string_view text, std::size_t& pos, char32_t& out);

// Whether all of `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The length (1 to 4) of the well-formed UTF-8 sequence at the start of `text`,
// or 0 when it does not start with one (or is empty). Overlong forms,
// surrogates and code points above U+10FFFF are not well-formed.
std::size_t utf8_sequence_length(std::string_view text);

// `text` with every maximal ill-formed part replaced by U+FFFD.
std::string to_lossy_utf8(std::string_view text);

// Appends the UTF-8 encoding of the code point `c`.
void append_utf8(std::string& out, char32_t c);

// Whether `c` has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without White_Space at either end. Bytes that are not UTF-8 count as
// text, not space.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace tandel::base
