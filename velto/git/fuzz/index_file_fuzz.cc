// The index file reader on arbitrary bytes: a match or an error, never a read
// past the input. The path looked up is the input's first line, so that
// matches are reached too; what follows a kSharedMark is the shared index
// that a split index names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velto/git/index_file.h"

namespace {

constexpr std::string_view kSharedMark("\0SHARED\0", 8);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view path =
      newline == std::string_view::npos ? ".gitmodules" : input.substr(0, newline);
  std::string_view bytes = newline == std::string_view::npos ? input : input.substr(newline + 1);
  std::string_view shared;
  if (const std::size_t mark = bytes.find(kSharedMark); mark != std::string_view::npos) {
    shared = bytes.substr(mark + kSharedMark.size());
    bytes = bytes.substr(0, mark);
  }
  // Its own buffers, so that the sanitizers see a read past either one.
  const std::string main_file(bytes);
  const std::string shared_file(shared);
  (void)tandel::velto::git::find_index_file_entry(
      main_file, path,
      [&](const std::string&) -> tandel::Result<std::string> { return shared_file; });
  return 0;
}
