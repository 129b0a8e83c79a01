// Escaping of text that is written into line-oriented logs and diagnostics.
#pragma once

#include <string>
#include <string_view>

namespace tandel::base {

// `text` with every ASCII control character (and DEL) written as "\xNN", and
// every C1 control character (U+0080 to U+009F) and the line and paragraph
// separators (U+2028, U+2029) as "\uNNNN", with lowercase hexadecimal digits,
// so that names from outside cannot steer a terminal or forge lines in a
// reader that breaks lines at them. Everything else (bytes that are not UTF-8
// included) is kept byte for byte.
std::string escape_control_characters(std::string_view text);

}  // namespace tandel::base
