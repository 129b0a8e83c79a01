#include <cerrno>

#include "platform/append_file.h"
#include "platform/platform.h"

namespace tandel::platform {

Result<std::FILE*> open_for_appending(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return Error(ErrorCode::kIo, os_error_text(errno));
  return file;
}

}  // namespace tandel::platform
