/*
 * Tests the indexing step from the bottom up: gram deduplication, the scratch buffer and the
 * document budget on their own, then whole tree entries and documents run against a bare
 * repository and a postings store that spills into a directory of its own. The `IndexingTest`
 * fixture gives each test one worker state and one roomy builder, and `make_builder` makes more,
 * each over a fresh spill directory. Results are checked through the builder's path list, its
 * counters and failures, and the postings read back through `finalize_postings`, which takes the
 * store out, so a builder is used no further after that.
 */
#include "velto/build/index_builder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <git2.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/platform.h"
#include "testing/support.h"
#include "velto/build/filter.h"
#include "velto/git/tree_walk.h"
#include "velto/grams/ngrams.h"
#include "velto/postings/spillable_index.h"

namespace tandel::velto {
namespace {

namespace fs = std::filesystem;

// Large enough that the small documents of these tests never spill; the batching test relies on
// this when it expects no segments under it.
constexpr std::uint64_t kRoomyLimit = 64ull << 20;

// The reference result for the deduper: the same distinct values, fully sorted, to compare against
// its output once that is sorted too.
std::vector<std::uint32_t> sorted_unique(std::vector<std::uint32_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Runs each list through `unique_grouped` at the smallest, a middle and the largest group width,
// then, when under 2^20 values, through `start`, `add` and `take_grouped`, checking both the
// grouping by top bits and the distinct set.
TEST(GramDeduperTest, KeepsEachValueOnceGroupedByTopBitsAcrossSizesAndValueRanges) {
  std::mt19937 rng(7);
  GramDeduper deduper;
  struct Case {
    std::size_t size;
    std::uint32_t distinct;  // values drawn from this many
  };
  // The sizes straddle 64, reach a few values and very many, and pass 2^20, with from a single
  // value up to 2^31 distinct ones, so both sorting whole and hashing are exercised.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{63, 10}, Case{64, 10}, Case{65, 1000},
                       Case{5000, 50}, Case{200000, 1u << 31}, Case{70000, 3},
                       Case{(1u << 20) + 5, 1u << 31}, Case{(1u << 20) + 5, 100}}) {
    std::vector<std::uint32_t> grams(c.size);
    std::uniform_int_distribution<std::uint32_t> pick(0, c.distinct - 1);
    for (auto& g : grams) g = pick(rng) * 2654435761u;  // spread over the whole u32 range
    if (c.size > 2) {
      // Zero and the all-ones value land in the lowest and highest groups, so the group order is
      // checked at both ends.
      grams[0] = 0;  // the free-slot marker must still count as a value
      grams[1] = 0xFFFFFFFFu;
    }
    const auto expected = sorted_unique(grams);
    for (const unsigned bits : {1u, 6u, GramDeduper::kMaxGroupBits}) {
      std::vector<std::uint32_t> deduped = grams;
      deduper.unique_grouped(deduped, bits);
      // A group is compared only by its top `bits` bits, so values within a group may come in any
      // order and still count as sorted.
      const auto group = [&](std::uint32_t g) { return g >> (32 - bits); };
      EXPECT_TRUE(
          std::is_sorted(deduped.begin(), deduped.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return group(a) < group(b); }))
          << "size " << c.size << ", " << bits << " bits";
      std::sort(deduped.begin(), deduped.end());
      EXPECT_EQ(deduped, expected) << "size " << c.size << ", " << bits << " bits";
    }
    // The same list fed in uneven batches, the set growing on the way.
    if (c.size < (1u << 20)) {
      deduper.start(c.size, 6);
      // Each step is 1 + at % 700 and the subspan has the same length, clipped at the end, so the
      // batches cover the list once, back to back, at uneven sizes.
      for (std::size_t at = 0; at < c.size; at += 1 + at % 700) {
        deduper.add(std::span(grams).subspan(at, std::min<std::size_t>(1 + at % 700, c.size - at)));
      }
      EXPECT_EQ(deduper.size(), expected.size()) << "size " << c.size;
      // Starts non-empty to show that `take_grouped` replaces what `out` held rather than
      // appending to it.
      std::vector<std::uint32_t> batched = {1, 2, 3};
      deduper.take_grouped(batched);
      EXPECT_TRUE(
          std::is_sorted(batched.begin(), batched.end(),
                         [](std::uint32_t a, std::uint32_t b) { return a >> 26 < b >> 26; }))
          << "size " << c.size;
      std::sort(batched.begin(), batched.end());
      EXPECT_EQ(batched, expected) << "size " << c.size;
    }
  }
}

