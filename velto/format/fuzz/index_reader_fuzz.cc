// The index reader on arbitrary bytes: the input is cut into index.bin and
// postings.bin at a point its first two bytes give; the table, the postings
// and the metadata block parse to a value or an error, never a read out of
// bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velto/format/index_reader.h"

namespace velto = tandel::velto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cut = (data[0] | data[1] << 8) % (size - 1);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string_view index_bin = bytes.substr(0, cut);
  const std::string_view postings_bin = bytes.substr(cut);
  auto table = velto::parse_index_table(index_bin, postings_bin);
  const std::string_view block = table.ok() ? index_bin.substr(table->metadata_offset) : bytes;
  auto metadata = velto::parse_metadata_block(block);
  (void)metadata;
  return 0;
}
