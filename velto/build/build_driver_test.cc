/*
 * Tests `stream_build` and `build_from_repo` against temporary git repositories. StreamBuildTest
 * builds one repository of 900 files (300 at the root, 600 under d0..d4/s0..s2) for the whole
 * suite and runs each case with worker pools of 1, 2 and 8 threads. Consumers made by `recording`
 * append every path they see to a shared list under a mutex and count accepted ones through the
 * build's atomic counter, so a test can compare the collected paths with `git ls-tree` output.
 * Failure cases inject errors or std::bad_alloc through the Shared hooks or through the factory.
 * The BuildFromRepo test indexes C sources for real and compares the gram sets of each path across
 * pool sizes, spill limits and a path prefix.
 */
#include "velto/build/build_driver.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/worker_pool.h"
#include "velto/build/filter.h"
#include "velto/build/index_builder.h"
#include "velto/exit_status.h"
#include "velto/grams/ngrams.h"
#include "velto/postings/spillable_index.h"
#include "velto/testing/test_repo.h"

namespace tandel::velto {
namespace {

using testing::TestRepo;

// Records every entry it is given; accepts paths that do not end in "7.txt";
// fails on the entries `fail` picks and runs out of memory on those
// `out_of_memory` picks.
class RecordingConsumer final : public EntryConsumer {
 public:
  // State that every consumer made from one factory shares. `paths` is guarded by `mu` because
  // consumers may run on several workers at once; both hooks default to never firing.
  struct Shared {
    std::mutex mu;
    std::vector<std::string> paths;
    std::function<bool()> fail = [] { return false; };
    std::function<bool()> out_of_memory = [] { return false; };
  };

  RecordingConsumer(Shared& shared, std::atomic<std::uint64_t>& accepted)
      : shared_(shared), accepted_(accepted) {}

  // `fail` is checked before `out_of_memory`, and both run before anything is recorded, so an
  // entry that fails is neither counted nor listed.
  tandel::Status consume(TreeBlobEntry entry) override {
    if (shared_.fail()) return tandel::Error("spill failed");
    if (shared_.out_of_memory()) throw std::bad_alloc();
    // Paths ending in "7.txt" are listed but not counted, which makes the build's returned count
    // differ from the number of entries seen.
    if (!entry.path.ends_with("7.txt")) accepted_.fetch_add(1);
    std::lock_guard lock(shared_.mu);
    shared_.paths.push_back(std::move(entry.path));
    return {};
  }

 private:
  Shared& shared_;
  std::atomic<std::uint64_t>& accepted_;
};

// `shared` is captured by reference, so it must outlive every build that uses the returned
// factory. Each call hands the new consumer the build's own accepted counter.
EntryConsumerFactory recording(RecordingConsumer::Shared& shared) {
  return
      [&shared](
          std::atomic<std::uint64_t>& accepted) -> tandel::Result<std::unique_ptr<EntryConsumer>> {
        return std::unique_ptr<EntryConsumer>(new RecordingConsumer(shared, accepted));
      };
}

// getline drops each '\n', and a trailing newline yields no empty last element: "a\nb\n" gives
// {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Several times the channel's capacity, in the root and in nested trees.
class StreamBuildTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  // Built once and only read afterwards, so every test and every parameter sees the same commit.
  static void SetUpTestSuite() {
    repo_ = new TestRepo();
    for (int i = 0; i < 300; ++i) repo_->write("r" + std::to_string(i) + ".txt", "x\n");
    for (int i = 0; i < 600; ++i) {
      repo_->write("d" + std::to_string(i % 5) + "/s" + std::to_string(i % 3) + "/f" +
                       std::to_string(i) + ".txt",
                   std::to_string(i));
    }
    commit_ = repo_->commit_all();
    // `-r` lists blob paths recursively: the set that every consumer together should receive
    // exactly once.
    all_paths_ = lines(repo_->git({"ls-tree", "-r", "--name-only", "HEAD"}));
    std::sort(all_paths_.begin(), all_paths_.end());
  }
  static void TearDownTestSuite() { delete repo_; }

  void SetUp() override {
    // The parameter is the pool's thread count.
    auto pool = base::WorkerPool::create(GetParam(), kInvariantExitStatus);
    ASSERT_TRUE(pool.ok());
    pool_ = std::move(pool).value();
  }

