// The pack index head and pack header readers on arbitrary bytes: a layout
// or an error, never a read past the input, and a layout whose parts lie
// within the file size it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velto/git/pack_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)tandel::velto::git::parse_pack_header(input);
  // The input as the whole file, and as the head of a larger one.
  for (const std::uint64_t file_size : {std::uint64_t{size}, std::uint64_t{size} * 3 + 40}) {
    const auto layout = tandel::velto::git::parse_pack_index_head(input, file_size);
    if (!layout.ok()) continue;
    const std::uint64_t ids_end = layout->ids_offset + layout->objects * layout->id_stride;
    if (ids_end > layout->pack_checksum_offset ||
        layout->pack_checksum_offset + 2 * tandel::velto::git::kPackIdBytes != file_size) {
      std::abort();
    }
  }
  return 0;
}
