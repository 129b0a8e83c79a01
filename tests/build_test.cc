// End-to-end builds on fixture repositories made with git at test time: the
// main repository's entries, submodules, the revision count and spilling.
#include "velto/build/build.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include "base/worker_pool.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "testing/support.h"
#include "tests/veltoctl.h"
#include "velto/app/startup.h"
#include "velto/build/build_driver.h"
#include "velto/build/filter.h"
#include "velto/format/index_reader.h"
#include "velto/git/repository.h"
#include "velto/git/revision.h"
#include "velto/grams/ngrams.h"
#include "velto/postings/spill_dir.h"
#include "velto/postings/spillable_index.h"

namespace tandel::velto {
namespace {

namespace fs = std::filesystem;
using tandel::testing::GitRepo;
using tandel::testing::TempDir;
using tandel::testing::write_file;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The index in `dir`; a malformed one fails the test.
IndexContents read_index_or_fail(const fs::path& dir) {
  // read_index returns a result; on failure the expectation records the message and an empty
  // IndexContents is returned, so the test's later checks fail instead of the test stopping here.
  auto index = read_index(dir);
  EXPECT_TRUE(index.ok()) << index.error().message();
  return index.ok() ? std::move(index).value() : IndexContents{};
}

// Each path of `index` with the gram hashes whose lists hold its id.
std::map<std::string, std::set<std::uint32_t>> grams_by_path(const IndexContents& index) {
  // Same pattern as read_index_or_fail: a failed grams_by_path is reported through EXPECT_TRUE and
  // replaced by an empty map, which then makes any comparison that needs grams fail.
  auto grams = index.grams_by_path();
  EXPECT_TRUE(grams.ok()) << grams.error().message();
  return grams.ok() ? std::move(grams).value() : std::map<std::string, std::set<std::uint32_t>>{};
}

// 64ull << 20 is 64 MiB, the memory limit for the in-memory builds that the 4096-byte spilling
// builds are compared against.
constexpr std::uint64_t kRoomyLimit = 64ull << 20;

std::string text_lines(std::size_t count, std::size_t width, unsigned seed) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < width; ++j) {
      out.push_back(static_cast<char>('a' + (i * 31 + j * 7 + seed) % 26));
    }
    out.push_back('\n');
  }
  return out;
}

// Parses a hex commit id. A bad string fails the expectation with the text shown, and a default
// ObjectId is returned.
git::ObjectId object_id(const std::string& hex) {
  auto id = git::ObjectId::from_hex(hex);
  EXPECT_TRUE(id.ok()) << hex;
  return id.ok() ? *id : git::ObjectId{};
}

// Resolves any revision expression, such as "HEAD~1", through git rev-parse. git_ok strips the
// final line feed, so from_hex sees only the hex digits.
git::ObjectId rev(const GitRepo& repo, const std::string& what) {
  return object_id(repo.run({"rev-parse", what}));
}

class BuildTest : public ::testing::Test {
 protected:
  // `result` carries the number of entries the build counted (first) and the written DiskIndex
  // (second). `cache` is kept even when the build failed, so a test can check that nothing was
  // written there.
  struct Outcome {
    tandel::Result<std::pair<std::uint64_t, DiskIndex>> result;
    fs::path cache;
  };

  // Builds `worktree` at `commit` (HEAD when absent) into a fresh cache
  // directory, the way veltoctl's start-up sets the build up.
  Outcome build(const std::string& worktree, std::uint64_t limit = kRoomyLimit,
                std::optional<FilterKind> kind = std::nullopt,
                std::optional<git::ObjectId> commit = std::nullopt,
                const IndexFilter* custom_filter = nullptr) {
    // Each call takes the next cache-N name, so several builds in one test never share a cache.
    // SabotagingFilter's test relies on this naming to predict the next cache before calling
    // build().
    const fs::path cache = fs::path(scratch_.path()) / ("cache-" + std::to_string(caches_++));
    fs::create_directories(cache);
    auto repo = git::Repository::open(worktree);
    EXPECT_TRUE(repo.ok()) << (repo.ok() ? "" : repo.error().message());
    // With no commit given, the build targets HEAD of the opened repository.
    if (!commit) commit = *repo->head_commit_id();
    auto pool = base::WorkerPool::create(4, kInvariantExitStatus);
    // A nullopt kind gives the default filter, and kHiddenFileFilter leaves out hidden paths. A
    // custom_filter, when given, is used in its place.
    const auto filter = make_filter(kind);
    // The spill directory lives inside the cache. The loop below expects every spill directory to
    // be named with the velto-spill- prefix and to be gone once build_with_git returns, whether it
    // succeeded or failed.
    auto spill = create_spill_dir(platform::path_text(cache));
    EXPECT_TRUE(spill.ok());
    // The builder owns the index, and the index owns the spill directory. `limit` is the byte
    // budget above which the index spills segments into that directory.
    auto index = std::make_unique<SpillableIndex>(std::make_unique<SparseFreqHasher>(), limit,
                                                  std::move(spill).value());
    auto builder = std::make_unique<IndexBuilder>(worktree, *commit, std::move(index));
    auto result = build_with_git(std::move(builder), *repo, worktree, *commit, cache,
                                 custom_filter ? *custom_filter : *filter, **pool);
    // The spill directory never outlives the build.
    for (const auto& entry : fs::directory_iterator(cache)) {
      EXPECT_THAT(entry.path().filename().string(), Not(StartsWith("velto-spill-")));
    }
    return {std::move(result), cache};
  }

