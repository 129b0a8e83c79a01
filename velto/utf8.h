// UTF-8 sequences and lossy repair for texts that arrive as raw bytes
// (arguments, paths); whole-text validation is tandel::base::is_valid_utf8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velto {

// The length (1 to 4) of the well-formed UTF-8 sequence at the start of `text`,
// or 0 when it does not start with one (or is empty). Overlong forms,
// surrogates and code points above U+10FFFF are not well-formed.
std::size_t utf8_sequence_length(std::string_view text);

// `text` with every maximal ill-formed part replaced by U+FFFD.
std::string to_lossy_utf8(std::string_view text);

}  // namespace velto
