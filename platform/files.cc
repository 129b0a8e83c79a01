// What both backends share: the list of directories that a termination
// signal removes.
#include "platform/files.h"

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "base/mutex.h"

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

std::filesystem::path utf8_path(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

// The lock is taken and never given back, which the analysis cannot express.
void remove_termination_directories() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  TerminationList& list = termination_list();
  // Held to the end: the process ends right after, and no directory may be
  // registered or given up while the list is being removed.
  list.mutex.lock();
  for (const auto& [id, dir] : list.dirs) {
    for (int attempt = 0; attempt < kRemovalAttempts; ++attempt) {
      std::error_code ec;
      const std::filesystem::path path = utf8_path(dir);
      std::filesystem::remove_all(path, ec);
      if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) break;
    }
  }
}

}  // namespace internal
}  // namespace tandel::platform