  // Consumers append in whatever order the threads run, so the copy is sorted before it is
  // compared with the sorted `all_paths_`.
  std::vector<std::string> sorted_paths() {
    std::vector<std::string> paths = shared_.paths;
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // Mirrors the rule in RecordingConsumer::consume. For example, 30 of r0.txt..r299.txt (r7, r17,
  // ..., r297) are not counted.
  static std::uint64_t accepted_of(const std::vector<std::string>& paths) {
    return std::count_if(paths.begin(), paths.end(),
                         [](const std::string& p) { return !p.ends_with("7.txt"); });
  }

  static inline TestRepo* repo_ = nullptr;
  static inline git::ObjectId commit_;
  static inline std::vector<std::string> all_paths_;
  std::unique_ptr<base::WorkerPool> pool_;
  // Fresh for each test, unlike the repository.
  RecordingConsumer::Shared shared_;
};

INSTANTIATE_TEST_SUITE_P(PoolSizes, StreamBuildTest, ::testing::Values(1, 2, 8));

TEST_P(StreamBuildTest, EveryEntryReachesOneConsumer) {
  auto count = stream_build(repo_->open(), commit_, recording(shared_), *pool_);
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(sorted_paths(), all_paths_);
  EXPECT_EQ(*count, accepted_of(all_paths_));
}

// `install` runs the build on one of the pool's own workers; with a single-thread pool that worker
// is the only one, and the build must still deliver every path.
TEST_P(StreamBuildTest, RunsInPlaceWhenCalledOnAWorker) {
  auto count = pool_->install(
      [&] { return stream_build(repo_->open(), commit_, recording(shared_), *pool_); });
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(sorted_paths(), all_paths_);
}

// Each case must end in the consumer's error rather than a hang: failing at once, failing on the
// first entry while later ones succeed, and failing only after 300 entries have gone through.
TEST_P(StreamBuildTest, FailedConsumersNeverLeaveTheWalkWaiting) {
  std::atomic<int> calls{0};
  const struct {
    const char* name;
    std::function<bool()> fail;
  } cases[] = {
      {"every call", [] { return true; }},
      {"the first call only", [&] { return calls.fetch_add(1) == 0; }},
      {"from the 300th call on", [&] { return calls.fetch_add(1) >= 300; }},
  };
  for (const auto& c : cases) {
    RecordingConsumer::Shared shared;
    shared.fail = c.fail;
    // The counter is shared by the cases and must restart for each one.
    calls = 0;
    auto count = stream_build(repo_->open(), commit_, recording(shared), *pool_);
    ASSERT_FALSE(count.ok()) << c.name;
    EXPECT_EQ(count.error().message(), "spill failed") << c.name;
  }
}

// An error from the factory is returned unchanged as the build's error.
TEST_P(StreamBuildTest, ConsumerThatCannotBeMadeFailsTheBuild) {
  const EntryConsumerFactory failing =
      [](std::atomic<std::uint64_t>&) -> tandel::Result<std::unique_ptr<EntryConsumer>> {
    return tandel::Error("no repository handle");
  };
  auto count = stream_build(repo_->open(), commit_, failing, *pool_);
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().message(), "no repository handle");
}

// Memory that runs out in a consumer, on whichever thread it runs (the walk's
// own included), or while a consumer is made, fails the build instead of
// ending the process.
TEST_P(StreamBuildTest, MemoryThatRunsOutFailsTheBuild) {
  std::atomic<int> calls{0};
  const struct {
    const char* name;
    std::function<bool()> out_of_memory;
    bool when_made;
  } cases[] = {
      {"every entry", [] { return true; }, false},
      {"from the 300th entry on", [&] { return calls.fetch_add(1) >= 300; }, false},
      {"the first consumer made", [&] { return calls.fetch_add(1) == 0; }, true},
  };
  for (const auto& c : cases) {
    RecordingConsumer::Shared shared;
    calls = 0;
    EntryConsumerFactory make = recording(shared);
    // With `when_made`, the throw happens inside the factory, before the consumer exists;
    // otherwise the hook fires inside `consume`.
    if (c.when_made) {
      // `inner` holds a copy of the plain factory. Capturing `make` by reference would call this
      // wrapper again once `make` is reassigned.
      make = [&, inner = make](std::atomic<std::uint64_t>& accepted) {
        if (c.out_of_memory()) throw std::bad_alloc();
        return inner(accepted);
      };
    } else {
      shared.out_of_memory = c.out_of_memory;
    }
    auto count = stream_build(repo_->open(), commit_, make, *pool_);
    ASSERT_FALSE(count.ok()) << c.name;
    EXPECT_EQ(count.error().message(), kOutOfMemory) << c.name;
  }
}

// A walk that fails part-way: what it sent is consumed, its error wins over
// a consumer's.
TEST_P(StreamBuildTest, WalkErrorAfterSomeEntries) {
  // Its own repository: 400 root files plus one subtree whose tree object is deleted after the
  // commit.
  TestRepo fixture;
  for (int i = 0; i < 400; ++i) fixture.write("r" + std::to_string(i) + ".txt", "x\n");
  fixture.write("gone/inner.txt", "i\n");
  const git::ObjectId commit = fixture.commit_all();
  const git::ObjectId subtree = fixture.id("HEAD:gone");
  // With the tree object gone, the walk fails on reaching `gone/`, after the root blobs have been
  // sent.
  fixture.remove_object(subtree);
  const std::string walk_error = "An object with id " + subtree.to_hex() + " could not be found";

  auto count = stream_build(fixture.open(), commit, recording(shared_), *pool_);
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().message(), walk_error);
  // All 400 root entries reached a consumer before the walk's error ended the build.
  EXPECT_EQ(shared_.paths.size(), 400u);

  RecordingConsumer::Shared failing;
  failing.fail = [] { return true; };
  // Every consumer fails here as well, yet the walk's error is the one reported.
  auto both = stream_build(fixture.open(), commit, recording(failing), *pool_);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message(), walk_error);
}

