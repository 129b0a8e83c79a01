// The postings store, its merge and the index writer together: what goes
// into the store comes back out of the written files.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "velto/format/disk_index.h"
#include "platform/file_io.h"
#include "base/leb128.h"
#include "velto/format/serialization.h"
#include "velto/exit_status.h"
#include "velto/postings/spill_dir.h"
#include "velto/postings/spillable_index.h"
#include "base/worker_pool.h"

namespace tandel::velto {
namespace {

namespace fs = std::filesystem;

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// gram hash -> ascending ids, decoded from index.bin's table and postings.bin.
std::map<std::uint32_t, std::vector<std::uint32_t>> read_postings(const fs::path& dir) {
  const std::string index = *platform::read_file(dir / kIndexFileName);
  const std::string postings = *platform::read_file(dir / kPostingsFileName);
  EXPECT_EQ(index.substr(0, 4), "VLT2");
  const std::uint32_t entries = le32(index, 8);
  EXPECT_EQ(le32(index, 12), 16 + 8 * entries);
  std::map<std::uint32_t, std::vector<std::uint32_t>> out;
  std::size_t expected_offset = 0;
  for (std::uint32_t e = 0; e < entries; ++e) {
    const std::uint32_t key = le32(index, 16 + 8 * e);
    const std::uint32_t offset = le32(index, 20 + 8 * e);
    EXPECT_EQ(offset, expected_offset) << "records are back to back";
    const auto* p = reinterpret_cast<const std::uint8_t*>(postings.data());
    EXPECT_EQ(p[offset], 0x00);
    std::uint64_t body_length = 0;
    std::size_t at = offset + 1;
    at += base::leb128::decode_u64(p + at, postings.size() - at, &body_length);
    const std::size_t end = at + body_length;
    std::vector<std::uint32_t>& ids = out[key];
    std::uint32_t previous = 0;
    while (at < end) {
      std::uint32_t delta = 0;
      const std::size_t n = base::leb128::decode_u32(p + at, end - at, &delta);
      if (n == 0) {
        ADD_FAILURE() << "bad delta in the record of " << key;
        break;
      }
      at += n;
      previous += delta;
      ids.push_back(previous);
    }
    expected_offset = end;
  }
  EXPECT_EQ(expected_offset, postings.size());
  return out;
}

// Written by the caller alone, and part by part on a pool of workers.
class IndexRoundTrip : public ::testing::TestWithParam<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(Workers, IndexRoundTrip, ::testing::Values(0, 1, 4));

TEST_P(IndexRoundTrip, SpilledAndInMemoryPostingsAreWrittenMerged) {
  std::unique_ptr<base::WorkerPool> pool;
  if (GetParam() > 0) {
    auto created = base::WorkerPool::create(GetParam(), kInvariantExitStatus);
    ASSERT_TRUE(created.ok());
    pool = std::move(created).value();
  }
  const fs::path cache =
      fs::path(::testing::TempDir()) / ("index_round_trip_" + std::to_string(GetParam()));
  fs::remove_all(cache);
  fs::create_directories(cache);
  auto spill_dir = create_spill_dir(cache.string());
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
      grams.insert(random() % 4 == 0 ? random() : random() % 500 * 8388617u);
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

  const auto written = read_postings(index->final_dir);
  ASSERT_EQ(written.size(), expected.size());
  for (const auto& [key, ids] : expected) {
    const auto it = written.find(key);
    ASSERT_NE(it, written.end()) << key;
    EXPECT_EQ(it->second, std::vector<std::uint32_t>(ids.begin(), ids.end())) << key;
  }
  fs::remove_all(cache);
}

}  // namespace
}  // namespace tandel::velto