TEST(ScratchBufferTest, GrowsByHalfAgainAtLeastAndKeepsItsRoomUntilReleased) {
  internal::ScratchBuffer buffer;
  EXPECT_EQ(buffer.capacity(), 0u);
  // Heap-sized, then large enough to be mapped on its own; every value of the
  // room must be writable.
  for (const std::size_t n : {std::size_t{100}, std::size_t{120}, std::size_t{3} << 19}) {
    const std::size_t before = buffer.capacity();
    std::uint32_t* data = buffer.room_for(n);
    ASSERT_NE(data, nullptr);
    EXPECT_GE(buffer.capacity(), std::max(n, before + before / 2)) << n;
    // Writes the whole reported capacity, not just `n`, so every slot it claims must be usable.
    std::fill_n(data, buffer.capacity(), 0xA5A5A5A5u);
    EXPECT_EQ(buffer.room_for(n / 2), data) << "a smaller need keeps the room";
  }
  buffer.release();
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(buffer.data(), nullptr);
}

TEST(DocumentBudgetTest, LargeDocumentsShareTheBudgetAndTheLargestWaitsUntilAlone) {
  // 1 MiB of content at 24 bytes per byte: two such documents take 48 MiB of the 50, leaving 2
  // MiB, too little for a third.
  constexpr std::uint64_t kLarge = 1 << 20;  // charged 24 MiB
  DocumentBudget budget(std::uint64_t{50} << 20);
  std::optional<DocumentBudget::Hold> first(budget.take(kLarge));
  std::optional<DocumentBudget::Hold> second(budget.take(kLarge));
  // Small documents are never counted, so they never wait.
  { const DocumentBudget::Hold small = budget.take(DocumentBudget::kUncountedDocumentBytes - 1); }

  // A third large document, and one dearer than the whole budget, wait.
  std::atomic<int> done{0};
  std::thread third([&] {
    const DocumentBudget::Hold hold = budget.take(kLarge);
    done.fetch_add(1);
  });
  std::thread huge([&] {
    // 8 MiB of content is charged 192 MiB, more than the whole 50 MiB budget, so this one can only
    // go ahead when no other document is counted.
    const DocumentBudget::Hold hold = budget.take(std::uint64_t{8} << 20);
    done.fetch_add(10);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Each waiting thread adds a different amount, 1 or 10, so the final 11 shows that both got
  // through once the holds were dropped.
  EXPECT_EQ(done.load(), 0);
  first.reset();
  second.reset();
  third.join();
  huge.join();
  EXPECT_EQ(done.load(), 11);
}

// A repository to hold objects, and a build state over a spill directory.
class IndexingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    git_libgit2_init();
    root_ = temp_.path();
    // Initialises a bare repository, which is enough to hold the blobs and trees these tests
    // write.
    ASSERT_EQ(git_repository_init(&repo_, (root_ / "repo").string().c_str(), 1), 0);
    auto state = IndexWorkerState::create(repo_);
    ASSERT_TRUE(state.ok());
    state_ = std::move(state).value();
    builder_ = make_builder(kRoomyLimit);
  }
  void TearDown() override {
    // The worker state is dropped before the repository it was made from is freed, as its handle
    // must outlive it.
    state_.reset();
    builder_.reset();
    git_repository_free(repo_);
    git_libgit2_shutdown();
  }

  std::unique_ptr<IndexBuilder> make_builder(std::uint64_t limit) {
    // Each builder gets a numbered directory of its own, so that spills of different builders in
    // one test never share files.
    const fs::path spill = root_ / ("spill-" + std::to_string(spill_dirs_++));
    fs::create_directories(spill);
    auto index = std::make_unique<SpillableIndex>(std::make_unique<SparseFreqHasher>(), limit,
                                                  SpillDir(spill.string()));
    return std::make_unique<IndexBuilder>(platform::path_text(root_), git::ObjectId{},
                                          std::move(index));
  }

  git::ObjectId blob(const std::string& content) {
    git_oid id;
    EXPECT_EQ(git_blob_create_from_buffer(&id, repo_, content.data(), content.size()), 0);
    return git::ObjectId::from_git(id);
  }

  git::ObjectId empty_tree() {
    git_treebuilder* tb = nullptr;
    git_oid id;
    EXPECT_EQ(git_treebuilder_new(&tb, repo_, nullptr), 0);
    EXPECT_EQ(git_treebuilder_write(&id, tb), 0);
    git_treebuilder_free(tb);
    return git::ObjectId::from_git(id);
  }

  // Every gram hash with its ids, read back through the merge.
  std::map<std::uint32_t, std::vector<std::uint32_t>> postings(std::unique_ptr<IndexBuilder> b) {
    // Takes the store out of the builder, so the builder can index nothing more after this.
    auto merge = finalize_postings(b->take_index());
    EXPECT_TRUE(merge.ok());
    std::map<std::uint32_t, std::vector<std::uint32_t>> out;
    while (auto item = (*merge)->next()) {
      EXPECT_TRUE(item->ok());
      out[(*item)->key].assign((*item)->ids.begin(), (*item)->ids.end());
    }
    return out;
  }

  tandel::testing::TempDir temp_;
  fs::path root_;
  git_repository* repo_ = nullptr;
  std::unique_ptr<IndexWorkerState> state_;
  std::unique_ptr<IndexBuilder> builder_;
  int spill_dirs_ = 0;
};

