// veltoctl: builds the code-search index of one git commit and reports the
// outcome as one JSON line. Start-up lives in startup.cc;
// this file holds the entry and the one call into the build.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/limits.h"
#include "platform/platform.h"
#include "velto/app/startup.h"
#include "velto/build/build.h"
#include "velto/build/index_builder.h"
#include "velto/git/repository.h"
#include "velto/grams/ngrams.h"
#include "velto/postings/spillable_index.h"

namespace {

// Limits below this hand large heap blocks back to the system when freed.
constexpr std::uint64_t kHeapKeepsLargeBlocksFromLimit = std::uint64_t{1} << 30;
// What counts as a large heap block then: the allocator's own default.
constexpr std::size_t kLargeAllocationBytes = std::size_t{128} << 10;
// Limits from this one have room for the heap to keep some headroom per
// thread (up to nine heaps of kHeapHeadroomBytes on eight threads).
constexpr std::uint64_t kHeapHeadroomFromLimit = std::uint64_t{2} << 30;
// What each heap takes beyond its need when it grows and keeps when it
// shrinks: per-document buffers come and go, and each trim and regrowth
// faulted their pages in afresh.
constexpr std::size_t kHeapHeadroomBytes = std::size_t{16} << 20;

// The one build of the run: the hasher and the postings store (with its limit
// and the spill directory) form the shared build state, which build_with_git
// consumes; the spill directory is gone when it returns.
tandel::Result<tandel::velto::BuildSuccess> build_index(tandel::velto::BuildRequest request) {
  // Mapped pack windows are resident memory too: an eighth of the limit.
  tandel::velto::git::limit_pack_memory(request.memory_limit_bytes / 8);
  // Under a small limit, blobs, gram lists and delta bases that the heap
  // would keep after their document (over 100 MiB on the Linux source at
  // -M 64) go back at once. Above it, the limit has room for what the heap
  // keeps, and reusing it is faster than mapping every large block anew.
  if (request.memory_limit_bytes < kHeapKeepsLargeBlocksFromLimit) {
    tandel::platform::map_large_allocations(kLargeAllocationBytes);
  }
  if (request.memory_limit_bytes >= kHeapHeadroomFromLimit) {
    tandel::platform::keep_heap_headroom(kHeapHeadroomBytes);
  }
  auto index = std::make_unique<tandel::velto::SpillableIndex>(
      std::make_unique<tandel::velto::SparseFreqHasher>(), request.memory_limit_bytes,
      std::move(request.spill_dir), tandel::platform::resident_memory_bytes);
  auto builder = std::make_unique<tandel::velto::IndexBuilder>(request.worktree, request.commit,
                                                               std::move(index));
  auto built = tandel::velto::build_with_git(std::move(builder), request.repository,
                                             request.worktree, request.commit, request.cache_dir,
                                             request.filter, request.pool);
  if (!built.ok()) return std::move(built).error();
  return tandel::velto::BuildSuccess{built->first, std::move(built->second.final_dir)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = tandel::platform::process_arguments(argc, argv);
  tandel::platform::open_closed_standard_streams();
  // Before any thread starts, so that every thread leaves the signals to the
  // one that removes the run's directories. Without it a signal ends the run
  // as before.
  (void)tandel::platform::install_termination_cleanup();
#ifdef SIGPIPE
  // A closed standard output is a write error (exit status 101), not a signal.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // The merge sizes its fan-in to the descriptors it may open.
  tandel::platform::raise_open_file_limit();
  // Lines end in a line feed alone, on Windows too.
  tandel::platform::set_binary_stdout();
  tandel::platform::set_binary_stderr();
  return tandel::velto::run_veltoctl(args, build_index);
}