TEST_P(StreamBuildTest, TreeWithoutFilesCountsZero) {
  TestRepo fixture;
  // A commit with no files: the build succeeds and counts nothing.
  auto count = stream_build(fixture.open(), fixture.commit_all(), recording(shared_), *pool_);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0u);
}

// Each path with the gram hashes filed under it, whatever its file id.
using GramsByPath = std::map<std::string, std::set<std::uint32_t>>;

// The build's returned count, the gram set of each path, and whether the store wrote any spill
// segment.
struct Built {
  std::uint64_t count = 0;
  GramsByPath grams;
  bool spilled = false;
};

// Indexes `commit` into a fresh build state with the real per-entry step.
Built index_with_pool(TestRepo& fixture, const git::ObjectId& commit, std::size_t threads,
                      std::uint64_t limit, std::optional<std::string_view> prefix) {
  // A spill folder for each pair of thread count and limit, so that separate runs in one test
  // never share spill files.
  const std::string spill =
      fixture.path() + "/../spill-" + std::to_string(threads) + "-" + std::to_string(limit);
  std::filesystem::create_directories(spill);
  auto builder = std::make_unique<IndexBuilder>(
      fixture.path(), commit,
      std::make_unique<SpillableIndex>(std::make_unique<SparseFreqHasher>(), limit,
                                       SpillDir(spill)));
  auto pool = base::WorkerPool::create(threads, kInvariantExitStatus);
  EXPECT_TRUE(pool.ok());
  // No kind given means NoFilter, so only the build's own rules decide which files become
  // documents.
  const auto filter = make_filter(std::nullopt);

  Built built;
  auto count = build_from_repo(*builder, fixture.open(), commit, prefix, *filter, **pool);
  EXPECT_TRUE(count.ok()) << count.error().message();
  built.count = count.ok() ? *count : 0;

  // Segments exist only if the store spilled at least once.
  built.spilled = !builder->index().segments().empty();
  const std::vector<std::string> files = builder->take_files();
  // Every recorded path gets an entry, even one that no posting list names.
  for (const auto& path : files) built.grams[path];
  auto merge = finalize_postings(builder->take_index());
  EXPECT_TRUE(merge.ok());
  while (auto item = (*merge)->next()) {
    EXPECT_TRUE(item->ok());
    // Posting ids index into `files`; turning the id-keyed lists back into path-keyed sets makes
    // builds with different id orders compare equal.
    for (std::uint32_t id : (*item)->ids) built.grams[files.at(id)].insert((*item)->key);
  }
  return built;
}

// The indexing result does not depend on the pool's size or on spilling:
// the same paths, each with the same grams; only the file ids may differ.
TEST(BuildFromRepo, SameDocumentsAndGramsForEveryPoolSize) {
  TestRepo fixture;
  for (int i = 0; i < 400; ++i) {
    fixture.write(
        "src/m" + std::to_string(i % 6) + "/unit" + std::to_string(i) + ".c",
        "int value_" + std::to_string(i) + "(void) { return " + std::to_string(i * 37) + "; }\n");
  }
  fixture.write("empty.txt", "");
  fixture.write("binary.bin", std::string("\xff\xfe\x00\x01", 4));
  const git::ObjectId commit = fixture.commit_all();
  // 400 sources plus empty.txt and binary.bin; the count covers accepted entries, not documents.
  const std::size_t entries = 402;

  const Built reference = index_with_pool(fixture, commit, 1, 64ull << 20, std::nullopt);
  EXPECT_EQ(reference.count, entries);
  // Only the 400 sources become documents: the empty blob and the non-UTF-8 bytes are accepted but
  // never indexed.
  EXPECT_EQ(reference.grams.size(), 400u);
  EXPECT_FALSE(reference.grams.contains("empty.txt"));
  EXPECT_FALSE(reference.spilled);
  for (std::size_t threads : {1, 2, 8}) {
    // A 64 MiB limit never spills for this tree, while 4096 bytes must spill, as the `spilled`
    // check below requires.
    for (std::uint64_t limit : {64ull << 20, 4096ull}) {
      const Built built = index_with_pool(fixture, commit, threads, limit, std::nullopt);
      EXPECT_EQ(built.count, entries) << threads << " threads, limit " << limit;
      EXPECT_EQ(built.spilled, limit == 4096) << threads << " threads, limit " << limit;
      EXPECT_TRUE(built.grams == reference.grams) << threads << " threads, limit " << limit;
    }
  }

  // The prefix is joined in front of every path; it changes the names but neither the count nor
  // the number of documents.
  const Built prefixed = index_with_pool(fixture, commit, 2, 64ull << 20, "vendor/lib");
  EXPECT_EQ(prefixed.count, entries);
  ASSERT_EQ(prefixed.grams.size(), 400u);
  for (const auto& [path, grams] : prefixed.grams) {
    EXPECT_TRUE(path.starts_with("vendor/lib")) << path;
    EXPECT_TRUE(path.ends_with(".c")) << path;
  }
}

}  // namespace
}  // namespace tandel::velto
