// The parallel build driver on the Linux 6.1 corpus (bench/kernel_corpus.sh;
// VELTO_BENCH_REPO overrides its path): the bare tree walk on one thread, then
// the walk feeding consumers on pools of 1 to 8 threads, with consumers that
// only drop entries (the cost of the walk, the channel and the pool) and with
// consumers that read every blob (the read floor that indexing builds on).
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <git2.h>

#include "base/worker_pool.h"
#include "velto/build/build_driver.h"
#include "velto/exit_status.h"
#include "velto/git/repository.h"
#include "velto/git/tree_walk.h"

namespace {

// repo stays empty whenever the corpus cannot be found or opened; commit is only meaningful once
// repo is set, and every benchmark checks repo through have_corpus() before using either.
struct Corpus {
  std::optional<tandel::velto::git::Repository> repo;
  tandel::velto::git::ObjectId commit;
};

// The function-local static runs the lookup once per process, on the first call. VELTO_BENCH_REPO
// wins; without it the path is $HOME/.cache/tandel-bench/linux-6.1; with neither it is empty. Any
// failure (no path, open error, no head commit) returns the empty Corpus instead of an error, so
// benchmarks skip rather than abort.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    const char* env = std::getenv("VELTO_BENCH_REPO");
    const char* home = std::getenv("HOME");
    const std::string path = env != nullptr ? env
                             : home != nullptr
                                 ? std::string(home) + "/.cache/tandel-bench/linux-6.1"
                                 : std::string();
    if (path.empty() || !std::filesystem::exists(path)) return out;
    auto repo = tandel::velto::git::Repository::open(path);
    if (!repo.ok()) return out;
    // The head id is read from the local result before that result is moved into out.
    auto head = repo->head_commit_id();
    if (!head.ok()) return out;
    out.commit = *head;
    out.repo.emplace(std::move(repo).value());
    return out;
  }();
  return c;
}

// Must come first in each benchmark: the code after it dereferences corpus().repo unchecked.
bool have_corpus(benchmark::State& state) {
  if (corpus().repo) return true;
  state.SkipWithError("no corpus: run bench/kernel_corpus.sh or set VELTO_BENCH_REPO");
  return false;
}

void Walk(benchmark::State& state) {
  if (!have_corpus(state)) return;
  // Summed over every iteration, so SetItemsProcessed reports the total that the benchmark library
  // turns into entries per second.
  std::int64_t entries = 0;
  for (auto _ : state) {
    auto status = tandel::velto::walk_commit_tree(
        *corpus().repo, corpus().commit,
        tandel::velto::TreeWalkDelegate([&](tandel::velto::TreeBlobEntry) {
          ++entries;
          return tandel::velto::WalkControl::kContinue;
        }));
    // The benchmark library ends the loop at its next check once an error is set.
    if (!status.ok()) state.SkipWithError(status.error().message().c_str());
  }
  state.SetItemsProcessed(entries);
}
BENCHMARK(Walk)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads one object and adds its size to `bytes`. Gitlinks name commits this
// repository lacks: those reads fail and are skipped.
void add_object_size(git_odb* odb, const tandel::velto::git::ObjectId& id,
                     std::atomic<std::uint64_t>& bytes) {
  const git_oid oid = id.to_git();
  git_odb_object* object = nullptr;
  // A nonzero return means the read failed; nothing was allocated then, so only the success path
  // frees object.
  if (git_odb_read(&object, odb, &oid) == 0) {
    bytes.fetch_add(git_odb_object_size(object), std::memory_order_relaxed);
    git_odb_object_free(object);
  } else {
    // Failed reads are expected here, so libgit2's per-thread last error is cleared rather than
    // left for a later call to report.
    git_error_clear();
  }
}

// Counts each entry and drops it. accepted_ refers to the counter the factory is handed, so that
// counter must outlive the consumer.
class DroppingConsumer final : public tandel::velto::EntryConsumer {
 public:
  explicit DroppingConsumer(std::atomic<std::uint64_t>& accepted) : accepted_(accepted) {}
  tandel::Status consume(tandel::velto::TreeBlobEntry) override {
    accepted_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }

 private:
  std::atomic<std::uint64_t>& accepted_;
};

// Each instance owns the repository handle and object database it was built with, so consumers
// never share one.
class ReadingConsumer final : public tandel::velto::EntryConsumer {
 public:
  ReadingConsumer(tandel::velto::git::Repository repo, git_odb* odb,
                  std::atomic<std::uint64_t>& accepted, std::atomic<std::uint64_t>& bytes)
      : repo_(std::move(repo)), odb_(odb), accepted_(accepted), bytes_(bytes) {}
  tandel::Status consume(tandel::velto::TreeBlobEntry entry) override {
    accepted_.fetch_add(1, std::memory_order_relaxed);
    add_object_size(odb_.get(), entry.id, bytes_);
    return {};
  }