  // Fails the expectation when the build failed, then reads the finished index from the final
  // directory the build reported.
  static IndexContents contents(const Outcome& outcome) {
    EXPECT_TRUE(outcome.result.ok()) << outcome.result.error().message();
    return read_index_or_fail(outcome.result->second.final_dir);
  }

  // A path inside the test's scratch directory.
  std::string at(const std::string& name) const { return scratch_.join(name); }

  // Holds every fixture repository and cache directory of one test, and is removed with them when
  // the fixture is destroyed.
  TempDir scratch_;
  // Counts the builds made so far, which names each build's cache directory.
  int caches_ = 0;
};

TEST_F(BuildTest, MainRepositoryEntriesFollowTheAcceptanceRules) {
  const GitRepo repo(at("main"));
  repo.write("README.md", "# Project\nSome words about the project.\n");
  repo.write("src/main.c", "int main(void) {\n  return helper(41) + 1;\n}\n");
  repo.write("src/deep/er/nest.h", "#define NESTED_VALUE 42\n");
  repo.write("crlf.txt", "first line of text\r\nsecond line here\r\n");
  repo.write("lf.txt", "first line of text\nsecond line here\n");
  // A path whose bytes are not valid UTF-8. The build neither counts it nor indexes it.
  repo.write("bad\xff.txt", "a path that is not UTF-8\n");
  // Bytes that look like the start of an executable, with 0xff and 0xfe in them. The file is
  // counted but missing from the indexed list below.
  repo.write("binary.dat",
             "\x7f"
             "ELF\x02\x01\x01\xff\xfe data");
  // 32768 lines of 63 letters plus a line feed is 32768 * 64 = 2097152 bytes, exactly 2 MiB.
  // big.txt at that size is indexed, while bigger.txt, one byte over, is counted but not indexed.
  const std::string two_mib = text_lines(32768, 63, 1);
  ASSERT_EQ(two_mib.size(), 2u * 1024 * 1024);
  repo.write("big.txt", two_mib);
  repo.write("bigger.txt", two_mib + "x");
  repo.write(".hidden/secret.txt", "hidden but indexed without a filter\n");
  // A symlink committed as its own entry. It is indexed and gets a non-empty gram set.
  fs::create_symlink("src/main.c", fs::path(repo.dir()) / "link.c");
  repo.commit_all("files");
  // A gitlink without any submodule definition.
  repo.run({"update-index", "--add", "--cacheinfo",
            "160000,1234567890123456789012345678901234567890,ext/tool"});
  // A second commit, so the revision count of HEAD becomes 2.
  repo.run({"commit", "-q", "-m", "gitlink"});

  // Sorted order, in which ".hidden" comes first because '.' sorts before letters. binary.dat,
  // bigger.txt, the gitlink and the non-UTF-8 path are all left out.
  const std::vector<std::string> indexed = {".hidden/secret.txt", "README.md", "big.txt",
                                            "crlf.txt",           "lf.txt",    "link.c",
                                            "src/deep/er/nest.h", "src/main.c"};

  const Outcome plain = build(repo.dir());
  ASSERT_TRUE(plain.result.ok()) << plain.result.error().message();
  // 12 non-tree entries, less the one whose path is not UTF-8.
  EXPECT_EQ(plain.result->first, 11u);
  const git::ObjectId head = object_id(repo.head());
  // The finished index sits in a directory of the cache named by the commit's hex id.
  EXPECT_EQ(plain.result->second.final_dir, plain.cache / head.to_hex());
  const auto index = contents(plain);
  std::vector<std::string> paths = index.metadata.paths;
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, indexed);
  EXPECT_EQ(index.metadata.hasher_id, "vezora-sparse-freq");
  EXPECT_EQ(index.json.version, 4u);
  EXPECT_EQ(index.json.git_revision, 2u);
  EXPECT_TRUE(std::equal(index.metadata.commit.begin(), index.metadata.commit.end(),
                         head.bytes.begin(), head.bytes.end()));
  const auto grams = grams_by_path(index);
  // The CRLF and LF files hold the same text apart from carriage returns, and they must give
  // identical gram sets.
  EXPECT_EQ(grams.at("crlf.txt"), grams.at("lf.txt"));
  EXPECT_THAT(grams.at("link.c"), Not(IsEmpty()));

  // A second, separate build with the hidden-file filter. Its count is 10, one less than 11, so a
  // path the filter rejects is left out of the count, unlike the binary and oversized files.
  const Outcome hidden = build(repo.dir(), kRoomyLimit, FilterKind::kHiddenFileFilter);
  ASSERT_TRUE(hidden.result.ok());
  EXPECT_EQ(hidden.result->first, 10u);
  EXPECT_THAT(contents(hidden).metadata.paths, Not(Contains(".hidden/secret.txt")));
}

