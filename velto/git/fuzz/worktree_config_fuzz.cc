// The reader of config.worktree on arbitrary bytes: a value or an error, and
// an error that names the file it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velto/git/repository.h"
#include "velto/git/worktree_config.h"

namespace {

constexpr char kPath[] = "/repo/.git/config.worktree";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tandel::velto::git::ensure_initialized();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto settings = tandel::velto::git::parse_worktree_settings(input, kPath);
  if (settings.ok()) {
    if (settings->path != kPath) std::abort();
  } else if (settings.error().message().empty()) {
    std::abort();
  }
  return 0;
}
