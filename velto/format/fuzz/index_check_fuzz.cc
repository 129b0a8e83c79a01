// The index check's parsers on arbitrary bytes: the first 16 bytes are
// index.bin's header, the next 16 the first and last table entries, the next
// 8 the sizes of index.bin and postings.bin, the rest the head of the last
// postings record. Each gives a value or "no", never a read out of bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "velto/format/index_check.h"

namespace check = tandel::velto::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view header = bytes.substr(0, 16);
  const std::string_view first = bytes.substr(std::min<std::size_t>(size, 16), 8);
  const std::string_view last = bytes.substr(std::min<std::size_t>(size, 24), 8);
  std::uint32_t sizes[2] = {};
  if (size >= 40) std::memcpy(sizes, data + 32, sizeof sizes);
  const std::string_view head = bytes.substr(std::min<std::size_t>(size, 40));
  const auto layout = check::parse_index_header(header, sizes[0]);
  if (layout && layout->entries > 0 &&
      (layout->last_entry_at < layout->first_entry_at || layout->root_at >= sizes[0])) {
    __builtin_trap();  // the layout must lie inside the file
  }
  (void)check::entry_offset(first);
  if (const auto offset = check::entry_offset(last)) {
    (void)check::record_ends_at(head, *offset, sizes[1]);
  }
  return 0;
}
