// The alternates reader on arbitrary bytes: entries that are never empty,
// on lines that never go back (a line may hold two, after a closing quote)
// and lie within the text, and no read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velto/git/alternates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 1;
  for (const char c : input) lines += c == '\n';
  std::size_t last_line = 0;
  for (const auto& entry : tandel::velto::git::parse_alternates(input)) {
    if (entry.path.empty() || entry.line < last_line || entry.line > lines) std::abort();
    last_line = entry.line;
  }
  return 0;
}
