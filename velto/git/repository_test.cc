/*
 * Tests ObjectId parsing and formatting, the names of object kinds, and how Repository opens,
 * finds and reads a repository. RepositoryTest builds each fixture repository with the git
 * command-line tool inside a temporary directory that it owns. make_repo returns the hex id of its
 * commit, which the tests compare with what head_commit_id resolves. Paths from libgit2 and from
 * the platform layer go through same_spelling before any comparison, so Windows separators and the
 * "\\?\" prefix do not make equal paths differ.
 */
#include "velto/git/repository.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/files.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace tandel::velto::git {
namespace {

namespace fs = std::filesystem;

// Forty digits make twenty bytes, two digits each: the leading "01" gives bytes[0] == 0x01 and the
// trailing "67" gives bytes[19] == 0x67. The uppercase spelling compares equal to the lowercase
// one, and the id survives the round trip through git_oid.
TEST(ObjectId, ParsesFortyDigitsEitherCase) {
  const std::string lower = "0123456789abcdef0123456789abcdef01234567";
  auto id = ObjectId::from_hex(lower);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->to_hex(), lower);
  EXPECT_EQ(id->bytes[0], 0x01);
  EXPECT_EQ(id->bytes[19], 0x67);
  auto upper = ObjectId::from_hex("0123456789ABCDEF0123456789ABCDEF01234567");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*upper, *id);
  const git_oid oid = id->to_git();
  EXPECT_EQ(ObjectId::from_git(oid), *id);
}

// The length is checked before any character, so a string of the wrong size reports its byte count
// whatever it contains.
TEST(ObjectId, LengthAndCharacterErrors) {
  EXPECT_EQ(ObjectId::from_hex(std::string(39, 'a')).error().message(),
            "A hash sized 39 hexadecimal characters is invalid");
  EXPECT_EQ(ObjectId::from_hex("").error().message(),
            "A hash sized 0 hexadecimal characters is invalid");
  EXPECT_EQ(ObjectId::from_hex(std::string(41, 'a')).error().message(),
            "A hash sized 41 hexadecimal characters is invalid");
  // Length counts bytes: 39 ASCII digits and one two-byte character are 41 bytes.
  EXPECT_EQ(ObjectId::from_hex(std::string(39, 'a') + "\xc3\xa9").error().message(),
            "A hash sized 41 hexadecimal characters is invalid");
  // At the right length of 40, a single non-hex byte, whether 'g' at the end or a leading space,
  // gives the character error.
  EXPECT_EQ(ObjectId::from_hex(std::string(39, 'a') + "g").error().message(),
            "Invalid character encountered");
  EXPECT_EQ(ObjectId::from_hex(" " + std::string(39, 'a')).error().message(),
            "Invalid character encountered");
}

// Every byte in the high and in the low nibble of a byte: the digits and
// letters of either case take their values, and nothing else is accepted.
TEST(ObjectId, AcceptsExactlyTheHexadecimalDigits) {
  // An independent reference for the digit values: -1 marks every byte that must be rejected.
  const auto value_of = [](int c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Each of the 256 byte values is placed at position 0, the high nibble of bytes[0], and at
  // position 39, the low nibble of bytes[19]. The other digits stay '0', so only the changed one
  // contributes: 'c' at 0 gives 0xc0, at 39 gives 0x0c.
  for (int c = 0; c < 256; ++c) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{39}}) {
      std::string hex(40, '0');
      hex[at] = static_cast<char>(c);
      const auto id = ObjectId::from_hex(hex);
      const int value = value_of(c);
      // ASSERT ends the test at the first byte whose acceptance is wrong, rather than going on to
      // check the bytes of an id that should not exist.
      ASSERT_EQ(id.ok(), value >= 0) << "byte " << c << " at " << at;
      if (!id.ok()) continue;
      const int expected = at == 0 ? value << 4 : value;
      EXPECT_EQ(id->bytes[at / 2], expected) << "byte " << c << " at " << at;
    }
  }
}

TEST(ObjectKind, Names) {
  EXPECT_EQ(object_kind_name(GIT_OBJECT_COMMIT), "commit");
  EXPECT_EQ(object_kind_name(GIT_OBJECT_TREE), "tree");
  EXPECT_EQ(object_kind_name(GIT_OBJECT_BLOB), "blob");
  EXPECT_EQ(object_kind_name(GIT_OBJECT_TAG), "tag");
}

