// Escaping of text that is written into line-oriented logs and diagnostics.
#pragma once

#include <string>
#include <string_view>

namespace tandel::base {

// `text` with every ASCII control character (and DEL) written as "\xNN" with
// lowercase hexadecimal digits, so that names from outside cannot steer a
// terminal or forge lines. Everything else is kept byte for byte.
std::string escape_control_characters(std::string_view text);

}  // namespace tandel::base
