/*
 * Exercises SpillMerge over segment files built by hand with le32. Each file is little-endian u32
 * words: a record count, then for each record a key, an id count and the ids. The tests check four
 * things. Equal keys from the segments and the memory tables come out once, with sorted distinct
 * ids. Open and read failures become errors that the stream keeps returning. The spill directory
 * is gone once the merge is dropped or creation fails. A sharded merge gives the same items part
 * by part, in any order the parts are visited.
 */
#include "velto/postings/spill_merge.h"

#include <filesystem>
#include <span>
#include <string>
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
using testing::write_bytes;

class SpillMergeTest : public ::testing::Test {
 protected:
  // Each test gets a fresh directory inside the temporary root. SpillDir owns it, so the tests can
  // check that it is removed.
  void SetUp() override { dir_ = scratch_.make_dir("spill"); }

  std::string segment(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (std::filesystem::path(dir_) / name).string();
    write_bytes(path, bytes);
    return path;
  }

  // The memory rest of a merge of one part: a single table holding `entries`.
  static std::vector<PostingTable> memory(const Postings& entries) {
    // One table, because every test that uses this passes shard_bits 0, and 2^0 tables are
    // expected.
    std::vector<PostingTable> out(1);
    for (const auto& [key, ids] : entries) {
      for (std::uint32_t id : ids) out[0].add(key, id);
    }
    return out;
  }

  TempDir scratch_;
  std::string dir_;
};

