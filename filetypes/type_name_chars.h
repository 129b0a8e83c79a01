// Which characters a file-type name may contain.
#pragma once

#include <string_view>

namespace tandel::filetypes {

// True when every character of `name` is alphanumeric: an ASCII letter or
// digit, or a non-ASCII character that is Alphabetic or of general category
// Nd, Nl or No. Text that is not valid UTF-8 fails. The empty name passes.
bool is_alphanumeric_name(std::string_view name);

}  // namespace tandel::filetypes
