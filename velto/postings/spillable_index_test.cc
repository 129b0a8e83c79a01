#include "velto/postings/spillable_index.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "testing/support.h"
#include "velto/testing/spill_fixture.h"

namespace tandel::velto {
namespace {

using tandel::testing::TempDir;
using testing::drain;
using testing::le32;
using testing::Postings;
using testing::read_bytes;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

class SpillableIndexTest : public ::testing::Test {
 protected:
  std::unique_ptr<SpillableIndex> make_store(std::uint64_t limit,
                                             const std::string& name = "spill") {
    spill_path_ = scratch_.make_dir(name);
    return std::make_unique<SpillableIndex>(nullptr, limit, SpillDir(spill_path_));
  }

  std::string segment_path(std::uint64_t number) const {
    return (std::filesystem::path(spill_path_) / segment_file_name(number)).string();
  }

  TempDir scratch_;
  std::string spill_path_;
};

TEST(SegmentFileName, PadsToEightDigits) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "segment_00000000.bin"},
      {12, "segment_00000012.bin"},
      {99999999, "segment_99999999.bin"},
      {100000000, "segment_100000000.bin"},
  };
  for (const auto& [number, name] : cases) EXPECT_EQ(segment_file_name(number), name);
}

TEST_F(SpillableIndexTest, EstimateChargesNewKeysHeapMovesAndLaterIds) {
  // Ids appended to one key: the 1st costs the key's 76, the 2nd to 4th
  // nothing, the 5th 32 and every later one 4.
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases = {
      {1, 76}, {4, 76}, {5, 108}, {6, 112}, {9, 124}};
  for (const auto& [ids, estimate] : cases) {
    SCOPED_TRACE(ids);
    auto store = make_store(kNoLimit, "estimate" + std::to_string(ids));
    const std::uint32_t gram[] = {42};
    for (std::uint32_t id = 0; id < ids; ++id) store->insert_postings(id, gram);
    EXPECT_EQ(store->estimated_bytes(), estimate);
  }
  auto store = make_store(kNoLimit);
  const std::uint32_t grams[] = {1, 2, 0xF0000000u};
  store->insert_postings(0, grams);
  EXPECT_EQ(store->estimated_bytes(), 3 * 76u);
}

TEST_F(SpillableIndexTest, SpillsWhenTheEstimateReachesTheLimit) {
  const std::uint32_t gram[] = {7};
  auto below = make_store(77, "below");
  below->insert_postings(0, gram);
  ASSERT_TRUE(below->maybe_spill().ok());
  EXPECT_TRUE(below->segments().empty());
  EXPECT_EQ(below->estimated_bytes(), 76u);

  auto at = make_store(76, "at");
  at->insert_postings(0, gram);
  ASSERT_TRUE(at->maybe_spill().ok());
  EXPECT_EQ(at->segments(), std::vector<std::string>{segment_path(0)});
  EXPECT_EQ(at->estimated_bytes(), 0u);
}

TEST_F(SpillableIndexTest, TableBytesFollowListBuffersAndTableGrowth) {
  // Ids appended to one key: the 3rd moves the list to a buffer of four ids
  // (16 bytes and the allocator's 16), every full buffer doubles. The first
  // slots of a table are not counted.
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases = {
      {2, 0}, {3, 32}, {4, 32}, {5, 48}, {8, 48}, {9, 80}, {17, 144}, {1025, 8208}};
  for (const auto& [ids, bytes] : cases) {
    SCOPED_TRACE(ids);
    auto store = make_store(kNoLimit, "bytes" + std::to_string(ids));
    const std::uint32_t gram[] = {42};
    for (std::uint32_t id = 0; id < ids; ++id) store->insert_postings(id, gram);
    EXPECT_EQ(store->table_bytes(), bytes);
  }
  // 950 keys of one shard outgrow its first 1,024 slots (a load of 9/10):
  // the slots double to 2,048 of 16 bytes.
  auto store = make_store(kNoLimit);
  std::vector<std::uint32_t> grams(950);
  for (std::uint32_t i = 0; i < grams.size(); ++i) grams[i] = i;
  store->insert_postings(0, grams);
  EXPECT_EQ(store->table_bytes(), 1024u * 16);
}

TEST_F(SpillableIndexTest, SpillsWhenTheTablesReachTheLimitBeforeTheEstimate) {
  // Below twice the process reserve, the tables spill at half the limit. The
  // 1,025th id of one key doubles the list's buffer to 2,048 ids (8,208
  // bytes), past 4,500, while the estimate says 4,188 of 9,000.
  auto store = make_store(9000);
  const std::uint32_t gram[] = {42};
  for (std::uint32_t id = 0; id < 1024; ++id) {
    store->insert_postings(id, gram);
    ASSERT_TRUE(store->maybe_spill().ok());
  }
  EXPECT_TRUE(store->segments().empty());
  store->insert_postings(1024, gram);
  EXPECT_EQ(store->estimated_bytes(), 4188u);
  ASSERT_TRUE(store->maybe_spill().ok());
  EXPECT_EQ(store->segments(), std::vector<std::string>{segment_path(0)});
  EXPECT_EQ(store->table_bytes(), 0u);
}

