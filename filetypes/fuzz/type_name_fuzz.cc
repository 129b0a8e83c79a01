// The file-type name rules on arbitrary bytes: a name is accepted exactly
// when it is alphanumeric and not "all", and a refused definition leaves the
// builder unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "filetypes/type_name_chars.h"
#include "filetypes/types.h"

namespace filetypes = tandel::filetypes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const bool alphanumeric = filetypes::is_alphanumeric_name(name);
  filetypes::TypeTableBuilder builder;
  const tandel::Status added = builder.add_type_glob(name, "*.x");
  if (added.ok() != (alphanumeric && name != "all")) std::abort();
  if (!added.ok() && !builder.type_map().empty()) std::abort();
  if (added.ok()) {
    builder.select_type(name);
    auto matcher = filetypes::build_type_matcher(builder);
    if (!matcher.ok() || !matcher->matches("dir/file.x") || matcher->matches("file.y")) {
      std::abort();
    }
  }
  return 0;
}
