// The postings store, its merge and the index writer together: what goes
// into the store comes back out of the written files.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/leb128.h"
#include "base/worker_pool.h"
#include "platform/file_io.h"
#include "testing/support.h"
#include "velto/exit_status.h"
#include "velto/format/disk_index.h"
#include "velto/format/index_reader.h"
#include "velto/format/serialization.h"
#include "velto/postings/spill_dir.h"
#include "velto/postings/spillable_index.h"

namespace tandel::velto {
namespace {

namespace fs = std::filesystem;

// gram hash -> ascending ids, as the index reader gives them back.
PostingsByKey read_postings(const std::string& dir) {
  auto index = read_index(dir);
  EXPECT_TRUE(index.ok()) << index.error().message();
  return index.ok() ? std::move(index->postings) : PostingsByKey{};
}

// No pool for 0 workers.
std::unique_ptr<base::WorkerPool> pool_of(std::size_t workers) {
  if (workers == 0) return nullptr;
  auto created = base::WorkerPool::create(workers, kInvariantExitStatus);
  EXPECT_TRUE(created.ok());
  return created.ok() ? std::move(created).value() : nullptr;
}

// The index in `dir` holds exactly `expected`.
void expect_postings(const std::string& dir,
                     const std::map<std::uint32_t, std::set<std::uint32_t>>& expected) {
  const auto written = read_postings(dir);
  ASSERT_EQ(written.size(), expected.size());
  for (const auto& [key, ids] : expected) {
    const auto it = written.find(key);
    ASSERT_NE(it, written.end()) << key;
    EXPECT_EQ(it->second, std::vector<std::uint32_t>(ids.begin(), ids.end())) << key;
  }
}

// Written by the caller alone, and part by part on a pool of workers.
class IndexRoundTrip : public ::testing::TestWithParam<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(Workers, IndexRoundTrip, ::testing::Values(0, 1, 4));

TEST_P(IndexRoundTrip, SpilledAndInMemoryPostingsAreWrittenMerged) {
  const std::unique_ptr<base::WorkerPool> pool = pool_of(GetParam());
  const tandel::testing::TempDir temp;
  const std::string cache = temp.path();
  auto spill_dir = create_spill_dir(cache);
  ASSERT_TRUE(spill_dir.ok()) << spill_dir.error().message();
  const std::string spill_path = spill_dir->path();

  // A limit this low spills after most documents, so keys spread over many
  // segments and the memory rest.
  auto store = std::make_unique<SpillableIndex>(nullptr, 2000, std::move(*spill_dir));
  std::map<std::uint32_t, std::set<std::uint32_t>> expected;
  std::mt19937 random(7);
  std::vector<std::string> files;
  for (std::uint32_t file_id = 0; file_id < 300; ++file_id) {
    std::set<std::uint32_t> grams;
    while (grams.size() < 40) {
      // Mostly a small shared vocabulary, so keys recur across segments.
      grams.insert(
          static_cast<std::uint32_t>(random() % 4 == 0 ? random() : random() % 500 * 8388617u));
    }
    for (std::uint32_t g : grams) expected[g].insert(file_id);
    const std::vector<std::uint32_t> sorted(grams.begin(), grams.end());
    store->insert_postings(file_id, sorted);
    ASSERT_TRUE(store->maybe_spill().ok());
    files.push_back("dir/file_" + std::to_string(file_id) + ".txt");
  }
  ASSERT_GT(store->segments().size(), 10u);

  auto merge = finalize_postings(std::move(store));
  ASSERT_TRUE(merge.ok()) << merge.error().message();
  std::array<std::uint8_t, 20> commit{};
  commit[0] = 0xAB;
  auto index = serialize_streaming(cache, commit, 3, std::move(files), std::move(merge).value(),
                                   "vezora-sparse-freq", {}, pool.get());
  ASSERT_TRUE(index.ok()) << index.error().message();
  EXPECT_FALSE(fs::exists(spill_path));

  expect_postings(index->final_dir, expected);
}

// Lists longer than a table's buffers, many of them next to each other in
// key order, and filed out of id order: whole and sorted in the written
// index, from the memory rest alone and from segments beside it.
TEST_P(IndexRoundTrip, LongListsAreWrittenWhole) {
  const std::unique_ptr<base::WorkerPool> pool = pool_of(GetParam());
  for (const std::uint64_t limit : {std::uint64_t{1} << 30, std::uint64_t{700000}}) {
    SCOPED_TRACE(limit);
    const tandel::testing::TempDir temp;
    const std::string cache = temp.path();
    auto spill_dir = create_spill_dir(cache);
    ASSERT_TRUE(spill_dir.ok()) << spill_dir.error().message();
    auto store = std::make_unique<SpillableIndex>(nullptr, limit, std::move(*spill_dir));
    constexpr std::uint32_t kFiles = 2600;
    std::vector<std::uint32_t> order(kFiles);
    for (std::uint32_t i = 0; i < kFiles; ++i) order[i] = i;
    std::mt19937 random(13);
    std::shuffle(order.begin(), order.end(), random);
    std::map<std::uint32_t, std::set<std::uint32_t>> expected;
    for (const std::uint32_t file_id : order) {
      std::set<std::uint32_t> grams;
      // Neighbouring keys in every file or in every other one; a few of
      // the file's own.
      for (std::uint32_t k = 0; k < 12; ++k) {
        if (k % 3 != 2 || file_id % 2 == 0) grams.insert(0x40000000u + k);
      }
      while (grams.size() < 16) grams.insert(static_cast<std::uint32_t>(random()));
      for (std::uint32_t g : grams) expected[g].insert(file_id);
      const std::vector<std::uint32_t> sorted(grams.begin(), grams.end());
      store->insert_postings(file_id, sorted);
      ASSERT_TRUE(store->maybe_spill().ok());
    }
    EXPECT_EQ(store->segments().empty(), limit == std::uint64_t{1} << 30);
    auto merge = finalize_postings(std::move(store));
    ASSERT_TRUE(merge.ok()) << merge.error().message();
    std::vector<std::string> files;
    for (std::uint32_t i = 0; i < kFiles; ++i) files.push_back("f" + std::to_string(i));
    std::array<std::uint8_t, 20> commit{};
    auto index = serialize_streaming(cache, commit, 3, std::move(files), std::move(merge).value(),
                                     "vezora-sparse-freq", {}, pool.get());
    ASSERT_TRUE(index.ok()) << index.error().message();
    expect_postings(index->final_dir, expected);
  }
}

}  // namespace
}  // namespace tandel::velto