// What the store's resident-memory probe reads in the tests below.
std::atomic<std::uint64_t> g_resident{0};
std::uint64_t read_resident() { return g_resident.load(); }

std::size_t files_in(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST_F(SpillableIndexTest, SpillsWhenTheProcessNearsTheLimitOnceTheTablesHoldAQuarter) {
  // Limit 9,000: the tables spill at 4,500, so the resident size counts from
  // 1,125 of tables on, and spills from 9,000. The
  // 257th id of one key brings the tables to 2,064 bytes, the estimate to
  // 1,116: neither of the store's own counts calls for a spill.
  const std::vector<std::pair<std::uint64_t, bool>> cases = {{8999, false}, {9000, true}};
  for (const auto& [resident, spills] : cases) {
    SCOPED_TRACE(resident);
    g_resident = resident;
    spill_path_ = scratch_.make_dir("resident" + std::to_string(resident));
    SpillableIndex store(nullptr, 9000, SpillDir(spill_path_), read_resident);
    const std::uint32_t gram[] = {42};
    for (std::uint32_t id = 0; id < 256; ++id) {
      store.insert_postings(id, gram);
      ASSERT_TRUE(store.maybe_spill().ok());
    }
    EXPECT_TRUE(store.segments().empty());
    store.insert_postings(256, gram);
    ASSERT_EQ(store.table_bytes(), 2064u);
    ASSERT_TRUE(store.maybe_spill().ok());
    EXPECT_EQ(store.segments().size(), spills ? 1u : 0u);
  }
}

TEST_F(SpillableIndexTest, CrowdedProcessSpillsTheRestBeforeTheMerge) {
  // With four segments on disk, the rest joins them when the resident size
  // leaves the merge less than half the reserve (2,250 of 9,000).
  const std::vector<std::pair<std::uint64_t, std::size_t>> cases = {{6750, 4}, {6751, 5}};
  for (const auto& [resident, segments] : cases) {
    SCOPED_TRACE(resident);
    g_resident = 0;
    spill_path_ = scratch_.make_dir("merge" + std::to_string(resident));
    auto store =
        std::make_unique<SpillableIndex>(nullptr, 9000, SpillDir(spill_path_), read_resident);
    const std::uint32_t first[] = {10, 20};
    const std::uint32_t second[] = {10};
    store->insert_postings(1, first);
    store->insert_postings(2, first);
    // Four segments of key 10 alone, each spilled at 1,025 ids.
    for (std::uint32_t id = 3; id < 3 + 4 * 1025; ++id) {
      store->insert_postings(id, second);
      ASSERT_TRUE(store->maybe_spill().ok());
    }
    ASSERT_EQ(store->segments().size(), 4u);
    store->insert_postings(5000, first);
    g_resident = resident;
    auto merge = finalize_postings(std::move(store));
    ASSERT_TRUE(merge.ok()) << merge.error().message();
    EXPECT_EQ(files_in(spill_path_), segments);
    const auto drained = drain(**merge);
    ASSERT_FALSE(drained.error);
    ASSERT_EQ(drained.items.size(), 2u);
    EXPECT_EQ(drained.items[0].second.size(), 2u + 4 * 1025 + 1);
    EXPECT_EQ(drained.items[1].second, (std::vector<std::uint32_t>{1, 2, 5000}));
  }
}

TEST_F(SpillableIndexTest, SegmentHoldsSortedKeysWithSortedIds) {
  // Ids arrive out of order; the keys fall into different shards.
  const std::uint32_t doc9[] = {5, 0x80000000u, 0xFFFFFFFFu};
  const std::uint32_t doc3[] = {5, 0xFFFFFFFFu};
  const std::uint32_t doc7[] = {0x80000000u};
  auto spilling = make_store(1);
  spilling->insert_postings(9, doc9);
  spilling->insert_postings(3, doc3);
  spilling->insert_postings(7, doc7);
  ASSERT_TRUE(spilling->maybe_spill().ok());
  ASSERT_EQ(spilling->segments(), std::vector<std::string>{segment_path(0)});
  EXPECT_EQ(read_bytes(segment_path(0)),
            le32({3, 5, 2, 3, 9, 0x80000000u, 2, 7, 9, 0xFFFFFFFFu, 2, 3, 9}));
  EXPECT_EQ(spilling->estimated_bytes(), 0u);
}

TEST_F(SpillableIndexTest, SpillOfAnEmptyMapWritesNothing) {
  auto store = make_store(0);
  ASSERT_TRUE(store->maybe_spill().ok());
  EXPECT_TRUE(store->segments().empty());
  EXPECT_TRUE(std::filesystem::is_empty(spill_path_));
  // The skipped spill used no segment number.
  const std::uint32_t gram[] = {1};
  store->insert_postings(0, gram);
  ASSERT_TRUE(store->maybe_spill().ok());
  EXPECT_EQ(store->segments(), std::vector<std::string>{segment_path(0)});
}

TEST_F(SpillableIndexTest, EmptyStoreMergesToNothingAndRemovesTheSpillDirectory) {
  auto store = make_store(kNoLimit);
  auto merge = finalize_postings(std::move(store));
  ASSERT_TRUE(merge.ok()) << merge.error().message();
  EXPECT_FALSE((*merge)->next().has_value());
  EXPECT_TRUE(std::filesystem::exists(spill_path_));
  merge->reset();
  EXPECT_FALSE(std::filesystem::exists(spill_path_));
}

TEST_F(SpillableIndexTest, KeyInSegmentsAndMemoryComesOutOnceWithTheUnion) {
  auto store = make_store(76 * 2);
  const std::uint32_t both[] = {10, 20};
  const std::uint32_t one[] = {10};
  store->insert_postings(4, both);
  ASSERT_TRUE(store->maybe_spill().ok());  // segment 0: 10 -> {4}, 20 -> {4}
  store->insert_postings(1, both);
  ASSERT_TRUE(store->maybe_spill().ok());  // segment 1: 10 -> {1}, 20 -> {1}
  store->insert_postings(3, one);
  store->insert_postings(2, one);
  ASSERT_EQ(store->segments().size(), 2u);

  auto merge = finalize_postings(std::move(store));
  ASSERT_TRUE(merge.ok()) << merge.error().message();
  const auto drained = drain(**merge);
  ASSERT_FALSE(drained.error);
  EXPECT_EQ(drained.items, (Postings{{10, {1, 2, 3, 4}}, {20, {1, 4}}}));
}

TEST_F(SpillableIndexTest, SpillIntoARemovedDirectoryFailsAndFailsTheMerge) {
  auto store = make_store(1);
  std::filesystem::remove_all(spill_path_);
  const std::uint32_t gram[] = {3};
  store->insert_postings(0, gram);
  const tandel::Status spilled = store->maybe_spill();
  ASSERT_FALSE(spilled.ok());
  EXPECT_EQ(spilled.error().message(),
            "failed to create spill file: " + base::quoted_path(segment_path(0)));
  EXPECT_NE(spilled.error().root_cause().find("(os error "), std::string::npos);
  EXPECT_TRUE(store->segments().empty());

  // The lost postings must not let a later merge succeed.
  auto merge = finalize_postings(std::move(store));
  ASSERT_FALSE(merge.ok());
  EXPECT_EQ(merge.error().message(), spilled.error().message());
}

// Documents drawn from a fixed seed: half their grams from a small hot set
// (long lists, many keys shared between segments), half anywhere in u32.
std::vector<std::vector<std::uint32_t>> random_documents(std::size_t count) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::uint32_t> any;
  std::uniform_int_distribution<std::uint32_t> hot(0, 1999);
  std::uniform_int_distribution<int> length(0, 300);
  std::vector<std::vector<std::uint32_t>> docs(count);
  for (auto& grams : docs) {
    const int n = length(rng);
    for (int i = 0; i < n; ++i) grams.push_back(i % 2 ? any(rng) : hot(rng) * 2147483u);
    std::sort(grams.begin(), grams.end());
    grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  }
  return docs;
}

