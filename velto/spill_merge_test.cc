/*
 * Checks the spill merge against segments written as little-endian u32 words: a record count, then
 * for each record a key, an id count and the ids. The fixture makes a fresh spill directory for
 * each test, writes named segment files into it and turns postings into an in-memory rest, keeping
 * their order. The cases cover keys shared by several sources, an empty segment, a missing file
 * and cut files. They also check that the directory is gone once the merge is dropped or fails to
 * be created.
 */
#include "velto/spill_merge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "velto/spill_test_support.h"

namespace velto {
namespace {

using testing::drain;
using testing::le32;
using testing::Postings;
using testing::ScratchDir;
using testing::write_bytes;

class SpillMergeTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = scratch_.make_dir("spill"); }

  std::string segment(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (std::filesystem::path(dir_) / name).string();
    write_bytes(path, bytes);
    return path;
  }

  static std::vector<MergeItem> memory(const Postings& entries) {
    std::vector<MergeItem> out;
    for (const auto& [key, ids] : entries) out.push_back(MergeItem{key, {ids.begin(), ids.end()}});
    return out;
  }

  ScratchDir scratch_;
  std::string dir_;
};

TEST_F(SpillMergeTest, EqualKeysAcrossSourcesComeOutOnceInKeyOrder) {
  // Segment a holds 1 -> {5} and 3 -> {1, 9}; b holds 1 -> {2}, 2 -> {7} and 3 -> {9}; the empty
  // segment has a count of zero and never enters the heap.
  const std::vector<std::string> paths = {
      segment("a", le32({2, 1, 1, 5, 3, 2, 1, 9})),
      segment("b", le32({3, 1, 1, 2, 2, 1, 7, 3, 1, 9})),
      segment("empty", le32({0})),
  };
  // The memory ids {3, 1} are unsorted and overlap the segments, so key 3 only comes out as {1, 3,
  // 9} through the final sort and dedup.
  auto merge = SpillMerge::create(paths, memory({{0, {4}}, {3, {3, 1}}}), SpillDir(dir_));
  ASSERT_TRUE(merge.ok()) << merge.error().message();
  const auto drained = drain(**merge);
  ASSERT_FALSE(drained.error);
  EXPECT_EQ(drained.items, (Postings{{0, {4}}, {1, {2, 5}}, {2, {7}}, {3, {1, 3, 9}}}));
  // A finished merge keeps reporting the end on later calls.
  EXPECT_FALSE((*merge)->next().has_value());
  // Dropping the merge closes the segments and removes the spill directory.
  merge->reset();
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(SpillMergeTest, MissingSegmentFailsAndRemovesTheSpillDirectory) {
  const std::string path = (std::filesystem::path(dir_) / "segment_00000000.bin").string();
  auto merge = SpillMerge::create({path}, {}, SpillDir(dir_));
  ASSERT_FALSE(merge.ok());
  EXPECT_EQ(merge.error().message(), "failed to open spill file: \"" + path + "\"");
  EXPECT_NE(merge.error().root_cause().find("(os error "), std::string::npos);
  // create failed before returning, so the partly built merge has already removed the directory.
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
  // Damage inside the count or the first record fails create, which reads each first record ahead.
  // With 39 or 20 bytes, the read ahead to record 8 fails while key 4 is being produced, so no
  // record comes out before the error.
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
    auto merge = SpillMerge::create({path}, memory({{9, {1}}}), SpillDir(dir_));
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
    // The failure or reset removed the directory, so it is recreated for the next case.
    std::filesystem::create_directories(dir_);
  }
}

}  // namespace
}  // namespace velto