// `path` in one spelling for comparisons: libgit2 names directories with '/'
// on Windows too, and canonical paths there have the "\\?\" form.
std::string same_spelling(std::string path) {
  constexpr std::string_view kExtended = "\\\\?\\";
  if (path.starts_with(kExtended)) path.erase(0, kExtended.size());
  // After the prefix is gone, "C:\t\r" and "C:/t/r" both become "C:/t/r".
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Fixture repositories made with the git command-line tool.
class RepositoryTest : public ::testing::Test {
 protected:
  // Runs git in `dir`; returns its output without the final line feed.
  static std::string git(const std::string& dir, const std::vector<std::string>& args) {
    return tandel::testing::git_ok(dir, args);
  }

  // A repository at root_/name with one commit holding a.txt; returns the commit id.
  std::string make_repo(const std::string& name) {
    const tandel::testing::GitRepo repo(root_ + "/" + name);
    repo.write("a.txt", "hello\n");
    // The subdirectory gives the tests a folder inside the work tree that is not itself a
    // repository.
    repo.write("sub/b.txt", "world\n");
    return repo.commit_all("one");
  }

  // temp_ is declared before root_, so it is constructed first; root_'s initializer reads
  // temp_.path().
  const tandel::testing::TempDir temp_;
  const std::string root_ = temp_.path();
};

TEST_F(RepositoryTest, OpenAtTheTopAndResolveHead) {
  const std::string head = make_repo("r");
  auto repo = Repository::open(root_ + "/r");
  ASSERT_TRUE(repo.ok()) << repo.error().message();
  auto id = repo->head_commit_id();
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->to_hex(), head);
  EXPECT_EQ(same_spelling(repo->git_dir()), same_spelling(root_ + "/r/.git/"));
  EXPECT_EQ(same_spelling(*tandel::platform::canonical_path(repo->common_dir())),
            same_spelling(root_ + "/r/.git"));
  // reopen yields a second libgit2 handle, so its raw pointer differs, on the same git directory.
  auto again = repo->reopen();
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->raw(), repo->raw());
  EXPECT_EQ(again->git_dir(), repo->git_dir());
}

