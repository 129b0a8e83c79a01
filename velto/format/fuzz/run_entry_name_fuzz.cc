// The names of staging directories and of entries moved aside, recognised in
// arbitrary bytes: a name is taken for one only when the writer would give
// exactly that name, and never for both.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velto/format/disk_index.h"

namespace velto = tandel::velto;

namespace {

constexpr std::size_t kHexDigits = 40;

// The name that `make` gives for the commit and the two numbers read back
// from `name`, in which they follow `infix`; empty when they do not read.
template <typename Make>
std::string made_again(std::string_view name, std::string_view infix, int random_base, Make make) {
  const std::string_view numbers = name.substr(kHexDigits + infix.size());
  const std::size_t dot = numbers.find('.');
  std::uint64_t pid = 0;
  std::uint64_t random = 0;
  const char* pid_end = numbers.data() + dot;
  const char* end = numbers.data() + numbers.size();
  if (std::from_chars(numbers.data(), pid_end, pid).ptr != pid_end ||
      std::from_chars(pid_end + 1, end, random, random_base).ptr != end) {
    return {};
  }
  return make(name.substr(0, kHexDigits), pid, random);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const bool staging = velto::is_staging_dir_name(name);
  const bool replaced = velto::is_replaced_entry_name(name);
  if (staging && replaced) std::abort();
  if (staging && made_again(name, velto::kStagingInfix, 16, velto::staging_dir_name) != name) {
    std::abort();
  }
  if (replaced && made_again(name, velto::kReplacedInfix, 10, velto::replaced_entry_name) != name) {
    std::abort();
  }
  return 0;
}
