// JSON string literals as both programs write them in their JSON lines.
#pragma once

#include <string>
#include <string_view>

namespace tandel::base {

// Appends `text` between double quotes with JSON's escapes: \" \\ \b \t \n
// \f \r, other control characters as \u00XX; every other byte as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tandel::base
