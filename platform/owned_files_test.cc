#include "platform/owned_files.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/test_folder.h"

namespace tandel::platform {
namespace {

namespace fs = std::filesystem;

class OwnedFilesTest : public TestFolder {
 protected:
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(root_ / name, std::ios::binary) << text;
  }
};

TEST_F(OwnedFilesTest, AHeldFileIsDeletedOnlyUnderANameThatIsStillIt) {
  write("policy.json", "{}");
  FileIdentity identity;
  ASSERT_TRUE(read_regular_file(path("policy.json"), 100, &identity).ok());
  std::optional<HeldFile> held = HeldFile::hold(path("policy.json"), identity);
  ASSERT_TRUE(held.has_value());
  // Another file in its place, made before the old one goes.
  write("other.json", "other");
  fs::rename(root_ / "other.json", root_ / "policy.json");
  EXPECT_FALSE(*held->delete_name(path("policy.json")));
  EXPECT_TRUE(fs::exists(root_ / "policy.json"));

  ASSERT_TRUE(read_regular_file(path("policy.json"), 100, &identity).ok());
  held = HeldFile::hold(path("policy.json"), identity);
  ASSERT_TRUE(held.has_value());
  // A file that is not the one read is not taken. It is made while the one
  // read still exists: a file made after a deletion may get the freed inode
  // number, and with it the same identity.
  write("third.json", "x");
  EXPECT_FALSE(HeldFile::hold(path("third.json"), identity).has_value());
  EXPECT_FALSE(*held->delete_name(path("missing.json")));
  EXPECT_TRUE(*held->delete_name(path("policy.json")));
  EXPECT_FALSE(fs::exists(root_ / "policy.json"));
}

TEST_F(OwnedFilesTest, RemoveTreeTakesEverythingAndMissingIsNoError) {
  fs::create_directories(root_ / "tree" / "a" / "b");
  write("tree/a/b/file", "x");
  write("tree/top", "y");
  EXPECT_TRUE(remove_tree(path("tree")).ok());
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  EXPECT_TRUE(remove_tree(path("tree")).ok());
  write("single", "z");
  EXPECT_TRUE(remove_tree(path("single")).ok());
  EXPECT_FALSE(fs::exists(root_ / "single"));
}

TEST_F(OwnedFilesTest, HardLinkCountOfRegularFilesOnly) {
  write("file", "x");
  EXPECT_EQ(hard_link_count(path("file")), 1u);
  fs::create_hard_link(root_ / "file", root_ / "second");
  EXPECT_EQ(hard_link_count(path("file")), 2u);
  fs::create_directories(root_ / "folder" / "sub");
  EXPECT_EQ(hard_link_count(path("folder")), 0u);
  EXPECT_EQ(hard_link_count(path("missing")), 0u);
}

#ifndef _WIN32
// Wine (8.0) shows a Unix symbolic link as what it leads to; Windows shows a
// link or junction as a reparse point, which the backend removes as itself.
TEST_F(OwnedFilesTest, RemoveTreeRemovesLinksNotWhatTheyLeadTo) {
  fs::create_directories(root_ / "elsewhere" / "deep");
  write("elsewhere/deep/keep", "k");
  write("elsewhere/keep", "k");
  fs::create_directories(root_ / "tree" / "sub");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "tree" / "sub" / "folder-link");
  fs::create_symlink(root_ / "elsewhere" / "keep", root_ / "tree" / "file-link");
  EXPECT_TRUE(remove_tree(path("tree")).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "tree")));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "keep"));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "deep" / "keep"));
  // The link named itself goes, as a link.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "link");
  EXPECT_TRUE(remove_tree(path("link")).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "deep" / "keep"));
}
#endif

}  // namespace
}  // namespace tandel::platform