std::string lines_of(std::size_t count, std::size_t width) {
  std::string line;
  for (std::size_t i = 0; i < width; ++i) line.push_back(static_cast<char>('a' + (i * 7) % 26));
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += line + "\n";
  return out;
}

TEST_F(IndexingTest, AcceptanceRules) {
  // Each line is 63 letters and a line feed, 64 bytes, and 32,768 of them are exactly 2,097,152
  // bytes, the largest object that is indexed.
  const std::string two_mib = lines_of(32768, 63);  // 2,097,152 bytes
  ASSERT_EQ(two_mib.size(), kMaxDocumentBytes);
  git_oid missing_commit;
  git_oid_fromstr(&missing_commit, "1234567890123456789012345678901234567890");

  struct Case {
    const char* name;
    std::string path;
    git::ObjectId id;
    // Whether the filter accepted the path and counted it, apart from whether it became a
    // document.
    bool counted;
    bool indexed;
    std::uint16_t mode = kRegularFileMode;
  };
  const std::vector<Case> cases = {
      {"plain source file", "src/main.c", blob("int main(void) { return 0; }\n"), true, true},
      {"path not UTF-8", "src/bad\xff.c", blob("int x = 1;\n"), false, false},
      {"path refused by the filter", ".github/ci.yml", blob("name: ci\n"), false, false},
      {"empty file", "empty.txt", blob(""), true, false},
      {"no line of 3 bytes", "braces.c", blob("}\n\n}\r\n  \n}"), true, false},
      {"one line of 1,024 bytes", "l1024.txt", blob(std::string(1024, 'q') + "\n"), true, true},
      {"one line of 1,025 bytes", "l1025.txt", blob(std::string(1025, 'q') + "\n"), true, false},
      {"average rounds down to 1,024", "l2049.txt",
       blob(std::string(1024, 'q') + "\n" + std::string(1025, 'q')), true, true},
      {"exactly 2 MiB", "big.txt", blob(two_mib), true, true},
      {"one byte over 2 MiB", "bigger.txt", blob(two_mib + "x"), true, false},
      {"content not UTF-8", "image.png", blob("\x89PNG\r\n\x1a\nabc\xff\xfe"), true, false},
      {"surrogate in content", "sur.txt", blob("abc \xed\xa0\x80 def\n"), true, false},
      {"gitlink to a commit not in the store", "vendor/lib",
       git::ObjectId::from_git(missing_commit), true, false, kGitlinkMode},
      {"object that is no blob", "odd", empty_tree(), true, false},
      {"symbolic link target text", "link", blob("../shared/config.toml"), true, true},
  };

  // The hidden-file filter is what refuses the `.github` path and leaves it uncounted while every
  // other path here passes it.
  const auto filter = make_filter(FilterKind::kHiddenFileFilter);
  for (const Case& c : cases) {
    // A fresh builder per case, so the path list taken out below holds only this case's document.
    auto builder = make_builder(kRoomyLimit);
    std::atomic<std::uint64_t> accepted{0};
    const auto status = index_tree_entry(TreeBlobEntry{c.id, c.path, c.mode}, *state_, std::nullopt,
                                         *filter, accepted, *builder);
    EXPECT_TRUE(status.ok()) << c.name;
    EXPECT_EQ(accepted.load(), c.counted ? 1u : 0u) << c.name;
    const auto files = builder->take_files();
    EXPECT_EQ(files, c.indexed ? std::vector<std::string>{c.path} : std::vector<std::string>{})
        << c.name;
  }
}