TEST_F(SpillMergeTest, EqualKeysAcrossSourcesComeOutOnceInKeyOrder) {
  // "a" holds two records, 1 -> {5} and 3 -> {1, 9}. "b" holds three, 1 -> {2}, 2 -> {7} and 3 ->
  // {9}. "empty" has a record count of 0 and adds no source to the heap.
  const std::vector<std::string> paths = {
      segment("a", le32({2, 1, 1, 5, 3, 2, 1, 9})),
      segment("b", le32({3, 1, 1, 2, 2, 1, 7, 3, 1, 9})),
      segment("empty", le32({0})),
  };
  auto merge =
      SpillMerge::create_sharded(paths, memory({{0, {4}}, {3, {3, 1}}}), 0, SpillDir(dir_));
  ASSERT_TRUE(merge.ok()) << merge.error().message();
  const auto drained = drain(**merge);
  ASSERT_FALSE(drained.error);
  // Key 3 joins a's {1, 9}, b's {9} and the memory's {3, 1}, so the 9 from both segments appears
  // once.
  EXPECT_EQ(drained.items, (Postings{{0, {4}}, {1, {2, 5}}, {2, {7}}, {3, {1, 3, 9}}}));
  EXPECT_FALSE((*merge)->next().has_value());
  // Dropping the merge closes the segments and then removes the spill directory.
  merge->reset();
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(SpillMergeTest, MissingSegmentFailsAndRemovesTheSpillDirectory) {
  // Nothing is written at this path, so opening the only segment fails inside create_sharded.
  const std::string path = (std::filesystem::path(dir_) / "segment_00000000.bin").string();
  auto merge = SpillMerge::create_sharded({path}, memory({}), 0, SpillDir(dir_));
  ASSERT_FALSE(merge.ok());
  EXPECT_EQ(merge.error().message(), "failed to open spill file: " + base::quoted_path(path));
  EXPECT_NE(merge.error().root_cause().find("(os error "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(SpillMergeTest, DamagedSegmentEndsTheMergeWithAnError) {
  // Two records: 4 -> {1, 2}, 8 -> {3, 5, 6}.
  const std::vector<std::uint8_t> whole = le32({2, 4, 2, 1, 2, 8, 3, 3, 5, 6});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool create_fails;
    std::size_t items_before_error;
  };
  // 2 bytes cannot hold the count, and 14 bytes cut the first record's ids; both fail while
  // create_sharded reads the first record. The 0xFFFFFFFF count also fails there, at the end of
  // the file, instead of reserving for four billion ids.
  const std::vector<Case> cases = {
      {"record count cut", {whole.begin(), whole.begin() + 2}, true, 0},
      {"first record cut", {whole.begin(), whole.begin() + 14}, true, 0},
      {"last id cut", {whole.begin(), whole.end() - 1}, false, 0},
      {"last record missing", {whole.begin(), whole.begin() + 20}, false, 0},
      {"count beyond the file", le32({1, 4, 0xFFFFFFFFu, 1, 2}), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = segment(c.name, c.bytes);
    // Memory key 9 sorts after key 4. Taking key 4 makes the segment read its next record ahead,
    // and that read fails, so the error comes before key 4 is handed out and no items are counted.
    auto merge = SpillMerge::create_sharded({path}, memory({{9, {1}}}), 0, SpillDir(dir_));
    if (c.create_fails) {
      ASSERT_FALSE(merge.ok());
      EXPECT_EQ(merge.error().message(), "unexpected end of file");
    } else {
      ASSERT_TRUE(merge.ok()) << merge.error().message();
      const auto drained = drain(**merge);
      EXPECT_EQ(drained.items.size(), c.items_before_error);
      ASSERT_TRUE(drained.error);
      EXPECT_EQ(drained.error->message(), "unexpected end of file");
      // The stream never turns into a clean end after a failure.
      auto again = (*merge)->next();
      ASSERT_TRUE(again.has_value());
      EXPECT_FALSE(again->ok());
      merge->reset();
    }
    EXPECT_FALSE(std::filesystem::exists(dir_));
    // The failed or dropped merge removed the directory, and the next case writes its segment
    // there again.
    std::filesystem::create_directories(dir_);
  }
}

// Collects the items of the parts it is shown.
class PartCollector final : public PostingVisitor {
 public:
  tandel::Status item(std::uint32_t key, std::span<const std::uint32_t> ids) override {
    items.emplace_back(key, std::vector<std::uint32_t>(ids.begin(), ids.end()));
    return {};
  }
  Postings items;
};

TEST_F(SpillMergeTest, ShardedMergeIsOnePartPerShard) {
  // Four shards by the top two bits of the key.
  const std::vector<std::uint8_t> a = le32({3, 0x10, 1, 1, 0x40000001, 1, 2, 0xC0000000, 1, 5});
  const std::vector<std::uint8_t> b = le32({2, 0x40000001, 1, 1, 0xC0000000, 2, 3, 7});
  // The store keeps ids in insertion order: nearly sorted, or not at all.
  std::vector<std::uint32_t> nearly = {1, 2, 4, 3, 5, 7, 6, 8, 9, 10, 12, 11};
  std::vector<std::uint32_t> reversed(40);
  // 100 down to 61. Inserting these 40 ids one by one costs 1 + 2 + ... moves, which passes the
  // budget of 8 * 40 = 320 after 25 inserts. That exercises the std::sort branch, while `nearly`
  // sorts in a few moves.
  for (std::uint32_t i = 0; i < 40; ++i) reversed[i] = 100 - i;
  const std::vector<Postings> expected_parts = {
      {{0x10, {1}}},
      {{0x40000001, {1, 2}}, {0x40000005, {4, 9}}},
      {{0x80000001, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
       {0x80000002, {reversed.rbegin(), reversed.rend()}}},
      {{0xC0000000, {3, 5, 7}}},
  };
  const auto tables = [&] {
    std::vector<PostingTable> out;
    for (int s = 0; s < 4; ++s) out.emplace_back(0x9E3779B97F4A7C15ull, nullptr);
    out[1].add(0x40000005, 9);
    out[1].add(0x40000005, 4);
    for (std::uint32_t id : nearly) out[2].add(0x80000001, id);
    for (std::uint32_t id : reversed) out[2].add(0x80000002, id);
    return out;
  };
  const std::vector<std::string> paths = {segment("a", a), segment("b", b)};

  // With shard_bits 2 a part holds the keys whose top two bits are its number. Draining the whole
  // stream must therefore give the parts' items in part order.
  auto whole = SpillMerge::create_sharded(paths, tables(), 2, SpillDir(dir_));
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  const auto drained = drain(**whole);
  ASSERT_FALSE(drained.error);
  Postings all;
  for (const Postings& part : expected_parts) all.insert(all.end(), part.begin(), part.end());
  EXPECT_EQ(drained.items, all);
  whole->reset();

  // The dropped merge removed the directory with both segments, so they are written again.
  std::filesystem::create_directories(dir_);
  const std::vector<std::string> again = {segment("a", a), segment("b", b)};
  auto parts = SpillMerge::create_sharded(again, tables(), 2, SpillDir(dir_));
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  ASSERT_EQ((*parts)->part_count(), 4u);
  // Parts are visited out of order. Each part splits a segment on its first use of it, once, so no
  // part relies on an earlier one.
  for (std::size_t p : {3, 1, 0, 2}) {
    PartCollector collector;
    ASSERT_TRUE((*parts)->visit_part(p, collector).ok());
    EXPECT_EQ(collector.items, expected_parts[p]) << p;
  }
}

TEST_F(SpillMergeTest, ShardedMergeFailsInThePartWhereTheSegmentBreaks) {
  // The third record, in shard 3, lost its last id. As in a single merge,
  // the failure surfaces when the record before it is taken, here in part 1.
  std::vector<std::uint8_t> cut = le32({3, 0x10, 1, 1, 0x40000001, 1, 2, 0xC0000000, 2, 5, 6});
  // Dropping 2 bytes leaves half of id 6 in the third record, 0xC0000000.
  cut.resize(cut.size() - 2);
  const std::string path = segment("cut", cut);
  std::vector<PostingTable> tables(4);
  auto merge = SpillMerge::create_sharded({path}, std::move(tables), 2, SpillDir(dir_));
  ASSERT_TRUE(merge.ok()) << merge.error().message();
  for (std::size_t p = 0; p < 4; ++p) {
    PartCollector collector;
    const tandel::Status status = (*merge)->visit_part(p, collector);
    // While splitting, the third record's head reads fine but skipping its ids fails before the
    // current range moves past 1. So part 1 owns the error and returns it after its one record,
    // with no items.
    if (p == 1) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), "unexpected end of file");
      continue;
    }
    EXPECT_TRUE(status.ok()) << p;
    // Parts 2 and 3 get ranges with a count of 0 and empty tables, so they end cleanly with
    // nothing.
    const Postings expected = p == 0 ? Postings{{0x10, {1}}} : Postings{};
    EXPECT_EQ(collector.items, expected) << p;
  }
}

}  // namespace
}  // namespace tandel::velto
