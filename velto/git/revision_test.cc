#include "velto/git/revision.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support.h"
#include "velto/git/repository.h"

namespace tandel::velto {
namespace {

namespace fs = std::filesystem;

// A history for git fast-import: a main line with merges of short topic
// branches, octopus merges of three and five parents, and a second root
// merged in, committed on refs/heads/main. It continues the commit `from`
// (40 hex digits), or starts with a root commit when that is empty.
std::string history_stream(int commits, const std::string& from) {
  std::string out;
  int mark = 1;
  const auto commit = [&](const std::vector<std::string>& parents, const std::string& file) {
    const std::string own = ":" + std::to_string(mark++);
    // A commit without "from" would continue the branch: a root needs the reset.
    if (parents.empty()) out += "reset refs/heads/main\n\n";
    out += "commit refs/heads/main\nmark " + own + "\n";
    out += "committer T <t@e> " + std::to_string(1700000000 + mark) + " +0000\n";
    const std::string message = "c" + own + "\n";
    out += "data " + std::to_string(message.size()) + "\n" + message;
    for (std::size_t i = 0; i < parents.size(); ++i) {
      out += (i == 0 ? "from " : "merge ") + parents[i] + "\n";
    }
    const std::string body = file + own + "\n";
    out += "M 100644 inline " + file + "\ndata " + std::to_string(body.size()) + "\n" + body + "\n";
    return own;
  };
  std::string tip = from.empty() ? commit({}, "root.txt") : from;
  bool other_root = false;
  for (int i = from.empty() ? 1 : 0; i < commits; ++i) {
    switch (i % 23) {
      case 5: {  // a topic branch of three commits merged back
        std::string topic = tip;
        for (int k = 0; k < 3; ++k, ++i) topic = commit({topic}, "topic.txt");
        tip = commit({tip, topic}, "merge.txt");
        break;
      }
      case 11: {  // octopus merges
        const std::string a = commit({tip}, "a.txt");
        const std::string b = commit({tip}, "b.txt");
        const std::string c = commit({a}, "c.txt");
        const std::string d = commit({b}, "d.txt");
        tip = commit({tip, a, b}, "m3.txt");
        tip = commit({tip, a, b, c, d}, "m5.txt");
        i += 5;
        break;
      }
      case 17:
        if (!other_root) {
          other_root = true;
          const std::string root = commit({}, "other.txt");
          tip = commit({tip, root}, "join.txt");
          i += 1;
          break;
        }
        [[fallthrough]];
      default:
        tip = commit({tip}, "main.txt");
    }
  }
  return out;
}

class RevisionTest : public ::testing::Test {
 protected:
  void SetUp() override { tandel::testing::git_ok(temp_.path(), {"init", "-q", "repo"}); }

  std::string git(const std::vector<std::string>& args) const {
    return tandel::testing::git_ok(dir_, args);
  }
  void fast_import(const std::string& stream) const {
    tandel::testing::CommandOptions options;
    options.input = stream;
    options.cwd = dir_;
    const auto result = tandel::testing::run_command({"git", "fast-import", "--quiet"}, options);
    ASSERT_EQ(result.exit_status, 0) << result.err;
  }
  std::string graph_dir() const { return dir_ + "/.git/objects/info"; }

  // git writes objects and graphs read-only, which on Windows forbids
  // deleting them.
  static void remove_read_only(const std::string& path) {
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_TRUE(fs::remove(path)) << path;
  }

  // The count of libgit2's own revision walk from `tip`.
  std::uint64_t revwalk_count(const git_oid& tip) const {
    auto repo = git::Repository::open(dir_);
    EXPECT_TRUE(repo.ok());
    git_revwalk* raw = nullptr;
    EXPECT_EQ(git_revwalk_new(&raw, repo->raw()), 0);
    const git::RevwalkPtr walk(raw);
    EXPECT_EQ(git_revwalk_push(walk.get(), &tip), 0);
    std::uint64_t count = 0;
    git_oid id;
    while (git_revwalk_next(&id, walk.get()) == 0) ++count;
    return count;
  }

  // count_git_revision of `revision`, which must equal libgit2's walk.
  std::uint64_t count(const std::string& revision = "main") const {
    const git_oid tip = git::ObjectId::from_hex(git({"rev-parse", revision}))->to_git();
    auto repo = git::Repository::open(dir_);
    EXPECT_TRUE(repo.ok());
    auto counted = count_git_revision(repo->raw(), tip);
    EXPECT_TRUE(counted.ok());
    EXPECT_EQ(*counted, revwalk_count(tip)) << revision;
    return counted.ok() ? *counted : 0;
  }
  std::uint64_t expected(const std::string& revision = "main") const {
    return std::stoull(git({"rev-list", "--count", revision}));
  }

  // Overwrites `size` bytes of `path` at `offset` with 0xff.
  static void damage(const std::string& path, std::uintmax_t offset, std::size_t size) {
    std::string bytes = tandel::testing::read_file(path);
    ASSERT_LE(offset + size, bytes.size());
    bytes.replace(offset, size, std::string(size, '\xff'));
    tandel::testing::write_file(path, bytes);
  }

