// veltoctl's start-up: from the command line to the build and the
// result line, with the set-up steps that main runs in between.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/worker_pool.h"
#include "velto/build/filter.h"
#include "velto/exit_status.h"
#include "velto/git/repository.h"
#include "velto/postings/spill_dir.h"

namespace tandel::velto {

inline constexpr std::uint64_t kMinimumMemoryLimitMb = 64;
inline constexpr std::uint64_t kBytesPerMegabyte = 1048576;

// What main lends to the build once set-up is done: everything build_with_git
// takes, plus what the build state is made of (the spill directory, moved in,
// and the postings store's byte limit).
struct BuildRequest {
  git::Repository& repository;  // opened at exactly the worktree
  const std::string& worktree;  // canonical
  const git::ObjectId& commit;
  const std::string& cache_dir;
  const IndexFilter& filter;
  base::WorkerPool& pool;
  SpillDir spill_dir;
  std::uint64_t memory_limit_bytes;  // at least 64 MiB
};

// A finished build: the entries the path filter accepted and the index directory.
struct BuildSuccess {
  std::uint64_t accepted = 0;
  std::string index_dir;
};

// Runs the build: hasher, build state and the index build itself. It owns the request, so the
// spill directory is gone when it returns.
using BuildFunction = std::function<tandel::Result<BuildSuccess>(BuildRequest)>;

// The whole run of `veltoctl` on `args` (the program's file name first): parse,
// set up, build through `build`, release, print the result line. Returns the
// exit status: the parser's (0 or 2) or 0 after the result line. A broken
// invariant ends the process with status 101.
int run_veltoctl(const std::vector<std::string>& args, const BuildFunction& build);

// The cache directory: `cache_path` exactly as given, else <git dir>/tandel/velto
// (created), the git directory being the worktree's `.git` directory, else the
// canonical common directory of the repository opened at the worktree.
tandel::Result<std::string> resolve_cache_dir(const std::optional<std::string>& cache_path,
                                              const std::string& worktree);

// `commit` parsed as 40 hexadecimal digits, else the HEAD commit of the
// repository that contains the worktree.
tandel::Result<git::ObjectId> resolve_commit_id(const std::optional<std::string>& commit,
                                                const std::string& worktree);

// The postings store's byte limit: megabytes × 1,048,576, saturating, at least 64 MiB.
std::uint64_t memory_limit_bytes(std::uint64_t megabytes);

// The memory-limit lines on standard error, each ended by a line feed: the warning
// when `megabytes` is below 64, then the limit line naming `spill_dir`.
std::string memory_limit_lines(std::uint64_t megabytes, std::string_view spill_dir);

// The worker pool's size: `override_text` (VELTO_THREADS) when it is a decimal
// number from 1 on (capped at 65,535), else base::WorkerPool::default_size().
std::size_t worker_pool_size(const char* override_text);

}  // namespace tandel::velto