// 300 small files, each with lines of its own and one line they all share.
void write_many_files(const GitRepo& repo) {
  // File i goes to dir(i % 7) and holds 20 + i % 13 lines of 30 + i % 17 letters, seeded with i.
  // For example, i = 8 gives dir1/file8.txt with 28 lines of 38 letters, followed by the shared
  // line.
  for (unsigned i = 0; i < 300; ++i) {
    repo.write("dir" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".txt",
               text_lines(20 + i % 13, 30 + i % 17, i) + "shared line in every file\n");
  }
  repo.commit_all("many files");
}

// The segments that a build of `repo` spills under `limit`.
std::size_t segments_spilled(const GitRepo& repo, std::uint64_t limit) {
  // Builds through build_from_repo on a builder this function keeps, so the number of spilled
  // segments can be read from builder.index() afterwards. The temporary cache is removed on
  // return.
  TempDir cache;
  auto spill = create_spill_dir(cache.path());
  EXPECT_TRUE(spill.ok());
  IndexBuilder builder(repo.dir(), object_id(repo.head()),
                       std::make_unique<SpillableIndex>(std::make_unique<SparseFreqHasher>(), limit,
                                                        std::move(spill).value()));
  auto opened = git::Repository::open(repo.dir());
  auto pool = base::WorkerPool::create(4, kInvariantExitStatus);
  const auto filter = make_filter(std::nullopt);
  EXPECT_TRUE(
      build_from_repo(builder, *opened, builder.commit(), std::nullopt, *filter, **pool).ok());
  return builder.index().segments().size();
}

TEST_F(BuildTest, TinyMemoryLimitSpillsYetGivesTheSameIndex) {
  const GitRepo repo(at("many"));
  write_many_files(repo);
  // The tiny limit does spill, many times over.
  EXPECT_GT(segments_spilled(repo, 4096), 20u);

  // The same repository is built once under the tiny limit and once under the roomy one. The
  // results must agree on the count, the paths, each path's grams and the number of posting lists.
  const Outcome spilled = build(repo.dir(), 4096);
  const Outcome in_memory = build(repo.dir());
  ASSERT_TRUE(spilled.result.ok()) << spilled.result.error().message();
  ASSERT_TRUE(in_memory.result.ok());
  EXPECT_EQ(spilled.result->first, 300u);
  const auto a = contents(spilled);
  const auto b = contents(in_memory);
  EXPECT_EQ(a.metadata.paths.size(), 300u);
  EXPECT_EQ(grams_by_path(a), grams_by_path(b));
  EXPECT_EQ(a.postings.size(), b.postings.size());
}

// Workers read blobs through object stores of their own: packed blobs, loose
// ones, and blobs that a clone borrows through its alternates file are all
// indexed, as in the repository they come from.
TEST_F(BuildTest, PackedLooseAndBorrowedBlobsAreAllIndexed) {
  const GitRepo source(at("source"));
  write_many_files(source);
  // gc packs the source's objects, so the source's blobs are read from packs.
  source.run({"gc", "-q"});
  // A --shared clone writes an alternates file and borrows the source's objects instead of copying
  // them.
  tandel::testing::git_ok(scratch_.path(), {"clone", "-q", "--shared", "source", "borrower"});
  const GitRepo borrower(at("borrower"));
  ASSERT_TRUE(tandel::testing::exists(borrower.git_dir() + "/objects/info/alternates"));
  // This file is committed only in the borrower, so its blob is stored loose there.
  borrower.write("own/loose.txt", text_lines(5, 40, 99));
  borrower.commit_all("own");

  const Outcome packed = build(source.dir());
  const Outcome borrowed = build(borrower.dir());
  ASSERT_TRUE(packed.result.ok()) << packed.result.error().message();
  ASSERT_TRUE(borrowed.result.ok()) << borrowed.result.error().message();
  // 300 borrowed files plus own/loose.txt gives 301.
  EXPECT_EQ(borrowed.result->first, 301u);
  auto grams = grams_by_path(contents(borrowed));
  ASSERT_EQ(grams.size(), 301u);
  EXPECT_THAT(grams.at("own/loose.txt"), Not(IsEmpty()));
  // With the borrower's own file removed, every other path must have the same grams as in the
  // packed source.
  grams.erase("own/loose.txt");
  EXPECT_EQ(grams, grams_by_path(contents(packed)));
}

