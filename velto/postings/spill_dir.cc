#include "velto/postings/spill_dir.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/paths.h"
#include "platform/platform.h"
#include "platform/temp_name.h"

namespace tandel::velto {
namespace {

constexpr std::string_view kPrefix = "velto-spill-";
constexpr int kNameAttempts = 65536;
constexpr std::size_t kRandomChars = 6;

}  // namespace

SpillDir::SpillDir(SpillDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

SpillDir& SpillDir::operator=(SpillDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

SpillDir::~SpillDir() { remove(); }

void SpillDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

tandel::Result<SpillDir> create_spill_dir(const std::string& cache_dir) {
  std::string parent = cache_dir;
  if (!base::is_absolute_path(cache_dir)) {
    ASSIGN_OR_RETURN(cwd, tandel::platform::current_directory());
    parent = base::join_path(cwd, cache_dir);
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    ASSIGN_OR_RETURN(suffix, platform::random_alphanumeric(kRandomChars));
    std::string path = base::join_path(parent, std::string(kPrefix) + suffix);
    std::error_code ec;
    const bool created = std::filesystem::create_directory(path, ec);
    if (created) return SpillDir(std::move(path));
    // Not created without an error: the name exists already as a directory.
    if (!ec || ec == std::errc::file_exists) continue;
    return tandel::Error(tandel::platform::os_error_text(ec.value()) + " at path " +
                         base::quoted_path(path));
  }
  return tandel::Error("too many temporary files exist at path " + base::quoted_path(parent));
}

}  // namespace tandel::velto
