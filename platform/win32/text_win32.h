// UTF-8 <-> UTF-16 conversion for the Windows backend.
#pragma once

#include <string>
#include <string_view>

namespace tandel::platform::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace tandel::platform::win32