// Each part of the merge reads every segment at once, so a merge of more
// segments than the process may open files fails unless it merges in passes.
TEST_F(BuildTest, DescriptorLimitBelowTheSegmentCountStillGivesTheSameIndex) {
  const GitRepo repo(at("many"));
  write_many_files(repo);
  // A soft limit of 40 open files, which the assertion below requires to be smaller than the
  // number of segments spilled at 4096 bytes.
  constexpr rlim_t kDescriptors = 40;
  ASSERT_GT(segments_spilled(repo, 4096), kDescriptors);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // Only the soft limit (rlim_cur) is lowered, so setrlimit can raise it back to the saved value
  // afterwards.
  lowered.rlim_cur = kDescriptors;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const Outcome spilled = build(repo.dir(), 4096);
  // The limit is restored before the in-memory build, so that build runs with the usual number of
  // descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  const Outcome in_memory = build(repo.dir());
  ASSERT_TRUE(spilled.result.ok()) << spilled.result.error().message();
  EXPECT_EQ(spilled.result->first, 300u);
  EXPECT_EQ(grams_by_path(contents(spilled)), grams_by_path(contents(in_memory)));
}

// A superproject with two checked-out submodules and a third that is defined
// and committed but not checked out.
class SubmoduleBuildTest : public BuildTest {
 protected:
  void SetUp() override {
    // Each module repository gets exactly two files, lib.c and docs/notes.md, which is where
    // kModuleEntries = 2 comes from.
    for (const char* name : {"one", "two", "three"}) {
      const GitRepo module(at(name));
      module.write("lib.c", std::string("int ") + name + "_value(void) { return 7; }\n");
      module.write("docs/notes.md", std::string("Notes about module ") + name + "\n");
      module.commit_all(name);
    }
    // The superproject is created only after the three module repositories exist, because
    // submodule add clones from them.
    super_.emplace(at("super"));
    super_->write("app.c", "int main(void) { return one_value() + two_value(); }\n");
    super_->commit_all("app");
    for (const std::string name : {"one", "two", "three"}) {
      super_->run({"submodule", "add", "-q", at(name), "mods/" + name});
    }
    super_->commit_all("submodules");
    // deinit empties mods/three's checkout, but its gitlink and .gitmodules entry stay in the
    // commit. So it is counted among kSuperEntries yet yields no files.
    super_->run({"submodule", "deinit", "-q", "-f", "mods/three"});
  }

  // app.c, .gitmodules and three gitlinks; each checked-out module has 2 files.
  static constexpr std::uint64_t kSuperEntries = 5;
  static constexpr std::uint64_t kModuleEntries = 2;

