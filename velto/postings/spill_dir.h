// The spill directory: a temporary directory inside the cache directory that
// holds the postings store's segment files, removed with its contents by
// whoever owns it last (the build state, then the merge), or by a
// termination signal. The run that creates it holds its lock until it is
// removed, so a later run can tell the directory of a run that died (no
// lock held) from that of a live one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace tandel::velto {

// The spill directory's name: this prefix and six random characters.
inline constexpr std::string_view kSpillDirPrefix = "velto-spill-";

// Whether `name` is, whole, a name that create_spill_dir gives: the prefix
// and exactly six of the characters A-Z, a-z and 0-9.
bool is_spill_dir_name(std::string_view name);

class SpillDir {
 public:
  // Takes over the existing directory `path`, without its lock.
  explicit SpillDir(std::string path);
  // Takes over the existing directory `path` and the lock held on it.
  SpillDir(std::string path, platform::DirectoryLock lock);
  SpillDir(SpillDir&& other) noexcept;
  SpillDir& operator=(SpillDir&& other) noexcept;
  SpillDir(const SpillDir&) = delete;
  SpillDir& operator=(const SpillDir&) = delete;
  // Removes the directory with everything in it; failures are ignored.
  ~SpillDir();

  const std::string& path() const { return path_; }

 private:
  void remove() noexcept;

  std::string path_;  // empty once moved from
  std::optional<platform::DirectoryLock> lock_;
  std::optional<platform::RemoveOnTermination> on_termination_;
};

// Creates "velto-spill-" + 6 random characters (A-Z, a-z, 0-9) inside
// `cache_dir` (the current directory joined with it when it is relative),
// trying up to 65,536 names, and locks it. A name taken by another run, or a
// directory that another run removed before it was locked, counts as a name
// in use. Errors: the file system's error + " at path " +
// the quoted attempted path; "too many temporary files exist at path " + the
// quoted parent when every name is taken.
tandel::Result<SpillDir> create_spill_dir(const std::string& cache_dir);

}  // namespace tandel::velto
