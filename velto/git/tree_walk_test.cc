/*
 * Tests walk_commit_tree and TreeWalkDelegate against scratch repositories made with the git tool,
 * and against tree objects written byte by byte. Every walk goes through produce, which records
 * each entry the sink receives, in order, so a test can check the path sequence and the final
 * status together. The expected orders follow the breadth-first queue: a tree's non-tree entries
 * come first, then the queued subtrees in the order they were met. The failure tests check the
 * exact message and that entries sent before the error stay recorded.
 */
#include "velto/git/tree_walk.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "velto/testing/test_repo.h"

namespace tandel::velto {
namespace {

using namespace std::string_literals;
using testing::TestRepo;

// The status and the entries are kept side by side, so a failed walk still shows what the sink got
// before it ended.
struct Walked {
  tandel::Status status;
  std::vector<TreeBlobEntry> entries;
};

// Walks the whole tree and keeps every entry in the order the walk gave it.
Walked produce(const git::Repository& repo, const git::ObjectId& commit) {
  Walked walked;
  // The sink never answers stop, so only an object or parse error ends the walk early. The lambda
  // captures walked by reference, which is fine because walk_commit_tree drops the delegate before
  // it returns.
  walked.status = walk_commit_tree(repo, commit, TreeWalkDelegate([&](TreeBlobEntry entry) {
                                     walked.entries.push_back(std::move(entry));
                                     return WalkControl::kContinue;
                                   }));
  return walked;
}

// Keeps only the paths, in walk order, so comparisons ignore ids and modes.
std::vector<std::string> paths_of(const std::vector<TreeBlobEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& entry : entries) paths.push_back(entry.path);
  return paths;
}

TEST(TreeWalk, BreadthFirstInStoredOrder) {
  TestRepo fixture;
  fixture.write("a.txt", "a\n");
  fixture.write("lib/x.c", "x\n");
  fixture.write("lib/sub/y.c", "y\n");
  fixture.write("z.txt", "z\n");
  const git::ObjectId commit = fixture.commit_all();

  const Walked walked = produce(fixture.open(), commit);
  ASSERT_TRUE(walked.status.ok()) << walked.status.error().message();
  // Trace: the root stores a.txt, lib and z.txt in that order. a.txt and z.txt are sent at once
  // while lib is queued. Visiting lib sends lib/x.c and queues sub, so lib/sub/y.c comes last.
  EXPECT_EQ(paths_of(walked.entries),
            (std::vector<std::string>{"a.txt", "z.txt", "lib/x.c", "lib/sub/y.c"}));
  for (const auto& entry : walked.entries) {
    // Each id must equal what git resolves for HEAD:<path>, which proves that ids stay paired with
    // their paths.
    EXPECT_EQ(entry.id, fixture.id("HEAD:" + entry.path)) << entry.path;
  }
}

TEST(TreeWalk, SiblingSubtreesBeforeTheirChildren) {
  TestRepo fixture;
  fixture.write("a/f", "1\n");
  fixture.write("a/s/g", "2\n");
  fixture.write("b/f", "3\n");
  fixture.write("b/s/g", "4\n");
  fixture.write("b/s/t/h", "5\n");
  const Walked walked = produce(fixture.open(), fixture.commit_all());
  ASSERT_TRUE(walked.status.ok());
  // Trace: the root queues a, then b. Visiting them sends a/f and b/f and queues a/s and b/s.
  // Those send a/s/g and b/s/g and queue b/s/t, whose h comes last.
  EXPECT_EQ(paths_of(walked.entries),
            (std::vector<std::string>{"a/f", "b/f", "a/s/g", "b/s/g", "b/s/t/h"}));
}

TEST(TreeWalk, SendsLinksGitlinksAndRawNames) {
  TestRepo fixture;
  fixture.write("file", "content\n");
  const std::string raw_name = "\xff-caf\xe9.txt";  // not UTF-8
  fixture.git({"add", "-A"});
  // Staged through standard input: Windows keeps file names and command
  // lines in UTF-16, where this name does not exist.
  const std::string raw_blob = fixture.git({"hash-object", "-w", "--stdin"}, "bytes\n");
  // The index-info line stages the blob under dir/ with the raw name directly, so the name never
  // has to exist in the worktree.
  fixture.git({"update-index", "--index-info"}, "100644 " + raw_blob + "\tdir/" + raw_name + "\n");
  const std::string blob = fixture.git({"rev-parse", ":file"});
  const std::string gitlink = "1234567890abcdef1234567890abcdef12345678";
  // This gitlink id names no object in this repository. The walk still sends it, since it reads
  // only tree objects.
  fixture.git({"update-index", "--add", "--cacheinfo", "160000," + gitlink + ",dir/module"});
  // Mode 120000 makes dir/link a symbolic link entry whose id is the blob of file.
  fixture.git({"update-index", "--add", "--cacheinfo", "120000," + blob + ",dir/link"});
  fixture.git({"commit", "-q", "-m", "c"});

  const Walked walked = produce(fixture.open(), fixture.id("HEAD"));
  ASSERT_TRUE(walked.status.ok()) << walked.status.error().message();
  // Four entries: file from the root, then the three non-tree entries of dir.
  ASSERT_EQ(walked.entries.size(), 4u);
  EXPECT_EQ(walked.entries[0].path, "file");
  // Within dir/ the stored order is git's byte order: the raw name sorts last.
  EXPECT_EQ(walked.entries[1].path, "dir/link");
  EXPECT_EQ(walked.entries[1].id.to_hex(), blob);
  EXPECT_EQ(walked.entries[2].path, "dir/module");
  EXPECT_EQ(walked.entries[2].id.to_hex(), gitlink);
  EXPECT_EQ(walked.entries[3].path, "dir/" + raw_name);
}

TEST(TreeWalk, EmptyRootTreeSendsNothing) {
  TestRepo fixture;
  // The commit has an empty root tree, so the sink gets nothing and the status is still ok.
  const Walked walked = produce(fixture.open(), fixture.commit_all());
  EXPECT_TRUE(walked.status.ok());
  EXPECT_TRUE(walked.entries.empty());
}

// Failures before anything is sent close the channel and name the object.
TEST(TreeWalk, CommitThatCannotBeWalked) {
  TestRepo fixture;
  fixture.write("a.txt", "a\n");
  fixture.commit_all();
  const git::ObjectId blob = fixture.id("HEAD:a.txt");
  const git::ObjectId tree = fixture.id("HEAD^{tree}");
  // No object in the store has this id, so the lookup of the commit itself fails.
  auto missing = git::ObjectId::from_hex("00000000000000000000000000000000000000aa");
  ASSERT_TRUE(missing.ok());

  // Every case fails in the root-tree lookup before any tree is read, so no entry is ever sent.
  const struct {
    git::ObjectId commit;
    std::string error;
  } cases[] = {
      {blob, "Expected object of kind commit but got blob at " + blob.to_hex()},
      {tree, "Expected object of kind commit but got tree at " + tree.to_hex()},
      {*missing, "An object with id " + missing->to_hex() + " could not be found"},
  };
  const git::Repository repo = fixture.open();
  for (const auto& c : cases) {
    const Walked walked = produce(repo, c.commit);
    ASSERT_FALSE(walked.status.ok()) << c.error;
    EXPECT_EQ(walked.status.error().message(), c.error);
    EXPECT_TRUE(walked.entries.empty());
  }
}

TEST(TreeWalk, MissingSubtreeEndsWalkAfterEarlierEntries) {
  TestRepo fixture;
  fixture.write("top.txt", "t\n");
  fixture.write("gone/inner.txt", "i\n");
  const git::ObjectId commit = fixture.commit_all();
  const git::ObjectId subtree = fixture.id("HEAD:gone");
  // Deleting the loose subtree object makes the walk fail only when the queue reaches gone, after
  // the root has already sent top.txt.
  fixture.remove_object(subtree);

  const Walked walked = produce(fixture.open(), commit);
  ASSERT_FALSE(walked.status.ok());
  EXPECT_EQ(walked.status.error().message(),
            "An object with id " + subtree.to_hex() + " could not be found");
  EXPECT_EQ(paths_of(walked.entries), std::vector<std::string>{"top.txt"});
}

// Trees written byte by byte, for what git itself never writes.
class CraftedTreeTest : public ::testing::Test {
 protected:
  // The id's raw bytes, as a tree entry stores them after the NUL, not its hex form.
  std::string raw_id(const git::ObjectId& id) {
    return std::string(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  }
  // The --literally flag lets git store tree data it would otherwise refuse, such as a truncated
  // entry. The scratch file lies outside the worktree, so it never gets committed.
  git::ObjectId write_tree(const std::string& bytes) {
    const std::string file = fixture_.scratch_file("tree", bytes);
    auto id = git::ObjectId::from_hex(
        fixture_.git({"hash-object", "-t", "tree", "-w", "--literally", file}));
    EXPECT_TRUE(id.ok());
    return *id;
  }
  // commit-tree wraps the tree in a commit without touching the index or HEAD.
  git::ObjectId commit_tree(const git::ObjectId& tree) {
    auto id = git::ObjectId::from_hex(fixture_.git({"commit-tree", tree.to_hex(), "-m", "c"}));
    EXPECT_TRUE(id.ok());
    return *id;
  }
  // Writes the content to the worktree file blob and stores it as an object, returning its id.
  git::ObjectId blob(const std::string& content) {
    fixture_.write("blob", content);
    auto id = git::ObjectId::from_hex(fixture_.git({"hash-object", "-w", "blob"}));
    EXPECT_TRUE(id.ok());
    return *id;
  }

  TestRepo fixture_;
};

TEST_F(CraftedTreeTest, SubtreeNamingABlob) {
  const git::ObjectId file = blob("x\n");
  // The entry fake has a tree mode but points at a blob. a is sent from the root first; reading
  // the queued fake then fails with the kind mismatch.
  const git::ObjectId root =
      write_tree("100644 a\0"s + raw_id(file) + "40000 fake\0"s + raw_id(file));
  const Walked walked = produce(fixture_.open(), commit_tree(root));
  ASSERT_FALSE(walked.status.ok());
  EXPECT_EQ(walked.status.error().message(),
            "Expected object of kind tree but got blob at " + file.to_hex());
  EXPECT_EQ(paths_of(walked.entries), std::vector<std::string>{"a"});
}

TEST_F(CraftedTreeTest, UndecodableEntry) {
  const git::ObjectId file = blob("x\n");
  // The second entry has neither a NUL nor an id, so TreeEntryReader::next returns nothing after a
  // has been sent.
  const git::ObjectId root = write_tree("100644 a\0"s + raw_id(file) + "100644 b-without-id");
  const Walked walked = produce(fixture_.open(), commit_tree(root));
  ASSERT_FALSE(walked.status.ok());
  EXPECT_EQ(walked.status.error().message(), "object parsing failed");
  EXPECT_EQ(paths_of(walked.entries), std::vector<std::string>{"a"});
}

// Modes other than the usual ones are sent like files, except tree modes.
TEST_F(CraftedTreeTest, UnusualModesAndNames) {
  const git::ObjectId file = blob("x\n");
  const git::ObjectId inner = write_tree("100644 in\0"s + raw_id(file));
  // 140000 is a tree by the mode test ((mode | 0x8000) & 0xF000 == 0xC000).
  const git::ObjectId root =
      write_tree("100664 odd\0"s + raw_id(file) + "140000 t\0"s + raw_id(inner) + "100644 x/y\0"s +
                 raw_id(file) + "100644 z\0"s + raw_id(file));
  const Walked walked = produce(fixture_.open(), commit_tree(root));
  ASSERT_TRUE(walked.status.ok()) << walked.status.error().message();
  EXPECT_EQ(paths_of(walked.entries), (std::vector<std::string>{"odd", "x/y", "z", "t/in"}));
}

TEST(TreeWalk, SinkStopEndsWalk) {
  TestRepo fixture;
  fixture.write("a.txt", "a\n");
  fixture.write("b.txt", "b\n");
  const git::ObjectId commit = fixture.commit_all();
  // Counts sink calls: the first stop must end the walk, so b.txt is never sent.
  int calls = 0;
  const tandel::Status status =
      walk_commit_tree(fixture.open(), commit, TreeWalkDelegate([&](TreeBlobEntry) {
                         ++calls;
                         return WalkControl::kStop;
                       }));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "The delegate cancelled the operation");
  EXPECT_EQ(calls, 1);
}

TEST(TreeWalkDelegate, PathBookkeeping) {
  std::vector<std::string> emitted;
  TreeWalkDelegate delegate([&](TreeBlobEntry entry) {
    emitted.push_back(entry.path);
    return WalkControl::kContinue;
  });
  // Queues src. pop_component then restores the empty path from the saved length.
  delegate.push_tracked_path_component("src");
  delegate.pop_component();
  // An empty name still saves a length, so the following pop_component stays balanced and the path
  // stays empty.
  delegate.push_component("");
  EXPECT_EQ(delegate.path(), "");
  delegate.pop_component();
  // Makes the queued src current and drops all saved lengths.
  delegate.pop_tracked_path();
  EXPECT_EQ(delegate.path(), "src");
  // Queues src/lib; after the pop the current path is src again.
  delegate.push_tracked_path_component("lib");
  delegate.pop_component();
  delegate.push_component("main.c");
  EXPECT_EQ(delegate.emit_entry(git::ObjectId{}), WalkControl::kContinue);
  delegate.pop_component();
  EXPECT_EQ(delegate.path(), "src");
  // The next queued path, src/lib, becomes current.
  delegate.pop_tracked_path();
  EXPECT_EQ(delegate.path(), "src/lib");
  EXPECT_EQ(emitted, std::vector<std::string>{"src/main.c"});
}

TEST(TreeWalkDelegateDeathTest, PoppingAnEmptyQueueEndsTheProcess) {
  TreeWalkDelegate delegate([](TreeBlobEntry) { return WalkControl::kContinue; });
  // The death test runs the call in a child process. The empty queue reaches fatal_invariant,
  // whose message must show on standard error.
  EXPECT_EXIT(delegate.pop_tracked_path(), ::testing::ExitedWithCode(101),
              "every call is matched with push_tracked_path_component");
}

}  // namespace
}  // namespace tandel::velto
