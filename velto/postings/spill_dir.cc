/*
 * Owns a temporary spill directory. create_spill_dir picks a random name under the absolute cache
 * path, creates and locks the directory and wraps it in a SpillDir. A SpillDir registers its path
 * for removal on termination and removes the tree when it is destroyed or assigned over. A locked
 * directory is removed through its lock, and an unlocked one directly. A move hands over the path,
 * the lock and the registration and leaves an empty path behind, which remove() treats as nothing
 * to do.
 */
#include "velto/postings/spill_dir.h"

#include <algorithm>
#include <utility>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/owned_files.h"
#include "platform/platform.h"
#include "platform/temp_name.h"

namespace tandel::velto {
namespace {

// Bounds the retries when names keep turning out to be in use.
constexpr int kNameAttempts = 65536;
constexpr std::size_t kRandomChars = 6;

}  // namespace

// on_termination_ is built from path_, which is declared before it and so already holds the
// moved-in string; reordering the members would break this.
SpillDir::SpillDir(std::string path)
    : path_(std::move(path)), on_termination_(std::in_place, path_) {}

SpillDir::SpillDir(std::string path, platform::DirectoryLock lock)
    : path_(std::move(path)), lock_(std::move(lock)), on_termination_(std::in_place, path_) {}

// std::exchange leaves other with an empty path, so its destructor removes nothing.
SpillDir::SpillDir(SpillDir&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      lock_(std::exchange(other.lock_, std::nullopt)),
      on_termination_(std::exchange(other.on_termination_, std::nullopt)) {}

SpillDir& SpillDir::operator=(SpillDir&& other) noexcept {
  if (this != &other) {
    // The directory this object owned is removed before it takes over other's.
    remove();
    path_ = std::exchange(other.path_, {});
    lock_ = std::exchange(other.lock_, std::nullopt);
    on_termination_ = std::exchange(other.on_termination_, std::nullopt);
  }
  return *this;
}

SpillDir::~SpillDir() { remove(); }

void SpillDir::remove() noexcept {
  if (path_.empty()) return;
  if (lock_) {
    std::move(*lock_).remove_and_unlock(path_);
    lock_.reset();
  } else {
    (void)platform::remove_tree(path_);
  }
  // The termination registration is dropped only after the tree is gone, so a signal during
  // removal is still covered.
  on_termination_.reset();
  path_.clear();
}

bool is_spill_dir_name(std::string_view name) {
  // For example, the prefix plus "aB3x9Z" passes, while a seventh character or a dash in the
  // suffix fails.
  if (name.size() != kSpillDirPrefix.size() + kRandomChars || !name.starts_with(kSpillDirPrefix)) {
    return false;
  }
  return std::all_of(name.begin() + kSpillDirPrefix.size(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

tandel::Result<SpillDir> create_spill_dir(const std::string& cache_dir) {
  // An absolute path means the path held by SpillDir does not depend on the current directory.
  ASSIGN_OR_RETURN(parent, platform::absolute_path(cache_dir));
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    ASSIGN_OR_RETURN(suffix, platform::random_alphanumeric(kRandomChars));
    std::string path = base::join_path(parent, std::string(kSpillDirPrefix) + suffix);
    // Registered before it exists, so that a signal in the moment after its
    // creation still removes it; the directory's own registration follows.
    const platform::RemoveOnTermination until_owned(path);
    const tandel::Result<bool> created = platform::create_directory(path);
    if (!created.ok()) {
      return tandel::Error(created.error().message() + " at path " + base::quoted_path(path));
    }
    // false means the name already exists; a real failure has returned above.
    if (!*created) continue;  // the name is in use
    // Another run's clean-up may take a directory in the moment before it
    // is locked; then the name is given up like one in use.
    auto lock = platform::DirectoryLock::try_lock(path);
    // Only a lock actually taken hands the directory to SpillDir, whose own registration covers it
    // before until_owned goes out of scope.
    if (lock.ok() && lock->has_value()) return SpillDir(std::move(path), std::move(**lock));
    const auto kind = platform::file_kind(path, false);
    // A lock held by another run, or a directory that vanished before it could be locked, counts
    // as a name in use. Any other failure removes the directory and reports the lock's error.
    if (lock.ok() || (kind.ok() && *kind == platform::FileKind::kNotFound)) continue;
    (void)platform::remove_tree(path);
    return tandel::Error(lock.error().message() + " at path " + base::quoted_path(path));
  }
  return tandel::Error("too many temporary files exist at path " + base::quoted_path(parent));
}

}  // namespace tandel::velto
