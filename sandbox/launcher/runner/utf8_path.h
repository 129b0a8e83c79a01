// std::filesystem paths from and to the UTF-8 texts the launcher keeps.
// libstdc++ reads a path made from a char string in the ANSI code page on
// Windows, as the C runtime does, and gives one back in it; made from
// char8_t, a path is UTF-8 on every system. No I/O; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tandel::sandbox::runner {

inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace tandel::sandbox::runner
