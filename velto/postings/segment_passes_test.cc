/*
 * Tests merge_in_passes against postings recorded while writing random segment files by hand, and
 * tests plan_merge and parts_in_flight against descriptor and memory limits. The fixture writes
 * each segment as a record count, then each key with its id count and ids, every value four bytes
 * with the low byte first. Keys ascend because they come from a std::map. After the passes, the
 * segments that are left are read back through a sharded SpillMerge and compared with the union of
 * everything written.
 */
#include "velto/postings/segment_passes.h"

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support.h"
#include "velto/postings/spill_merge.h"
#include "velto/postings/spillable_index.h"
#include "velto/testing/spill_fixture.h"

namespace tandel::velto {
namespace {

using tandel::testing::TempDir;
using testing::drain;
using testing::Postings;
using testing::write_bytes;

// Writes value low byte first, whatever the host order.
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

class SegmentPassesTest : public ::testing::Test {
 protected:
  // Every test gets its own fresh directory under the scratch TempDir, removed with it.
  void SetUp() override { dir_ = scratch_.make_dir("spill"); }

  // Writes `count` segments of random postings (keys from a small range, so
  // that most keys occur in several segments) and adds them to `expected_`.
  std::vector<std::string> random_segments(std::size_t count, unsigned seed) {
    std::mt19937 engine(seed);
    const auto random = [&engine] { return static_cast<std::uint32_t>(engine()); };
    std::vector<std::string> paths;
    for (std::size_t s = 0; s < count; ++s) {
      std::map<std::uint32_t, std::set<std::uint32_t>> records;
      // From 0 to 39 keys, so a segment can have no records at all and then never enters the merge
      // heap.
      const std::size_t keys = random() % 40;
      for (std::size_t k = 0; k < keys; ++k) {
        // Keys at both ends of the range too, where parts of the merge begin and end.
        const std::uint32_t key = k % 7 == 0 ? 0xFFFFFFF0u + random() % 16 : random() % 200;
        // From 1 to 6 ids per draw, kept in a set so that they are ascending and distinct; a key
        // drawn twice just gains more ids.
        for (std::size_t n = 1 + random() % 6; n > 0; --n) records[key].insert(random() % 1000);
      }
      std::vector<std::uint8_t> bytes;
      append_u32(bytes, static_cast<std::uint32_t>(records.size()));
      for (const auto& [key, ids] : records) {
        append_u32(bytes, key);
        append_u32(bytes, static_cast<std::uint32_t>(ids.size()));
        for (std::uint32_t id : ids) append_u32(bytes, id);
        // expected_ is the union over all segments, which is what the merge must give back for
        // each key.
        expected_[key].insert(ids.begin(), ids.end());
      }
      paths.push_back(dir_ + "/segment_" + std::to_string(s) + ".bin");
      write_bytes(paths.back(), bytes);
    }
    return paths;
  }

  Postings expected() const {
    Postings out;
    // The std::map iterates in key order, so the result is ordered as the merge emits keys.
    for (const auto& [key, ids] : expected_) out.push_back({key, {ids.begin(), ids.end()}});
    return out;
  }

  // Counts every entry in dir_, which is used to check that merged inputs were removed.
  std::size_t files_in_dir() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                                  std::filesystem::directory_iterator()));
  }

  TempDir scratch_;
  std::string dir_;
  std::map<std::uint32_t, std::set<std::uint32_t>> expected_;
};

