#include "platform/files.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/platform.h"

namespace tandel::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::uint64_t random = 0;
    ASSERT_TRUE(random_bytes(&random, sizeof random).ok());
    root_ = fs::temp_directory_path() / ("tandel-files-test-" + std::to_string(random));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A directory `name` under the test's root, with one file in it.
  std::string make_dir(const std::string& name) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir / "sub");
    std::FILE* f = std::fopen((dir / "sub" / "data.bin").string().c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) std::fclose(f);
    return dir.string();
  }

  fs::path root_;
};

TEST_F(FilesTest, CreateDirectoryTellsANewOneFromOneThatExists) {
  const std::string dir = (root_ / "made").string();
  auto created = create_directory(dir);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_TRUE(*created);
  created = create_directory(dir);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_FALSE(*created);
  // A missing parent is the system's error, with the system's code.
  created = create_directory((root_ / "missing" / "made").string());
  ASSERT_FALSE(created.ok());
  EXPECT_NE(created.error().message().find("(os error "), std::string::npos)
      << created.error().message();
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(FilesTest, RenameReplacesAFileOrNothingButNeverAFullDirectory) {
  const fs::path file = root_ / "file.txt";
  const fs::path other = root_ / "other.txt";
  ASSERT_TRUE(write_file(file, "new").ok());
  ASSERT_TRUE(write_file(other, "old").ok());
  ASSERT_TRUE(rename_path(file.string(), other.string()).ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(*read_file(other), "new");

  const std::string staged = make_dir("staged");
  const std::string final_dir = (root_ / "final").string();
  ASSERT_TRUE(rename_path(staged, final_dir).ok());
  EXPECT_TRUE(fs::exists(fs::path(final_dir) / "sub" / "data.bin"));
  // The directory now at `final_dir` holds files: it stays as it is.
  const std::string second = make_dir("second");
  const Status refused = rename_path(second, final_dir);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("(os error "), std::string::npos);
  EXPECT_TRUE(fs::exists(fs::path(second) / "sub" / "data.bin"));
  EXPECT_TRUE(fs::exists(fs::path(final_dir) / "sub" / "data.bin"));
}

TEST_F(FilesTest, SyncForcesAFileAndADirectory) {
  const std::string path = (root_ / "synced.bin").string();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_GE(std::fputs("written", f), 0);
  ASSERT_EQ(std::fclose(f), 0);
  EXPECT_TRUE(sync_file(path).ok());
  EXPECT_FALSE(sync_file((root_ / "missing.bin").string()).ok());
  EXPECT_TRUE(sync_directory(root_.string()).ok());
  EXPECT_FALSE(sync_directory((root_ / "missing").string()).ok());
}

// Small writes are buffered and large ones go straight to the file; the file
// holds them in the order they were made, whatever the mix.
TEST_F(FilesTest, ABufferedWriterKeepsTheOrderOfSmallAndLargeWrites) {
  const std::vector<std::size_t> sizes = {10, 20'000, 100, 3, 40'000, 1, 16'384, 16'383, 7};
  for (const std::size_t capacity : {std::size_t{7}, std::size_t{32} << 10, std::size_t{1} << 20}) {
    SCOPED_TRACE(capacity);
    const fs::path path = root_ / ("writer-" + std::to_string(capacity) + ".bin");
    auto writer = BufferedFileWriter::create(path, capacity);
    ASSERT_TRUE(writer.ok()) << writer.error().message();
    std::string expected;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string chunk(sizes[i], '\0');
      for (std::size_t j = 0; j < chunk.size(); ++j)
        chunk[j] = static_cast<char>('a' + (i + j) % 26);
      ASSERT_TRUE(writer->write(chunk).ok());
      expected += chunk;
      if (i == 4) {
        ASSERT_TRUE(writer->start_writeback().ok());
      }
    }
    ASSERT_TRUE(writer->close().ok());
    auto content = read_file(path);
    ASSERT_TRUE(content.ok()) << content.error().message();
    EXPECT_TRUE(*content == expected) << content->size() << " bytes against " << expected.size();
  }
}

TEST_F(FilesTest, ADirectoryLockIsExclusiveAndFollowsARename) {
  const std::string dir = make_dir("locked");
  auto first = DirectoryLock::try_lock(dir);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first->has_value());

  auto second = DirectoryLock::try_lock(dir);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_FALSE(second->has_value());
  EXPECT_FALSE(remove_directory_if_unlocked(dir));
  EXPECT_TRUE(fs::exists(fs::path(dir) / "sub" / "data.bin"));

  const std::string renamed = (root_ / "renamed").string();
  fs::rename(dir, renamed);
  auto after_rename = DirectoryLock::try_lock(renamed);
  ASSERT_TRUE(after_rename.ok());
  EXPECT_FALSE(after_rename->has_value());

  first->reset();
  EXPECT_TRUE(remove_directory_if_unlocked(renamed));
  EXPECT_FALSE(fs::exists(renamed));
}

TEST_F(FilesTest, RemoveAndUnlockRemovesTheTreeAndFreesTheName) {
  const std::string dir = make_dir("owned");
  auto lock = DirectoryLock::try_lock(dir);
  ASSERT_TRUE(lock.ok() && lock->has_value());
  std::move(**lock).remove_and_unlock(dir);
  EXPECT_FALSE(fs::exists(dir));

  fs::create_directories(dir);
  auto again = DirectoryLock::try_lock(dir);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->has_value());
}

TEST_F(FilesTest, LockingAMissingDirectoryIsAnError) {
  auto lock = DirectoryLock::try_lock((root_ / "missing").string());
  ASSERT_FALSE(lock.ok());
  EXPECT_NE(lock.error().message().find("(os error "), std::string::npos);
  EXPECT_FALSE(remove_directory_if_unlocked((root_ / "missing").string()));
}

// Only a directory itself is locked, and so removed: a file, or a link to a
// directory, is refused and left as it is, and so is what the link names.
TEST_F(FilesTest, OnlyADirectoryItselfIsLockedOrRemoved) {
  const std::string target = make_dir("target");
  std::vector<std::string> refused = {(root_ / "file").string()};
  ASSERT_TRUE(write_file(refused[0], "the user's").ok());
#ifndef _WIN32
  // Windows lets only privileged users make links; wine makes none.
  fs::create_directory_symlink(target, root_ / "link");
  refused.push_back((root_ / "link").string());
#endif
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(DirectoryLock::try_lock(path).ok());
    EXPECT_FALSE(remove_directory_if_unlocked(path));
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  }
  EXPECT_TRUE(fs::exists(fs::path(target) / "sub" / "data.bin"));
}

}  // namespace
}  // namespace tandel::platform
