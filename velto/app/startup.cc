#include "velto/app/startup.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <new>
#include <system_error>
#include <vector>

#include "base/paths.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/owned_files.h"
#include "platform/platform.h"
#include "velto/app/cli.h"
#include "velto/format/disk_index.h"
#include "velto/postings/spill_dir.h"

namespace tandel::velto {
namespace {

// Writes all of `text` to `stream` and flushes it; a failure is a broken invariant.
void write_or_die(std::FILE* stream, std::string_view text, const char* what) {
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0) {
    tandel::fatal_invariant(std::string("failed printing to ") + what, kInvariantExitStatus);
  }
}

// Standard error only informs: when it is closed or full, the run goes on to
// its result line.
void write_to_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::clearerr(stderr);
}

// Whether `name` is one that a run gives the directories it owns in the
// cache directory: its spill directory, its staging directory, or what it
// moved aside to replace it. Only the exact names count: the cache directory
// may be any folder of the user's (--cache-path is taken as given).
bool is_run_directory_name(std::string_view name) {
  return is_spill_dir_name(name) || is_staging_dir_name(name) || is_replaced_entry_name(name);
}

// Removes the directories that runs which are no longer running left in
// `cache_dir`, under the names runs give them: a run holds the lock of its
// own directories while it lives, so a directory whose lock can be taken
// belongs to a run that is gone. The lock is taken only on a directory
// itself, never on a file or through a link or junction, which are left. A
// cache directory that cannot be read is left to the steps that use it.
void remove_abandoned_run_directories(const std::string& cache_dir) {
  auto names = platform::list_directory(cache_dir);
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    if (is_run_directory_name(name)) {
      platform::remove_directory_if_unlocked(base::join_path(cache_dir, name));
    }
  }
}

// Everything between the parsed command line and the result: the worktree and
// cache directory, the filter, the worker pool, the commit, the repository and
// the spill directory, then the build. Locals are released in reverse order of
// declaration: the repository before the pool, whose destructor shuts it down,
// then the filter and the paths.
tandel::Result<BuildSuccess> set_up_and_build(Build options, const BuildFunction& build) {
  ASSIGN_OR_RETURN(worktree, tandel::platform::canonical_path(options.worktree));
  ASSIGN_OR_RETURN(cache_dir, resolve_cache_dir(options.cache_path, worktree));
  remove_abandoned_run_directories(cache_dir);
  const std::unique_ptr<IndexFilter> filter = make_filter(options.filter);
  ASSIGN_OR_RETURN(pool, base::WorkerPool::create(worker_pool_size(std::getenv("VELTO_THREADS")),
                                                  kInvariantExitStatus));
  ASSIGN_OR_RETURN(commit, resolve_commit_id(options.commit, worktree));
  ASSIGN_OR_RETURN(repository, git::Repository::open(worktree));
  ASSIGN_OR_RETURN(spill_dir, create_spill_dir(cache_dir));
  const std::uint64_t limit = memory_limit_bytes(options.memory_limit);
  write_to_stderr(memory_limit_lines(options.memory_limit, spill_dir.path()));
  return build(BuildRequest{repository, worktree, commit, cache_dir, *filter, *pool,
                            std::move(spill_dir), limit});
}

CliOutput result_record(tandel::Result<BuildSuccess> outcome) {
  if (!outcome.ok()) return CliOutput::failure(outcome.error().message());
  BuildSuccess success = std::move(outcome).value();
  if (!tandel::base::is_valid_utf8(success.index_dir)) {
    tandel::fatal_invariant("cannot serialize disk index path to JSON", kInvariantExitStatus);
  }
  return CliOutput::succeeded(success.accepted, std::move(success.index_dir));
}

}  // namespace