// A partial clone's blob that no pack holds is skipped and recorded; once a
// pack brings it, as an on-demand fetch does, the same worker reads it.
TEST_F(IndexingTest, APartialClonesBlobIsSkippedUntilAPackBringsIt) {
  const tandel::testing::GitRepo clone(platform::path_text(root_ / "clone"));
  clone.write("a.txt", "int present = 1;\n");
  clone.commit_all("one");
  clone.run({"repack", "-adq"});
  // Marks the clone's remote as a promisor, so a blob missing from its packs counts as one a
  // partial clone may lack and is skipped rather than failing.
  clone.run({"config", "remote.origin.promisor", "true"});
  const tandel::testing::GitRepo source(platform::path_text(root_ / "source"));
  // The blob exists only in the other repository, so the clone's object store does not hold it
  // until the pack below is written.
  const std::string hex = source.run({"hash-object", "-w", "--stdin"}, "int arriving = 2;\n");
  const git::ObjectId id = git::ObjectId::from_hex(hex).value();

  git_repository* repo = nullptr;
  ASSERT_EQ(git_repository_open(&repo, clone.dir().c_str()), 0);
  auto state = IndexWorkerState::create(repo);
  ASSERT_TRUE(state.ok()) << state.error().message();
  const auto filter = make_filter(FilterKind::kNoFilter);
  std::atomic<std::uint64_t> accepted{0};
  const auto index = [&] {
    return index_tree_entry(TreeBlobEntry{id, "arriving.c"}, **state, std::nullopt, *filter,
                            accepted, *builder_);
  };
  ASSERT_TRUE(index().ok());
  EXPECT_TRUE(builder_->take_files().empty());
  EXPECT_EQ(builder_->take_absent_objects(), std::vector<git::ObjectId>{id});

  // Writes a pack holding just that blob into the clone's pack folder, and the second call,
  // through the same worker state, reads and indexes it.
  source.run({"pack-objects", "-q", clone.git_dir() + "/objects/pack/pack"}, hex + "\n");
  ASSERT_TRUE(index().ok());
  EXPECT_EQ(builder_->take_files(), std::vector<std::string>{"arriving.c"});
  EXPECT_TRUE(builder_->take_absent_objects().empty());
  // The worker state goes before the repository it was made from.
  state->reset();
  git_repository_free(repo);
}

TEST_F(IndexingTest, SubmodulePrefixJoinsThePathAndTheFilterSeesTheWholePath) {
  const auto filter = make_filter(FilterKind::kHiddenFileFilter);
  std::atomic<std::uint64_t> accepted{0};
  const auto id = blob("fn main() {}\n");
  ASSERT_TRUE(index_tree_entry(TreeBlobEntry{id, "src/a.rs"}, *state_, "vendor/lib", *filter,
                               accepted, *builder_)
                  .ok());
  // The prefix starts with a hidden folder, so the joined path is refused although its own tree
  // path is not: only one entry is counted.
  ASSERT_TRUE(index_tree_entry(TreeBlobEntry{id, "src/b.rs"}, *state_, ".hidden/lib", *filter,
                               accepted, *builder_)
                  .ok());
  EXPECT_EQ(accepted.load(), 1u);
  // The joined path uses the platform's own separator, not necessarily a slash.
  const std::string sep(1, tandel::platform::preferred_separator());
  EXPECT_THAT(builder_->take_files(), ::testing::ElementsAre("vendor/lib" + sep + "src/a.rs"));
}