  tandel::testing::TempDir temp_;
  std::string dir_ = temp_.join("repo");
};

TEST_F(RevisionTest, EveryKindOfGraphGivesTheWalksCount) {
  fast_import(history_stream(400, ""));
  const std::uint64_t all = expected();
  ASSERT_GE(all, 400u);
  EXPECT_EQ(count(), all);  // no graph: every commit read
  EXPECT_EQ(count("main~7"), expected("main~7"));

  const std::vector<std::vector<std::string>> writes = {
      {"commit-graph", "write", "--reachable"},  // generation data (GDA2) as git 2.39 writes
      {"-c", "commitGraph.generationVersion=1", "commit-graph", "write", "--reachable"},
      {"commit-graph", "write", "--reachable", "--changed-paths"},  // Bloom filter chunks
  };
  for (const auto& write : writes) {
    git(write);
    ASSERT_TRUE(fs::exists(graph_dir() + "/commit-graph"));
    EXPECT_EQ(count(), all) << write.back();
    EXPECT_EQ(count("main^2"), expected("main^2")) << write.back();
  }
}

TEST_F(RevisionTest, StaleGraphAndSplitChains) {
  fast_import(history_stream(200, ""));
  git({"commit-graph", "write", "--reachable", "--split"});
  // Newer commits: the graph no longer holds the tip or what leads to it.
  fast_import(history_stream(150, git({"rev-parse", "main"})));
  EXPECT_EQ(count(), expected());

  git({"commit-graph", "write", "--reachable", "--split=no-merge"});
  fast_import(history_stream(60, git({"rev-parse", "main"})));
  git({"commit-graph", "write", "--reachable", "--split=no-merge"});
  const std::string chain = graph_dir() + "/commit-graphs/commit-graph-chain";
  const std::string lines = tandel::testing::read_file(chain);
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
  EXPECT_EQ(count(), expected());
  EXPECT_EQ(count("main~30"), expected("main~30"));

  // A chain whose top layer is missing is used as far as it is intact.
  const std::string top = lines.substr(lines.size() - 41, 40);
  remove_read_only(graph_dir() + "/commit-graphs/graph-" + top + ".graph");
  EXPECT_EQ(count(), expected());
  // A damaged base layer leaves no usable layer.
  damage(graph_dir() + "/commit-graphs/graph-" + lines.substr(0, 40) + ".graph", 200, 8);
  EXPECT_EQ(count(), expected());
}

TEST_F(RevisionTest, DamagedGraphFallsBackToTheObjects) {
  fast_import(history_stream(300, ""));
  const std::uint64_t all = expected();
  const std::string file = graph_dir() + "/commit-graph";
  // Each damage on a fresh graph: the signature, a chunk offset, the data of
  // the commits (caught by the checksum), a truncated file, an empty one.
  const std::vector<std::pair<std::uintmax_t, std::size_t>> damages = {{0, 4}, {16, 4}, {1500, 40}};
  for (const auto& [offset, size] : damages) {
    git({"commit-graph", "write", "--reachable"});
    damage(file, offset, size);
    EXPECT_EQ(count(), all) << offset;
  }
  git({"commit-graph", "write", "--reachable"});
  fs::resize_file(file, fs::file_size(file) / 2);
  EXPECT_EQ(count(), all);
  fs::resize_file(file, 0);
  EXPECT_EQ(count(), all);
}

// The count opens the object folder itself: objects that a clone borrows from
// another repository through its alternates file are found there too.
TEST_F(RevisionTest, CommitsBorrowedThroughAlternates) {
  fast_import(history_stream(120, ""));
  tandel::testing::git_ok(temp_.path(), {"clone", "-q", "--shared", "repo", "borrower"});
  dir_ = temp_.join("borrower");
  ASSERT_TRUE(fs::exists(dir_ + "/.git/objects/info/alternates"));
  git({"checkout", "-q", "-B", "work", "origin/main"});
  git({"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "own"});
  EXPECT_EQ(count("HEAD"), expected("origin/main") + 1);
}

TEST_F(RevisionTest, RootCommit) {
  fast_import(history_stream(1, ""));
  EXPECT_EQ(count(), 1u);
}

// The graph's parent links are used: a commit whose object is gone still
// leads to its parents when the graph holds it, and ends the walk otherwise.
TEST_F(RevisionTest, GraphLinksPassACommitWhoseObjectIsGone) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    git({"commit", "-q", "--allow-empty", "-m", "c" + std::to_string(i)});
    ids.push_back(git({"rev-parse", "HEAD"}));
  }
  git({"commit-graph", "write", "--reachable"});
  remove_read_only(dir_ + "/.git/objects/" + ids[2].substr(0, 2) + "/" + ids[2].substr(2));
  const git_oid tip = git::ObjectId::from_hex(ids[4])->to_git();
  auto repo = git::Repository::open(dir_);
  ASSERT_TRUE(repo.ok());
  EXPECT_EQ(*count_git_revision(repo->raw(), tip), 5u);
  remove_read_only(graph_dir() + "/commit-graph");
  EXPECT_EQ(*count_git_revision(repo->raw(), tip), 3u);
}

}  // namespace
}  // namespace tandel::velto
