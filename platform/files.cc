// What both backends share: the conversion between path texts and paths of
// the file system library, and the list of directories that a termination
// signal removes.
#include "platform/files.h"

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "platform/owned_files.h"

namespace tandel::platform {
namespace {

// How often a directory is removed again while workers keep adding to it.
constexpr int kRemovalAttempts = 100;

struct TerminationList {
  base::Mutex mutex;
  std::uint64_t next_id ABSL_GUARDED_BY(mutex) = 1;
  std::map<std::uint64_t, std::string> dirs ABSL_GUARDED_BY(mutex);
};

TerminationList& termination_list() {
  // Never destroyed: a signal may arrive while static objects are torn down.
  static auto* list = new TerminationList;
  return *list;
}

}  // namespace

RemoveOnTermination::RemoveOnTermination(std::string dir) {
  TerminationList& list = termination_list();
  base::MutexLock lock(list.mutex);
  id_ = list.next_id++;
  list.dirs.emplace(id_, std::move(dir));
}

RemoveOnTermination::RemoveOnTermination(RemoveOnTermination&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

RemoveOnTermination& RemoveOnTermination::operator=(RemoveOnTermination&& other) noexcept {
  if (this != &other) {
    RemoveOnTermination dropped(std::move(*this));
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

RemoveOnTermination::~RemoveOnTermination() {
  if (id_ == 0) return;
  TerminationList& list = termination_list();
  base::MutexLock lock(list.mutex);
  list.dirs.erase(id_);
}

std::filesystem::path fs_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() { release(); }

bool remove_directory_if_unlocked(const std::string& dir) {
  auto lock = DirectoryLock::try_lock(dir);
  if (!lock.ok() || !lock->has_value()) return false;
  std::move(**lock).remove_and_unlock(dir);
  return true;
}

namespace internal {

// The lock is taken and never given back, which the analysis cannot express.
void remove_termination_directories() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  TerminationList& list = termination_list();
  // Held to the end: the process ends right after, and no directory may be
  // registered or given up while the list is being removed.
  list.mutex.lock();
  for (const auto& [id, dir] : list.dirs) {
    for (int attempt = 0; attempt < kRemovalAttempts; ++attempt) {
      (void)remove_tree(dir);
      const auto kind = file_kind(dir, false);
      if (kind.ok() && *kind == FileKind::kNotFound) break;
    }
  }
}

}  // namespace internal
}  // namespace tandel::platform