 private:
  // Declared before odb_, so it is destroyed after odb_ is released.
  tandel::velto::git::Repository repo_;
  tandel::velto::git::OdbPtr odb_;
  std::atomic<std::uint64_t>& accepted_;
  std::atomic<std::uint64_t>& bytes_;
};

// The pool is created once per benchmark, outside the timed loop, so thread start-up is not
// measured; range(0) is its thread count. entries sums the count each build returns.
void run_build(benchmark::State& state, const tandel::velto::EntryConsumerFactory& make) {
  auto pool = tandel::base::WorkerPool::create(static_cast<std::size_t>(state.range(0)),
                                               tandel::velto::kInvariantExitStatus);
  if (!pool.ok()) {
    state.SkipWithError(pool.error().message().c_str());
    return;
  }
  std::int64_t entries = 0;
  for (auto _ : state) {
    auto count = tandel::velto::stream_build(*corpus().repo, corpus().commit, make, **pool);
    if (!count.ok()) {
      state.SkipWithError(count.error().message().c_str());
      return;
    }
    entries += static_cast<std::int64_t>(*count);
  }
  state.SetItemsProcessed(entries);
}

// Each factory call builds a fresh consumer; all of them bump the same counter passed in.
void StreamBuildDropping(benchmark::State& state) {
  if (!have_corpus(state)) return;
  run_build(state,
            [](std::atomic<std::uint64_t>& accepted)
                -> tandel::Result<std::unique_ptr<tandel::velto::EntryConsumer>> {
              return std::unique_ptr<tandel::velto::EntryConsumer>(new DroppingConsumer(accepted));
            });
}
BENCHMARK(StreamBuildDropping)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void StreamBuildReading(benchmark::State& state) {
  if (!have_corpus(state)) return;
  // Shared by every consumer of every iteration, so the total set after run_build is bytes over
  // the whole run.
  std::atomic<std::uint64_t> bytes{0};
  run_build(state,
            [&bytes](std::atomic<std::uint64_t>& accepted)
                -> tandel::Result<std::unique_ptr<tandel::velto::EntryConsumer>> {
              // Each consumer reopens the repository to get handles of its own.
              ASSIGN_OR_RETURN(repo, corpus().repo->reopen());
              git_odb* odb = nullptr;
              // On failure repo is dropped and the libgit2 error returned; on success ownership of
              // odb passes into the consumer's OdbPtr.
              if (const int rc = git_repository_odb(&odb, repo.raw()); rc != 0) {
                return tandel::velto::git::last_error(rc);
              }
              return std::unique_ptr<tandel::velto::EntryConsumer>(
                  new ReadingConsumer(std::move(repo), odb, accepted, bytes));
            });
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.load()));
}
BENCHMARK(StreamBuildReading)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Every id of the commit's tree, walked once up front.
const std::vector<tandel::velto::git::ObjectId>& all_ids() {
  // Walked once per process. A failed walk leaves an empty list, so ReadFloorPreWalked then reads
  // nothing rather than part of the tree.
  static const std::vector<tandel::velto::git::ObjectId> ids = [] {
    std::vector<tandel::velto::git::ObjectId> out;
    auto status = tandel::velto::walk_commit_tree(
        *corpus().repo, corpus().commit,
        tandel::velto::TreeWalkDelegate([&](tandel::velto::TreeBlobEntry e) {
          out.push_back(e.id);
          return tandel::velto::WalkControl::kContinue;
        }));
    if (!status.ok()) out.clear();
    return out;
  }();
  return ids;
}

// Removes the walk from the measurement: each iteration broadcasts, and every worker reopens the
// repository and reads its own stride of the ids. With 4 workers, worker 1 reads ids 1, 5, 9 and
// so on, so together they read each id once.
void ReadFloorPreWalked(benchmark::State& state) {
  if (!have_corpus(state)) return;
  auto pool = tandel::base::WorkerPool::create(static_cast<std::size_t>(state.range(0)),
                                               tandel::velto::kInvariantExitStatus);
  if (!pool.ok()) {
    state.SkipWithError(pool.error().message().c_str());
    return;
  }
  const auto& ids = all_ids();
  std::atomic<std::uint64_t> bytes{0};
  for (auto _ : state) {
    (*pool)->broadcast([&](std::size_t worker) {
      auto repo = corpus().repo->reopen();
      // A worker whose reopen or database lookup fails reads none of its stride; the iteration
      // still counts.
      if (!repo.ok()) return;
      git_odb* raw = nullptr;
      if (git_repository_odb(&raw, repo->raw()) != 0) return;
      const tandel::velto::git::OdbPtr odb(raw);
      for (std::size_t i = worker; i < ids.size(); i += (*pool)->size()) {
        add_object_size(odb.get(), ids[i], bytes);
      }
    });
  }
  // Items count every id of every iteration, whether its read succeeded or not.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ids.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.load()));
}
BENCHMARK(ReadFloorPreWalked)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
