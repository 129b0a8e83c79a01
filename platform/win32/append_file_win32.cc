#include <stdlib.h>

#include "platform/append_file.h"
#include "platform/platform.h"
#include "platform/win32/text_win32.h"

namespace tandel::platform {

Result<std::FILE*> open_for_appending(const std::string& path) {
  _doserrno = 0;
  std::FILE* file = ::_wfopen(win32::widen(path).c_str(), L"ab");
  if (file == nullptr) return Error(ErrorCode::kIo, os_error_text(static_cast<int>(_doserrno)));
  return file;
}

}  // namespace tandel::platform
