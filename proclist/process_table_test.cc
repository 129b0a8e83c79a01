#include "proclist/process_table.h"

#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tandel::proclist {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct Link {
  Link(std::uint32_t id, std::uint32_t parent, std::optional<std::uint64_t> started = {})
      : pid(id), ppid(parent), creation_time(started) {}
  std::uint32_t pid;
  std::uint32_t ppid;
  std::optional<std::uint64_t> creation_time;
};

// A table from links in snapshot order, each process named by its pid.
ProcessTable table_of(const std::vector<Link>& links) {
  std::vector<platform::ProcessSnapshotEntry> entries;
  for (const Link& link : links) {
    entries.push_back({link.pid, link.ppid, std::to_string(link.pid), link.creation_time});
  }
  ProcessTable table;
  table.build_from_entries(std::move(entries));
  return table;
}

std::vector<std::uint32_t> collect(const ProcessTable& table, std::vector<std::uint32_t> roots) {
  return collect_from_table(table, roots);
}

TEST(ProcessTable, FirstEntryOfAnIdStaysAndChildrenKeepSnapshotOrder) {
  std::vector<platform::ProcessSnapshotEntry> entries = {{0, 0, "idle", 1},
                                                         {10, 1, "first", 5},
                                                         {12, 1, "b", {}},
                                                         {11, 1, "a", 7},
                                                         {10, 2, "again", 9}};
  ProcessTable table;
  table.build_from_entries(entries);
  EXPECT_EQ(table.by_pid.size(), 3u);
  EXPECT_FALSE(table.by_pid.contains(0));
  EXPECT_EQ(table.by_pid.at(10).name, "first");
  EXPECT_EQ(table.by_pid.at(10).ppid, 1u);
  EXPECT_EQ(table.by_pid.at(10).creation_time, 5u);
  EXPECT_EQ(table.by_pid.at(12).creation_time, std::nullopt);
  EXPECT_THAT(table.children.at(1), ElementsAre(10, 12, 11));
  EXPECT_THAT(table.children.at(2), ElementsAre(10));
}

TEST(collect_from_table, WalksEachRootBreadthFirst) {
  // 1 has the children 3 and 2 (in that snapshot order), 3 has 4 and 5, 2 has
  // 6, and 6 has 7; 9 is the only child of 8, which the snapshot does not list.
  ProcessTable table = table_of({{3, 1}, {2, 1}, {4, 3}, {6, 2}, {5, 3}, {7, 6}, {1, 0}, {9, 8}});
  struct Case {
    const char* name;
    std::vector<std::uint32_t> roots;
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"whole tree", {1}, {1, 3, 2, 4, 5, 6, 7}},
      {"subtree", {2}, {2, 6, 7}},
      {"root 0 is skipped, never walked", {0, 9}, {9}},
      {"root given twice", {2, 2}, {2, 6, 7}},
      {"root inside an earlier walk", {1, 6}, {1, 3, 2, 4, 5, 6, 7}},
      {"earlier root inside a later walk", {6, 1}, {6, 7, 1, 3, 2, 4, 5}},
      {"root the snapshot does not list", {42, 8}, {42, 8, 9}},
      {"no roots", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(collect(table, c.roots), ElementsAreArray(c.expected)) << c.name;
  }
}

TEST(collect_from_table, AProcessIsAChildOnlyWhenItStartedNoEarlierThanItsParent) {
  // Under root 1 (started at 100), 2 holds the id that 3 names as its parent,
  // but 3 started before 2: 3 and its child 4 belong to an earlier holder of
  // the id 2. 5 is a real child of 2.
  const std::vector<Link> reuse_one_level_down = {
      {1, 0, 100}, {2, 1, 200}, {3, 2, 150}, {4, 3, 300}, {5, 2, 250}};
  // 10 named 20 as parent; 20 exited, and the id 20 went to a child of 10.
  const std::vector<Link> cycle_made_by_reuse = {{10, 20, 100}, {20, 10, 200}};
  struct Case {
    const char* name;
    std::vector<Link> links;
    std::vector<std::uint32_t> roots;
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"a child older than its parent", {{1, 0, 100}, {2, 1, 99}, {3, 1, 101}}, {1}, {1, 3}},
      {"a child started with its parent", {{1, 0, 100}, {2, 1, 100}}, {1}, {1, 2}},
      {"a child whose time is unknown", {{1, 0, 100}, {2, 1}}, {1}, {1, 2}},
      {"a parent whose time is unknown", {{1, 0}, {2, 1, 50}}, {1}, {1, 2}},
      {"a root the snapshot does not list", {{2, 9, 50}}, {9}, {9, 2}},
      {"an older root is listed as given", {{1, 0, 100}, {2, 1, 50}}, {2, 1}, {2, 1}},
      {"reuse one level down", reuse_one_level_down, {1}, {1, 2, 5}},
      {"the process left out, walked as a root", reuse_one_level_down, {3}, {3, 4}},
      {"the process left out, a later root", reuse_one_level_down, {1, 3}, {1, 2, 5, 3, 4}},
      {"a cycle made by reuse, from the new holder", cycle_made_by_reuse, {20}, {20}},
      {"a cycle made by reuse, from the older process", cycle_made_by_reuse, {10}, {10, 20}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(collect(table_of(c.links), c.roots), ElementsAreArray(c.expected)) << c.name;
  }
}

TEST(collect_from_table, CyclesAndRepeatedIdsEndTheWalk) {
  // 1 -> 2 -> 3 -> 1, and 3 listed twice under 2.
  ProcessTable table = table_of({{1, 3}, {2, 1}, {3, 2}, {3, 2}});
  EXPECT_THAT(collect(table, {1}), ElementsAre(1, 2, 3));
  EXPECT_THAT(collect(table, {3, 2}), ElementsAre(3, 1, 2));
}

TEST(collect_from_table, ARootContributesAtMost4096Ids) {
  // Root 1 with 5000 children; a second root 2 with one child of its own.
  std::vector<Link> links;
  for (std::uint32_t pid = 100; pid < 5100; ++pid) links.push_back({pid, 1});
  links.push_back({7, 2});
  ProcessTable table = table_of(links);

  auto ids = collect(table, {1, 2, 5099});
  ASSERT_EQ(ids.size(), kMaxIdsPerRoot + 2 + 1);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[1], 100u);
  EXPECT_EQ(ids[kMaxIdsPerRoot - 1], 100u + kMaxIdsPerRoot - 2);
  // The later roots start their own walks; one the first walk did not reach is listed.
  EXPECT_THAT(std::vector(ids.end() - 3, ids.end()), ElementsAre(2, 7, 5099));
}

TEST(collect_from_table, TheLimitStopsAChainWalkToo) {
  std::vector<Link> links;
  for (std::uint32_t pid = 2; pid < 6000; ++pid) links.push_back({pid, pid - 1});
  ProcessTable table = table_of(links);
  auto ids = collect(table, {1});
  ASSERT_EQ(ids.size(), kMaxIdsPerRoot);
  EXPECT_EQ(ids.back(), kMaxIdsPerRoot);
}

}  // namespace
}  // namespace tandel::proclist
