#include <string>
#include <string_view>

#include <windows.h>

#include "platform/variable_names.h"
#include "platform/win32/text_win32.h"

namespace tandel::platform {

int compare_variable_names(std::string_view a, std::string_view b) {
  const std::wstring wa = win32::widen(a);
  const std::wstring wb = win32::widen(b);
  // Fails only for invalid arguments, which these are not.
  const int order = CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                         static_cast<int>(wb.size()), TRUE);
  return order - CSTR_EQUAL;
}

}  // namespace tandel::platform