TEST_F(SegmentPassesTest, PassesLeaveAtMostTheFanInAndTheSamePostings) {
  for (const std::size_t fan_in : {2, 3, 7, 64}) {
    SCOPED_TRACE("fan-in " + std::to_string(fan_in));
    expected_.clear();
    // The directory and expected_ are reset so that each fan-in starts from only its own 23
    // segments.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The seed is the fan-in, so each case merges different data.
    const std::vector<std::string> segments = random_segments(23, static_cast<unsigned>(fan_in));
    std::uint64_t next_number = 100;
    auto left = merge_in_passes(segments, dir_, next_number, fan_in, 4096);
    ASSERT_TRUE(left.ok()) << left.error().message();
    EXPECT_LE(left->size(), fan_in);
    // Every fan-in here except 64 runs at least one pass on the 23 inputs, and only the segments
    // that are left may remain on disk.
    EXPECT_EQ(files_in_dir(), left->size());  // merged inputs are removed
    // With 64 the loop never runs, so the input list comes back unchanged.
    if (fan_in >= segments.size()) {
      EXPECT_EQ(*left, segments);
    }

    // Read with the parts of a sharded merge, so that ranges are cut too.
    auto merge = SpillMerge::create_sharded(*left, std::vector<PostingTable>(4), 2, SpillDir(dir_));
    ASSERT_TRUE(merge.ok()) << merge.error().message();
    const auto drained = drain(**merge);
    ASSERT_FALSE(drained.error) << drained.error->message();
    EXPECT_EQ(drained.items, expected());
  }
}

// The added segment declares two records and, for key 7, three ids, but holds only one. With a
// fan-in of 2, the six segments form three pairs, and the merge of the last pair hits the early
// end. Its reader's message is returned unchanged.
TEST_F(SegmentPassesTest, TruncatedSegmentFailsThePass) {
  std::vector<std::string> segments = random_segments(5, 1);
  std::vector<std::uint8_t> truncated;
  append_u32(truncated, 2);
  append_u32(truncated, 7);
  append_u32(truncated, 3);
  append_u32(truncated, 1);  // two of the three ids are missing
  segments.push_back(dir_ + "/truncated.bin");
  write_bytes(segments.back(), truncated);
  std::uint64_t next_number = 0;
  auto left = merge_in_passes(segments, dir_, next_number, 2, 4096);
  ASSERT_FALSE(left.ok());
  EXPECT_EQ(left.error().message(), "unexpected end of file");
}

TEST(MergePlan, FanInAndPartsStayWithinTheDescriptorsAndBuffersWithinTheBudget) {
  struct Case {
    std::uint64_t limit_mib;
    std::uint64_t descriptors;  // 0: the system does not say
  };
  for (const Case c : {Case{64, 40}, Case{64, 256}, Case{256, 1024}, Case{1024, 0},
                       Case{6000, 1048576}, Case{64, 10}}) {
    SCOPED_TRACE(std::to_string(c.limit_mib) + " MiB, " + std::to_string(c.descriptors) +
                 " descriptors");
    // The limit is given in MiB and shifted into bytes.
    const MergePlan plan = plan_merge(c.limit_mib << 20, c.descriptors, 1000);
    EXPECT_GE(plan.fan_in, 2u);
    EXPECT_LE(plan.fan_in, 32u);
    // Only a fan-in above the floor of 2 is held to the descriptor bound, because 2 stays allowed
    // even with very few descriptors, as in the 10-descriptor case.
    if (c.descriptors != 0 && plan.fan_in > 2) {
      EXPECT_LE(plan.fan_in * 17, plan.descriptors);
    }
    // fan_in + 1 buffers must fit the budget, unless the budget is below 64 KiB per buffer.
    EXPECT_LE((plan.fan_in + 1) * plan.buffers.segment_bytes,
              std::max<std::uint64_t>(plan.budget_bytes, (plan.fan_in + 1) * (64 << 10)));

    // Parts in flight, with the segments left after the passes.
    const std::vector<std::string> segments(plan.fan_in, "/nonexistent");
    const std::size_t parts = parts_in_flight(plan, segments, std::uint64_t{1} << 30);
    EXPECT_GE(parts, 1u);
    EXPECT_LE(parts, 16u);
    if (c.descriptors != 0 && parts > 1) {
      EXPECT_LE(parts * plan.fan_in, plan.descriptors);
    }
  }
  // Large parts beside a small limit: one at a time.
  const MergePlan small = plan_merge(64 << 20, 0, 4);
  EXPECT_EQ(parts_in_flight(small, {}, std::uint64_t{8} << 30), 1u);
}

}  // namespace
}  // namespace tandel::velto
