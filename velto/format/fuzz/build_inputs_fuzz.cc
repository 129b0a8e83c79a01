// The inputs.json reader on arbitrary bytes: a value or an error, and a value
// written back reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velto/format/build_inputs.h"

namespace velto = tandel::velto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto inputs = velto::parse_build_inputs(text);
  if (!inputs.ok()) return 0;
  auto again = velto::parse_build_inputs(velto::build_inputs_to_json(*inputs));
  if (!again.ok() || !(*again == *inputs)) std::abort();
  return 0;
}
