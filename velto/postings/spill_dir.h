// The spill directory: a temporary directory inside the cache directory that
// holds the postings store's segment files, removed with its contents by
// whoever owns it last (the build state, then the merge).
#pragma once

#include <string>

#include "base/error.h"

namespace tandel::velto {

class SpillDir {
 public:
  // Takes over the existing directory `path`.
  explicit SpillDir(std::string path) : path_(std::move(path)) {}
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
};

// Creates "velto-spill-" + 6 random characters (A-Z, a-z, 0-9) inside
// `cache_dir` (the current directory joined with it when it is relative),
// trying up to 65,536 names. Errors: the file system's error + " at path " +
// the quoted attempted path; "too many temporary files exist at path " + the
// quoted parent when every name is taken.
tandel::Result<SpillDir> create_spill_dir(const std::string& cache_dir);

}  // namespace tandel::velto