int run_veltoctl(const std::vector<std::string>& args, const BuildFunction& build) {
  Build options;
  {
    const std::unique_ptr<CliCommand> command = cli_command();
    CliParse parsed = command->parse(args, std::cout, std::cerr);
    if (const auto* exit = std::get_if<CliExit>(&parsed)) {
      std::cout.flush();
      std::cerr.flush();
      return exit->status;
    }
    options = std::move(std::get<Cli>(parsed).build);
  }
  const CliOutput output = result_record([&]() -> tandel::Result<BuildSuccess> {
    try {
      return set_up_and_build(std::move(options), build);
    } catch (const std::bad_alloc&) {
      // What the run held is released on the way out here.
      return out_of_memory_error();
    }
  }());
  write_or_die(stdout, output.to_json() + "\n", "stdout");
  return 0;
}

namespace {

// The canonical common directory (else git directory) of the repository opened
// at exactly `worktree`; the repository is released on return.
tandel::Result<std::string> canonical_common_dir(const std::string& worktree) {
  auto repository = git::Repository::open(worktree);
  if (!repository.ok()) {
    const std::string message = "failed to open Git repository: " + repository.error().message();
    return std::move(repository).error().context(message);
  }
  return tandel::platform::canonical_path(repository->common_dir());
}

}  // namespace

namespace {

// The index directory's path goes into the JSON result line, so the cache
// directory must be valid UTF-8; refused before any work is done.
tandel::Status check_reportable(const std::string& cache_dir) {
  if (base::is_valid_utf8(cache_dir)) return {};
  return tandel::Error(ErrorCode::kInvalidArgument,
                       "cache directory path is not valid UTF-8: " +
                           base::quoted_path(base::to_lossy_utf8(cache_dir)));
}

}  // namespace

tandel::Result<std::string> resolve_cache_dir(const std::optional<std::string>& cache_path,
                                              const std::string& worktree) {
  if (cache_path) {
    RETURN_IF_ERROR(check_reportable(*cache_path));
    // A drive's current folder is state of this process: names joined to
    // "C:" as text would land in the drive's root ("C:\name"), and the
    // result line would name a folder that only this process can resolve.
    if (base::is_drive_relative_path(*cache_path)) return platform::absolute_path(*cache_path);
    return *cache_path;
  }
  std::string base = base::join_path(worktree, ".git");
  if (!platform::is_directory(base)) {
    ASSIGN_OR_RETURN(common, canonical_common_dir(worktree));
    base = std::move(common);
  }
  std::string dir = base::join_path(base::join_path(base, "tandel"), "velto");
  RETURN_IF_ERROR(check_reportable(dir));
  RETURN_IF_ERROR(platform::create_directories(dir));
  return dir;
}

tandel::Result<git::ObjectId> resolve_commit_id(const std::optional<std::string>& commit,
                                                const std::string& worktree) {
  if (commit) return git::ObjectId::from_hex(*commit);
  ASSIGN_OR_RETURN(repository, git::Repository::discover(worktree));
  return repository.head_commit_id();
}

std::uint64_t memory_limit_bytes(std::uint64_t megabytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t bytes =
      megabytes > kMax / kBytesPerMegabyte ? kMax : megabytes * kBytesPerMegabyte;
  return std::max(bytes, kMinimumMemoryLimitMb * kBytesPerMegabyte);
}

std::string memory_limit_lines(std::uint64_t megabytes, std::string_view spill_dir) {
  std::string out;
  const std::string minimum = std::to_string(kMinimumMemoryLimitMb);
  if (megabytes < kMinimumMemoryLimitMb) {
    out += "Warning: memory limit " + std::to_string(megabytes) + "MB is below minimum (" +
           minimum + "MB), using " + minimum + "MB instead\n";
  }
  out += "Using memory-bounded indexing with " +
         std::to_string(std::max(megabytes, kMinimumMemoryLimitMb)) +
         "MB limit (spill dir: " + base::to_lossy_utf8(spill_dir) + ")\n";
  return out;
}

std::size_t worker_pool_size(const char* override_text) {
  constexpr std::uint64_t kMaxThreads = 65535;
  const std::string_view text = override_text != nullptr ? override_text : "";
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (!text.empty() && end == text.data() + text.size()) {
    if (ec == std::errc::result_out_of_range) return kMaxThreads;
    if (ec == std::errc() && n >= 1) return static_cast<std::size_t>(std::min(n, kMaxThreads));
  }
  return base::WorkerPool::default_size();
}

}  // namespace tandel::velto