// Alternates are followed as git follows them (comments, relative lines, a
// chain, quoted lines), each folder once, and every read of the repository
// finds the objects behind them; a line whose folder is gone is reported.
TEST_F(RepositoryTest, ObjectFoldersFollowAlternatesAsGitDoes) {
  make_repo("r");
  const std::string borrowed = make_repo("b c");
  fs::create_directories(tandel::platform::fs_path(root_ + "/a/objects/info"));
  tandel::testing::write_file(root_ + "/a/objects/info/alternates", "../../b c/.git/objects\n");
  // git's quoted form: backslashes (Windows paths) and quotes escaped, a
  // space in octal.
  std::string quoted = "\"";
  // Git's quoted form: a space becomes the octal escape \040, so "b c" is written "b\040c";
  // backslashes and quotes get a backslash before them.
  for (const char c : root_ + "/b c/.git/objects") {
    if (c == ' ') {
      quoted += "\\040";
      continue;
    }
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted += "\"";
  tandel::testing::write_file(
      root_ + "/r/.git/objects/info/alternates",
      "# borrowed\n../../../a/objects\n" + quoted + "\n" + root_ + "/gone/objects\n");
  auto repo = Repository::open(root_ + "/r");
  ASSERT_TRUE(repo.ok()) << repo.error().message();

  const ObjectFolders folders = object_folders(repo->raw());
  std::vector<int> depths;
  for (const ObjectFolder& folder : folders.usable) depths.push_back(folder.depth);
  // Three usable folders with depths 0, 1 and 2 are r's own, a, and "b c" reached through a. The
  // quoted line names "b c" again and adds no fourth entry.
  EXPECT_EQ(depths, (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(folders.unusable.size(), 1u);
  const std::string& why = folders.unusable.front().message();
  EXPECT_NE(why.find("line 4 of"), std::string::npos) << why;
  EXPECT_NE(why.find("gone"), std::string::npos) << why;
  EXPECT_NE(why.find("which does not exist"), std::string::npos) << why;

  // libgit2's own object database must also find the commit of "b c", so git_odb_exists returns 1.
  // OdbPtr owns the handle.
  git_odb* raw = nullptr;
  ASSERT_EQ(git_repository_odb(&raw, repo->raw()), 0);
  const OdbPtr odb(raw);
  const git_oid commit = ObjectId::from_hex(borrowed)->to_git();
  EXPECT_EQ(git_odb_exists(odb.get(), &commit), 1);
}

TEST_F(RepositoryTest, OpenDoesNotSearchUpward) {
  make_repo("r");
  // sub lies inside r's work tree, yet open fails there instead of climbing up to r.
  auto repo = Repository::open(root_ + "/r/sub");
  ASSERT_FALSE(repo.ok());
  EXPECT_EQ(repo.error().message(),
            "\"" + root_ + "/r/sub\" does not appear to be a git repository");
}

TEST_F(RepositoryTest, OpenTheGitDirectoryItself) {
  make_repo("r");
  auto repo = Repository::open(root_ + "/r/.git");
  ASSERT_TRUE(repo.ok()) << repo.error().message();
  EXPECT_EQ(same_spelling(repo->git_dir()), same_spelling(root_ + "/r/.git/"));
}

TEST_F(RepositoryTest, DiscoverSearchesUpward) {
  const std::string head = make_repo("r");
  auto repo = Repository::discover(root_ + "/r/sub");
  ASSERT_TRUE(repo.ok()) << repo.error().message();
  EXPECT_EQ(repo->head_commit_id()->to_hex(), head);
}

TEST_F(RepositoryTest, DiscoverWithoutRepository) {
  fs::create_directories(root_ + "/plain/deeper");
  auto repo = Repository::discover(root_ + "/plain/deeper");
  ASSERT_FALSE(repo.ok());
  EXPECT_EQ(repo.error().message(), "Could not find a git repository in '" + root_ +
                                        "/plain/deeper' or in any of its parents");
}

TEST_F(RepositoryTest, UnbornBranch) {
  fs::create_directories(root_ + "/empty");
  // The repository has no commit, so HEAD names a branch that does not exist yet.
  tandel::testing::GitRepo empty(root_ + "/empty");
  auto repo = Repository::open(root_ + "/empty");
  ASSERT_TRUE(repo.ok());
  auto id = repo->head_commit_id();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "Branch 'refs/heads/main' does not have any commits");

  // After HEAD is retargeted, the same open handle reports the new branch, so each call of
  // head_commit_id reads HEAD afresh.
  git(root_ + "/empty", {"symbolic-ref", "HEAD", "refs/heads/other"});
  EXPECT_EQ(repo->head_commit_id().error().message(),
            "Branch 'refs/heads/other' does not have any commits");
}

TEST_F(RepositoryTest, HeadPeelsAnnotatedTagsToTheCommit) {
  const std::string head = make_repo("r");
  git(root_ + "/r", {"tag", "-a", "-m", "t", "v1"});
  const std::string tag = git(root_ + "/r", {"rev-parse", "v1"});
  // HEAD is detached onto the annotated tag object itself, not onto the commit, so the result
  // shows the tag being peeled.
  std::ofstream(root_ + "/r/.git/HEAD") << tag << "\n";
  auto id = Repository::open(root_ + "/r")->head_commit_id();
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->to_hex(), head);
}

// Peeling that ends at a tree fails and names the tree's id. That holds when HEAD names the tree
// directly and when it names an annotated tag of the tree.
TEST_F(RepositoryTest, HeadThatPeelsToATree) {
  make_repo("r");
  const std::string tree = git(root_ + "/r", {"rev-parse", "HEAD^{tree}"});
  std::ofstream(root_ + "/r/.git/HEAD") << tree << "\n";
  auto id = Repository::open(root_ + "/r")->head_commit_id();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(),
            "Object named " + tree + " was supposed to be of kind commit, but was kind tree.");

  git(root_ + "/r", {"tag", "-a", "-m", "t", "treetag", tree});
  const std::string tag = git(root_ + "/r", {"rev-parse", "treetag"});
  std::ofstream(root_ + "/r/.git/HEAD") << tag << "\n";
  EXPECT_EQ(Repository::open(root_ + "/r")->head_commit_id().error().message(),
            "Object named " + tree + " was supposed to be of kind commit, but was kind tree.");
}

TEST_F(RepositoryTest, LinkedWorktreeSharesTheCommonDirectory) {
  make_repo("r");
  git(root_ + "/r", {"worktree", "add", "-q", "../linked"});
  auto repo = Repository::open(root_ + "/linked");
  ASSERT_TRUE(repo.ok()) << repo.error().message();
  // A linked worktree has a git directory of its own, while its common directory is r/.git, shared
  // with the main work tree.
  EXPECT_EQ(same_spelling(*tandel::platform::canonical_path(repo->common_dir())),
            same_spelling(root_ + "/r/.git"));
  EXPECT_NE(same_spelling(*tandel::platform::canonical_path(repo->git_dir())),
            same_spelling(root_ + "/r/.git"));
}

TEST_F(RepositoryTest, MovedFromHandleIsEmpty) {
  make_repo("r");
  auto repo = Repository::open(root_ + "/r");
  ASSERT_TRUE(repo.ok());
  // The handle moves out of the Result and then out of first. first is left with a null handle
  // while second keeps the original pointer.
  Repository first = std::move(repo).value();
  git_repository* raw = first.raw();
  Repository second = std::move(first);
  EXPECT_EQ(first.raw(),
            nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(second.raw(), raw);
}

}  // namespace
}  // namespace tandel::velto::git
