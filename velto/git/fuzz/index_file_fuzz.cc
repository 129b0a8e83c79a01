// The index file reader on arbitrary bytes: a match or an error, never a read
// past the input. The path looked up is the input's first line, so that
// matches are reached too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velto/git/index_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view path =
      newline == std::string_view::npos ? ".gitmodules" : input.substr(0, newline);
  const std::string_view bytes =
      newline == std::string_view::npos ? input : input.substr(newline + 1);
  (void)tandel::velto::git::find_index_file_entry(bytes, path);
  return 0;
}