// Inserts every document (file id = its position) from `threads` threads,
// spilling as the workers would.
void index_concurrently(SpillableIndex& store, const std::vector<std::vector<std::uint32_t>>& docs,
                        unsigned threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t d; (d = next.fetch_add(1)) < docs.size();) {
        store.insert_postings(static_cast<std::uint32_t>(d), docs[d]);
        if (!store.maybe_spill().ok()) failed = true;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_FALSE(failed);
}

TEST_F(SpillableIndexTest, ManySpillsMergeToThePostingsOfAnUnspilledStore) {
  const auto docs = random_documents(3000);
  std::map<std::uint32_t, std::vector<std::uint32_t>> expected;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    for (std::uint32_t g : docs[d]) expected[g].push_back(static_cast<std::uint32_t>(d));
  }
  const Postings want(expected.begin(), expected.end());

  auto unspilled = make_store(kNoLimit, "unspilled");
  index_concurrently(*unspilled, docs, 1);
  auto merged_whole = finalize_postings(std::move(unspilled));
  ASSERT_TRUE(merged_whole.ok()) << merged_whole.error().message();
  const auto whole = drain(**merged_whole);
  ASSERT_FALSE(whole.error);
  EXPECT_EQ(whole.items, want);

  auto spilled = make_store(150000, "spilled");
  index_concurrently(*spilled, docs, 8);
  EXPECT_GT(spilled->segments().size(), 20u);
  auto merged = finalize_postings(std::move(spilled));
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  const auto parts = drain(**merged);
  ASSERT_FALSE(parts.error) << parts.error->message();
  EXPECT_EQ(parts.items.size(), want.size());
  EXPECT_TRUE(parts.items == want);
}

}  // namespace
}  // namespace tandel::velto
