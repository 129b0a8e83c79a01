/*
 * Table-driven tests of the path filters: each case pairs a path with the expected `should_index`
 * answer, and `expect_cases` reports every path that disagrees. The hidden-file cases cover names
 * at any depth, backslash-joined submodule paths, Windows-style prefixes whose dots are not
 * components, "." and "..", and bytes that are not UTF-8. The ripgrep cases check that hiding wins
 * over a matching type. The last test shares one RipgrepDefaultFilter among eight threads and
 * checks that their answers stay correct under concurrent use.
 */
#include "velto/build/filter.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tandel::velto {
namespace {

struct PathCase {
  std::string path;
  bool expected;
};

void expect_cases(const IndexFilter& filter, const std::vector<PathCase>& cases) {
  for (const PathCase& c : cases) EXPECT_EQ(filter.should_index(c.path), c.expected) << c.path;
}

// Even the empty path and hidden names pass.
TEST(NoFilter, AcceptsEveryPath) {
  expect_cases(
      NoFilter(),
      {{".vezora/workflows/ci.yml", true}, {"a/.env", true}, {"photo.png", true}, {"", true}});
}

TEST(HiddenFileFilter, RejectsAHiddenNameAtAnyLevel) {
  expect_cases(HiddenFileFilter(), {
                                       {".vezora/workflows/ci.yml", false},
                                       {"src/.env", false},
                                       {"a/.b/c.txt", false},
                                       {"docs/.../x.md", false},  // "..." is a name
                                       {"a/..b", false},
                                       {"libs/.vendor\\lib.c", false},  // inside a submodule prefix
                                       {"libs/x\\.gitignore", false},   // just after the join
                                       {"a\\b/.c", false},
                                       {"C:.x", false},
                                       {"src/main.c", true},
                                       {"x.y/z", true},
                                       {"a/../b", true},  // "." and ".." are not names
                                       {"./a", true},
                                       {"a/./b", true},
                                       {"a.", true},
                                       {"\\\\server\\.share\\x", true},  // part of the prefix
                                       {"\\\\server\\share\\.x", false},
                                       {"\\\\?\\.v\\x", true},
                                       {"\\\\.\\.dev\\x", true},
                                       {"\\\\.x", false},  // no share, so no prefix
                                       {"../.x", false},
                                       {"a/.\xFF", true},  // not UTF-8, so not a hidden name
                                       {"", true},
                                   });
}

// Names with no extension, such as README, pass, so the table matches whole names as well as
// extensions. "src/main.c/.." fails because its last component is no file name.
TEST(RipgrepDefaultFilter, NeedsAVisibleKnownFileName) {
  const auto filter = make_filter(FilterKind::kRipgrepDefaultFilter);
  expect_cases(*filter, {
                            {"src/main.c", true},
                            {"README", true},
                            {"libs/x\\src/lib.rs", true},
                            {"photo.png", false},             // no type matches
                            {".bashrc", false},               // hidden, though a glob matches
                            {".c", false},                    // hidden, though *.[chH] matches
                            {"tools/.cache/build.c", false},  // hidden directory
                            {"libs/.vendor\\x.c", false},
                            {"src/main.c/..", false},  // no file name
                            {"", false},
                        });
}

// The hidden path and the unknown path are chosen so that each kind answers differently from the
// others on at least one of them.
TEST(MakeFilter, PicksTheFilterOfEachKind) {
  const std::string hidden = "a/.env";
  const std::string unknown = "a/photo.png";
  EXPECT_TRUE(make_filter(std::nullopt)->should_index(hidden));
  EXPECT_TRUE(make_filter(FilterKind::kNoFilter)->should_index(hidden));
  EXPECT_FALSE(make_filter(FilterKind::kHiddenFileFilter)->should_index(hidden));
  EXPECT_TRUE(make_filter(FilterKind::kHiddenFileFilter)->should_index(unknown));
  EXPECT_FALSE(make_filter(FilterKind::kRipgrepDefaultFilter)->should_index(unknown));
}

TEST(RipgrepDefaultFilter, OneFilterServesManyThreads) {
  const auto filter = make_filter(FilterKind::kRipgrepDefaultFilter);
  const std::vector<PathCase> cases = {{"src/main.c", true},     {"Makefile", true},
                                       {"x/.git/config", false}, {"a/b.png", false},
                                       {"LICENSE-MIT", true},    {"deps\\z\\CMakeLists.txt", true}};
  // Each thread adds to its own slot, so the tallies need no lock.
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // 2000 rounds of 6 cases give 12000 calls per thread.
      for (int round = 0; round < 2000; ++round) {
        for (const PathCase& c : cases) wrong[t] += filter->should_index(c.path) != c.expected;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Comparing the whole vector shows which thread, if any, got a wrong answer.
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace tandel::velto
