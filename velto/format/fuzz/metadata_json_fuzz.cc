// The metadata.json reader on arbitrary bytes: a value or an error, and a
// value written back reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velto/format/serialization.h"

namespace velto = tandel::velto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto metadata = velto::parse_index_metadata(text);
  if (!metadata.ok()) return 0;
  auto again = velto::parse_index_metadata(velto::index_metadata_to_json(*metadata));
  if (!again.ok() || again->version != metadata->version ||
      again->git_revision != metadata->git_revision) {
    std::abort();
  }
  return 0;
}
