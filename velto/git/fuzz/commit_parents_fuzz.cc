// The commit parser on arbitrary bytes: parents or an error, never a read
// past the input.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "velto/git/commit_parents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<git_oid> parents;
  auto parsed = tandel::velto::git::parse_commit_parents(
      std::string_view(reinterpret_cast<const char*>(data), size), parents);
  return parsed.ok() && parents.size() > size ? 1 : 0;
}