  // Keeps the paths that begin with "mods/" + module, found with rfind at position 0, sorted so
  // they can be compared with a fixed list.
  static std::vector<std::string> module_paths(const std::vector<std::string>& paths,
                                               const std::string& module) {
    std::vector<std::string> out;
    const std::string prefix = "mods/" + module;
    for (const auto& p : paths) {
      if (p.rfind(prefix, 0) == 0) out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string joined(const std::string& module, const std::string& path) {
    // The submodule's path keeps '/', but the path inside it is joined with the platform's
    // preferred separator, which is how indexed submodule paths look. On POSIX this gives
    // "mods/one/lib.c".
    return "mods/" + module + std::string(1, tandel::platform::preferred_separator()) + path;
  }

  std::optional<GitRepo> super_;
};

TEST_F(SubmoduleBuildTest, ChecksOutSubmodulesWithTheirPathAsPrefix) {
  const Outcome outcome = build(super_->dir());
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error().message();
  // 5 entries of the superproject plus 2 files from each of the two checked-out modules gives 9.
  EXPECT_EQ(outcome.result->first, kSuperEntries + 2 * kModuleEntries);
  const auto index = contents(outcome);
  EXPECT_EQ(module_paths(index.metadata.paths, "one"),
            (std::vector<std::string>{joined("one", "docs/notes.md"), joined("one", "lib.c")}));
  EXPECT_EQ(module_paths(index.metadata.paths, "two").size(), 2u);
  EXPECT_THAT(module_paths(index.metadata.paths, "three"), IsEmpty());
  EXPECT_THAT(index.metadata.paths, Contains("app.c"));
}

// The alias is appended only to the worktree's .gitmodules, not committed, so definitions are read
// from the worktree first.
TEST_F(SubmoduleBuildTest, DefinitionSourcesAndRepeatedPaths) {
  // A second name for mods/one: its files must reach the index once.
  std::ofstream(super_->dir() + "/.gitmodules", std::ios::app)
      << "[submodule \"alias\"]\n\tpath = mods/one\n\turl = ../one\n";
  const Outcome aliased = build(super_->dir());
  ASSERT_TRUE(aliased.result.ok()) << aliased.result.error().message();
  EXPECT_EQ(aliased.result->first, kSuperEntries + 2 * kModuleEntries);
  const auto aliased_index = contents(aliased);
  EXPECT_EQ(module_paths(aliased_index.metadata.paths, "one").size(), 2u);
  // grams_by_path is keyed by path, so a path listed twice would make the map smaller than the
  // path list.
  EXPECT_EQ(grams_by_path(aliased_index).size(), aliased_index.metadata.paths.size());

  // Gone from the worktree, .gitmodules is read from the index.
  fs::remove(super_->dir() + "/.gitmodules");
  const Outcome from_index = build(super_->dir());
  ASSERT_TRUE(from_index.result.ok()) << from_index.result.error().message();
  EXPECT_EQ(from_index.result->first, kSuperEntries + 2 * kModuleEntries);

  // Only HEAD's tree still holds .gitmodules.
  super_->run({"rm", "-q", "--cached", ".gitmodules"});
  const Outcome from_head = build(super_->dir());
  ASSERT_TRUE(from_head.result.ok()) << from_head.result.error().message();
  EXPECT_EQ(from_head.result->first, kSuperEntries + 2 * kModuleEntries);
  EXPECT_EQ(module_paths(contents(from_head).metadata.paths, "two").size(), 2u);

  // A .gitmodules that does not parse fails the build and writes nothing.
  super_->write(".gitmodules", "[submodule \"broken\"\n\tpath = mods/one\n");
  const Outcome broken = build(super_->dir());
  ASSERT_FALSE(broken.result.ok());
  EXPECT_THAT(broken.result.error().message(), Not(IsEmpty()));
  EXPECT_FALSE(fs::exists(broken.cache / object_id(super_->head()).to_hex()));

  // Held only as a blob, it is parsed in memory, and the error names it.
  super_->run({"add", ".gitmodules"});
  fs::remove(super_->dir() + "/.gitmodules");
  const Outcome broken_blob = build(super_->dir());
  ASSERT_FALSE(broken_blob.result.ok());
  EXPECT_THAT(broken_blob.result.error().message(), HasSubstr("(in .gitmodules:"));
}

// The worktree's git index is read only for the .gitmodules entry: split,
// sparse and version 4 indexes give the files that a plain one gives, with
// the definitions in the index (none in the worktree) and without any.
TEST_F(SubmoduleBuildTest, EveryKindOfGitIndexGivesTheSameFiles) {
  // A repository without submodules. mods/x.txt lies inside the "mods" cone that the sparse kind
  // keeps.
  const GitRepo plain(at("no-submodules"));
  plain.write("a/b/c.txt", "deep\n");
  plain.write("mods/x.txt", "in the cone\n");
  plain.commit_all();
  struct Kind {
    const char* name;
    std::vector<std::vector<std::string>> commands;
  };
  // Each kind lists the git commands that turn a fresh copy's git index into that format. "plain"
  // runs none and comes first.
  const std::vector<Kind> kinds = {
      {"plain", {}},
      {"split", {{"update-index", "--split-index"}}},
      {"sparse", {{"sparse-checkout", "set", "--sparse-index", "mods"}}},
      {"version 4", {{"update-index", "--index-version", "4"}}},
      {"version 4, split",
       {{"update-index", "--index-version", "4"}, {"update-index", "--split-index"}}},
  };
  // Every kind is checked for both the superproject and the repository without submodules, each
  // against its own first result.
  for (const std::string& source : {super_->dir(), plain.dir()}) {
    std::vector<std::string> expected;
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(source + ", " + kind.name);
      // The copy is named after the source directory and the kind, for example "super-split".
      const std::string copy =
          at(platform::path_text(platform::fs_path(source).filename()) + "-" + kind.name);
      // copy_symlinks copies links as links rather than the files they point to.
      fs::copy(platform::fs_path(source), platform::fs_path(copy),
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      for (const auto& command : kind.commands) tandel::testing::git_ok(copy, command);
      // A change after the shared index was written stays in the split file.
      write_file(copy + "/later.txt", "staged later\n");
      tandel::testing::git_ok(copy, {"add", "later.txt"});
      // Removing the worktree's .gitmodules forces the definitions to be read from the git index
      // in whichever format it now has.
      fs::remove(copy + "/.gitmodules");
      const Outcome outcome = build(copy);
      ASSERT_TRUE(outcome.result.ok()) << outcome.result.error().message();
      std::vector<std::string> paths = contents(outcome).metadata.paths;
      std::sort(paths.begin(), paths.end());
      // The first kind, plain, sets the expected paths, and every later kind must match them.
      if (expected.empty()) expected = paths;
      EXPECT_EQ(paths, expected);
    }
    // For the superproject, mods/two's two files must appear, which shows the submodule
    // definitions were found in every index format.
    if (source == super_->dir()) {
      EXPECT_EQ(module_paths(expected, "two").size(), 2u);
    }
  }
}

// Removes the spill directory the first time it is asked about a file inside
// a submodule, so that the next spill fails in the middle of that build.
class SabotagingFilter : public IndexFilter {
 public:
  explicit SabotagingFilter(fs::path cache) : cache_(std::move(cache)) {}
  bool should_index(std::string_view path) const override {
    // This prefix matches the form that joined() gives, so only files inside mods/one trigger the
    // removal.
    const std::string inside = "mods/one" + std::string(1, tandel::platform::preferred_separator());
    // exchange(true) returns the old value, so only the first matching call removes anything, even
    // if several calls overlap.
    if (path.rfind(inside, 0) == 0 && !done_.exchange(true)) {
      // Removes everything in the cache, the spill directory included, which makes the next spill
      // file fail to be created.
      for (const auto& entry : fs::directory_iterator(cache_)) fs::remove_all(entry.path());
    }
    // Every path is accepted, so the filter changes nothing but the removal.
    return true;
  }
  std::string_view name() const override { return "sabotaging"; }

 private:
  fs::path cache_;
  // Mutable because should_index is const, and atomic so that overlapping calls agree on which one
  // is first.
  mutable std::atomic<bool> done_{false};
};

TEST_F(SubmoduleBuildTest, FailedSpillInASubmoduleFailsTheWholeBuild) {
  // caches_ has not been incremented yet, so this names the directory that the build() call below
  // will create.
  SabotagingFilter filter(at("cache-" + std::to_string(caches_)));
  // A 1-byte memory limit makes the index spill as soon as it holds anything, so a spill follows
  // the removal.
  const Outcome outcome = build(super_->dir(), 1, std::nullopt, std::nullopt, &filter);
  ASSERT_FALSE(outcome.result.ok());
  EXPECT_THAT(outcome.result.error().message(), StartsWith("failed to create spill file: "));
}

TEST_F(SubmoduleBuildTest, SubmoduleWhoseCommitIsMissingIsLeftOutOfTheCount) {
  // Points mods/two's gitlink at an id the module does not contain.
  super_->run(
      {"update-index", "--cacheinfo", "160000,1234567890123456789012345678901234567890,mods/two"});
  super_->run({"commit", "-q", "-m", "point two at a commit it lacks"});
  const Outcome outcome = build(super_->dir());
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error().message();
  // The gitlink is still one of kSuperEntries, but mods/two's two files are missing, giving 5 + 2
  // = 7.
  EXPECT_EQ(outcome.result->first, kSuperEntries + kModuleEntries);
  EXPECT_THAT(module_paths(contents(outcome).metadata.paths, "two"), IsEmpty());
}

TEST_F(SubmoduleBuildTest, OlderCommitStillUsesHeadsGitlinks) {
  // HEAD~1 is the "app" commit, made before any submodule was added.
  const Outcome outcome = build(super_->dir(), kRoomyLimit, std::nullopt, rev(*super_, "HEAD~1"));
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error().message();
  // app.c from the old commit, then both checked-out submodules of HEAD.
  EXPECT_EQ(outcome.result->first, 1 + 2 * kModuleEntries);
  EXPECT_EQ(contents(outcome).json.git_revision, 1u);
}

TEST_F(SubmoduleBuildTest, LinkedWorktreeAndSubmoduleCheckoutKeepTheirCacheInTheCommonDir) {
  const std::string linked = at("linked");
  super_->run({"worktree", "add", "-q", linked});
  // A linked worktree's cache lies in the common git directory of the main worktree, not in the
  // linked worktree's own admin directory.
  auto cache = resolve_cache_dir(std::nullopt, linked);
  ASSERT_TRUE(cache.ok()) << cache.error().message();
  EXPECT_EQ(fs::path(*cache), fs::path(super_->dir()) / ".git" / "tandel" / "velto");
  const Outcome from_linked = build(linked);
  ASSERT_TRUE(from_linked.result.ok()) << from_linked.result.error().message();
  EXPECT_THAT(contents(from_linked).metadata.paths, Contains("app.c"));

  const std::string checkout = super_->dir() + "/mods/one";
  // A submodule checkout's cache lies in its git directory under the superproject's .git/modules.
  auto module_cache = resolve_cache_dir(std::nullopt, checkout);
  ASSERT_TRUE(module_cache.ok()) << module_cache.error().message();
  EXPECT_EQ(fs::path(*module_cache),
            fs::path(super_->dir()) / ".git" / "modules" / "mods" / "one" / "tandel" / "velto");
  const Outcome from_module = build(checkout);
  ASSERT_TRUE(from_module.result.ok()) << from_module.result.error().message();
  EXPECT_EQ(from_module.result->first, kModuleEntries);
}

TEST_F(SubmoduleBuildTest, VeltoctlReportsTheCountAndWritesBesideTheGitDirectory) {
  // From the superproject: its own .git directory holds the cache.
  const auto super_run = tandel::testing::run_veltoctl({"build", "-w", super_->dir()});
  ASSERT_EQ(super_run.exit_status, 0) << super_run.err;
  const auto line = nlohmann::json::parse(super_run.out);
  ASSERT_TRUE(line["error"].is_null()) << super_run.out;
  EXPECT_EQ(line["success"][0], kSuperEntries + 2 * kModuleEntries);
  const fs::path dir = line["success"][1].get<std::string>();
  // The index directory is the cache directory followed by HEAD's hex id, which is what head()
  // returns.
  EXPECT_EQ(dir, fs::path(super_->dir()) / ".git" / "tandel" / "velto" / super_->head());
  EXPECT_EQ(module_paths(read_index_or_fail(dir).metadata.paths, "one").size(), kModuleEntries);

  // From a submodule checkout, whose .git is a file: its own git directory
  // inside the superproject's.
  const std::string checkout = super_->dir() + "/mods/one";
  const auto module_run = tandel::testing::run_veltoctl({"build", "-w", checkout});
  ASSERT_EQ(module_run.exit_status, 0) << module_run.err;
  const auto module_line = nlohmann::json::parse(module_run.out);
  ASSERT_TRUE(module_line["error"].is_null()) << module_run.out;
  EXPECT_EQ(module_line["success"][0], kModuleEntries);
  // The reported index directory's parent is the module's own cache directory.
  EXPECT_EQ(fs::path(module_line["success"][1].get<std::string>()).parent_path(),
            fs::path(super_->dir()) / ".git" / "modules" / "mods" / "one" / "tandel" / "velto");
}

TEST_F(BuildTest, RevisionCountsAncestryWithMergesCommitGraphAndShallowBoundary) {
  const GitRepo repo(at("history"));
  repo.write("a.txt", "first\n");
  // The root commit c1. The side branch and main then each add one commit, and a --no-ff merge
  // makes a fourth.
  const git::ObjectId root = object_id(repo.commit_all("c1"));
  repo.run({"checkout", "-q", "-b", "side"});
  repo.write("b.txt", "side\n");
  repo.commit_all("c2");
  repo.run({"checkout", "-q", "main"});
  repo.write("c.txt", "main\n");
  repo.commit_all("c3");
  repo.run({"merge", "-q", "--no-ff", "-m", "merge", "side"});
  const git::ObjectId tip = object_id(repo.head());

  // Opens the repository and counts the commits reachable from `commit` through the libgit2
  // handle. A failure is recorded and counted as 0.
  auto count = [](const std::string& dir, const git::ObjectId& commit) -> std::uint64_t {
    auto opened = git::Repository::open(dir);
    EXPECT_TRUE(opened.ok());
    auto n = count_git_revision(opened->raw(), commit.to_git());
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : 0;
  };
  EXPECT_EQ(count(repo.dir(), root), 1u);
  // c1, c2, c3 and the merge: 4 commits, each counted once even though c1 is reachable through
  // both parents.
  EXPECT_EQ(count(repo.dir(), tip), 4u);
  // The count must stay the same when a commit-graph file is present.
  repo.run({"commit-graph", "write", "--reachable"});
  ASSERT_TRUE(fs::exists(repo.git_dir() + "/objects/info/commit-graph"));
  EXPECT_EQ(count(repo.dir(), tip), 4u);

  const std::string shallow = at("shallow");
  tandel::testing::git_ok(scratch_.path(),
                          {"clone", "-q", "--depth", "1", "file://" + repo.dir(), shallow});
  // Past the shallow boundary nothing is counted, so the tip alone gives 1.
  EXPECT_EQ(count(shallow, object_id(tandel::testing::git_ok(shallow, {"rev-parse", "HEAD"}))), 1u);
  EXPECT_EQ(contents(build(shallow)).json.git_revision, 1u);
}

// The build waits for the revision count's set-up before the merge: a set-up
// that fails, or that throws, must reach it, and the run ends with an error
// line and leaves nothing in the cache directory.
TEST_F(BuildTest, AFailingRevisionCountSetUpEndsTheRunWithAnErrorLine) {
  const GitRepo repo(at("repo"));
  repo.write("a.txt", "alpha\n");
  repo.commit_all("c1");
  using Prepared = tandel::Result<std::function<std::uint64_t()>>;
  // Builds the same way build() does, but passes `prepare` to build_with_git as the revision
  // count's set-up. ASSIGN_OR_RETURN returns a failed build as its error.
  const auto build_counting_with = [](PrepareRevisionCount prepare) -> BuildFunction {
    return [prepare](BuildRequest request) -> tandel::Result<BuildSuccess> {
      auto index = std::make_unique<SpillableIndex>(std::make_unique<SparseFreqHasher>(),
                                                    request.memory_limit_bytes,
                                                    std::move(request.spill_dir));
      auto builder =
          std::make_unique<IndexBuilder>(request.worktree, request.commit, std::move(index));
      ASSIGN_OR_RETURN(built, build_with_git(std::move(builder), request.repository,
                                             request.worktree, request.commit, request.cache_dir,
                                             request.filter, request.pool, prepare));
      return BuildSuccess{built.first, built.second.final_dir};
    };
  };
  struct Case {
    const char* name;
    PrepareRevisionCount prepare;
    const char* line;
  };
  // Each case pairs a set-up with the exact line veltoctl must print. A returned error keeps its
  // message, and a thrown std::bad_alloc becomes "out of memory".
  const std::vector<Case> cases = {
      {"an error", [](git_repository*, const git_oid&) -> Prepared { return Error("no count"); },
       R"({"success":null,"error":"no count"})"},
      {"std::bad_alloc thrown",
       [](git_repository*, const git_oid&) -> Prepared { throw std::bad_alloc(); },
       R"({"success":null,"error":"out of memory"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cache = at(std::string("cache-") + c.name);
    fs::create_directories(cache);
    ::testing::internal::CaptureStdout();
    // -C sets the cache directory, which must be left empty afterwards: no spill directory and no
    // index.
    const int status = run_veltoctl({"veltoctl", "build", "-w", repo.dir(), "-C", cache},
                                    build_counting_with(c.prepare));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(c.line) + "\n");
    // The run still exits with status 0; the failure is reported only in the printed line.
    EXPECT_EQ(status, 0);
    EXPECT_THAT(tandel::testing::list_dir(cache), IsEmpty());
  }

  // Anything else thrown reaches the waiter too, as the exception.
  const auto thrown = [](git_repository*, const git_oid&) -> Prepared {
    throw std::runtime_error("thrown by the set-up");
  };
  const std::string cache = at("cache-thrown");
  fs::create_directories(platform::fs_path(cache));
  auto opened = git::Repository::open(repo.dir());
  ASSERT_TRUE(opened.ok());
  const git::ObjectId commit = object_id(repo.head());
  // Two workers are enough here; the pool must be created before it can be passed as **pool.
  auto pool = base::WorkerPool::create(2, kInvariantExitStatus);
  ASSERT_TRUE(pool.ok());
  auto spill = create_spill_dir(cache);
  ASSERT_TRUE(spill.ok());
  auto builder = std::make_unique<IndexBuilder>(
      repo.dir(), commit,
      std::make_unique<SpillableIndex>(std::make_unique<SparseFreqHasher>(), kRoomyLimit,
                                       std::move(spill).value()));
  const auto filter = make_filter(std::nullopt);
  EXPECT_THROW((void)build_with_git(std::move(builder), *opened, repo.dir(), commit, cache, *filter,
                                    **pool, thrown),
               std::runtime_error);
}

}  // namespace
}  // namespace tandel::velto