TEST_F(IndexingTest, LineEndingsAndRepeatsShapeThePostings) {
  struct Doc {
    std::string path;
    std::string content;
  };
  // 0 and 1 differ only in CR LF against LF; 2 repeats one line many times;
  // 3 is 2's twin; 4 keeps a lone carriage return at its very end.
  const std::vector<Doc> docs = {
      {"crlf.c", "int alpha = 1;\r\nreturn alpha;\r\n"},
      {"lf.c", "int alpha = 1;\nreturn alpha;\n"},
      {"rep.c", lines_of(50, 40)},
      {"twin.c", lines_of(50, 40)},
      {"cr.c", "int alpha = 1;\r"},
  };
  for (const Doc& d : docs) {
    // Documents get ids in the order they come, 0 to 4, which the checks below use to find each
    // document's keys.
    auto outcome = index_document(*builder_, d.content, *state_, d.path);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(*outcome, DocumentOutcome::kIndexed);
  }
  ASSERT_THAT(builder_->take_files(),
              ::testing::ElementsAre("crlf.c", "lf.c", "rep.c", "twin.c", "cr.c"));
  std::set<std::uint32_t> crlf_keys, lf_keys, cr_keys;
  for (const auto& [key, ids] : postings(std::move(builder_))) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an id twice in a list";
    // The two identical documents must appear together in every posting list.
    const bool in_rep = std::count(ids.begin(), ids.end(), 2u) > 0;
    EXPECT_EQ(in_rep, std::count(ids.begin(), ids.end(), 3u) > 0);
    for (auto id : ids) {
      if (id == 0) crlf_keys.insert(key);
      if (id == 1) lf_keys.insert(key);
      if (id == 4) cr_keys.insert(key);
    }
  }
  // A carriage return just before a line feed is dropped, so the two line endings give the same
  // grams.
  EXPECT_EQ(crlf_keys, lf_keys);
  EXPECT_FALSE(cr_keys.empty());
  // Without a following line feed the final carriage return stays part of the line, so `cr.c` has
  // grams the LF file lacks.
  EXPECT_FALSE(std::includes(lf_keys.begin(), lf_keys.end(), cr_keys.begin(), cr_keys.end()))
      << "the trailing carriage return should make grams of its own";
}

// A worker that batches its documents gives them their ids in the order they
// came and files the same postings as one that files each document at once,
// whether the store spills or not. A large document among the small ones
// goes in on its own, after the batch before it.
TEST_F(IndexingTest, BatchedDocumentsGetTheIdsAndPostingsOfDocumentsFiledAtOnce) {
  std::mt19937 random(7);
  const auto text = [&](std::size_t lines) {
    std::string out;
    for (std::size_t l = 0; l < lines; ++l) {
      for (int c = 0; c < 60; ++c) out += static_cast<char>('a' + random() % 26);
      out += '\n';
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> docs;
  for (int i = 0; i < 80; ++i) {
    // Document 40 has 2,000 lines of 61 bytes, a large document among small ones of 1 to 7 lines.
    docs.emplace_back(std::to_string(i) + ".c", text(i == 40 ? 2000 : 1 + i % 7));
  }
  // 5 MiB: batches of a thousand grams, and spills.
  for (const std::uint64_t limit : {kRoomyLimit, std::uint64_t{5} << 20}) {
    SCOPED_TRACE(limit);
    auto batched = IndexWorkerState::create(repo_, /*batched=*/true);
    ASSERT_TRUE(batched.ok());
    auto at_once = make_builder(limit);
    auto in_batches = make_builder(limit);
    for (const auto& [path, content] : docs) {
      ASSERT_TRUE(index_document(*at_once, content, *state_, path).ok());
      ASSERT_TRUE(index_document(*in_batches, content, **batched, path).ok());
    }
    // The batched documents have no ids or postings until this flush, so the comparisons below
    // must come after it.
    ASSERT_TRUE(flush_postings(*in_batches, **batched).ok());
    // The roomy store never spills, while the 5 MiB one must have spilled for this test to cover
    // spills at all.
    EXPECT_EQ(in_batches->index().segments().empty(), limit == kRoomyLimit);
    EXPECT_EQ(in_batches->take_files(), at_once->take_files());
    EXPECT_EQ(postings(std::move(in_batches)), postings(std::move(at_once)));
  }
}

TEST_F(IndexingTest, FailedSpillIsReturnedAfterTheDocumentHasItsId) {
  // With a limit of one byte every document spills, and removing the directory makes creating the
  // spill file fail.
  auto builder = make_builder(1);  // every document spills
  fs::remove_all(builder->index().spill_dir());
  auto outcome = index_document(*builder, "int alpha = 1;\n", *state_, "a.c");
  ASSERT_FALSE(outcome.ok());
  EXPECT_THAT(outcome.error().message(), ::testing::StartsWith("failed to create spill file: "));
  // The path was added before the spill failed, so the file count already holds the document.
  EXPECT_EQ(builder->file_count(), 1u);
  ASSERT_TRUE(builder->fatal_failure().has_value());
  EXPECT_EQ(builder->fatal_failure()->message(), outcome.error().message());

  std::atomic<std::uint64_t> accepted{0};
  const auto filter = make_filter(std::nullopt);
  const auto status = index_tree_entry(TreeBlobEntry{blob("int beta = 2;\n"), "b.c"}, *state_,
                                       std::nullopt, *filter, accepted, *builder);
  // Once the builder has failed, indexing another entry on it fails as well.
  EXPECT_FALSE(status.ok());
}

}  // namespace
}  // namespace tandel::velto
