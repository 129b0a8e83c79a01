#include "platform/files.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/file_io.h"
#include "platform/owned_files.h"
#include "platform/platform.h"
#include "platform/test_folder.h"

namespace tandel::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public TestFolder {
 protected:
  // A directory `name` under the test's root, with one file in it.
  std::string make_dir(const std::string& name) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir / "sub");
    EXPECT_TRUE(write_file(path_text(dir / "sub" / "data.bin"), "").ok());
    return path_text(dir);
  }
};

TEST_F(FilesTest, CreateDirectoryTellsANewOneFromOneThatExists) {
  const std::string dir = path_text(root_ / "made");
  auto created = create_directory(dir);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_TRUE(*created);
  created = create_directory(dir);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_FALSE(*created);
  // A missing parent is the system's error, with the system's code.
  created = create_directory(path_text(root_ / "missing" / "made"));
  ASSERT_FALSE(created.ok());
  EXPECT_NE(created.error().message().find("(os error "), std::string::npos)
      << created.error().message();
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(FilesTest, RenameReplacesAFileOrNothingButNeverAFullDirectory) {
  const fs::path file = root_ / "file.txt";
  const fs::path other = root_ / "other.txt";
  ASSERT_TRUE(write_file(path_text(file), "new").ok());
  ASSERT_TRUE(write_file(path_text(other), "old").ok());
  ASSERT_TRUE(rename_path(path_text(file), path_text(other)).ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(*read_file(path_text(other)), "new");

  const std::string staged = make_dir("staged");
  const std::string final_dir = path_text(root_ / "final");
  ASSERT_TRUE(rename_path(staged, final_dir).ok());
  EXPECT_TRUE(fs::exists(fs_path(final_dir) / "sub" / "data.bin"));
  // The directory now at `final_dir` holds files: it stays as it is.
  const std::string second = make_dir("second");
  const Status refused = rename_path(second, final_dir);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("(os error "), std::string::npos);
  EXPECT_TRUE(fs::exists(fs_path(second) / "sub" / "data.bin"));
  EXPECT_TRUE(fs::exists(fs_path(final_dir) / "sub" / "data.bin"));
}

TEST_F(FilesTest, SyncForcesAFileAndADirectory) {
  const std::string path = path_text(root_ / "synced.bin");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_GE(std::fputs("written", f), 0);
  ASSERT_EQ(std::fclose(f), 0);
  EXPECT_TRUE(sync_file(path).ok());
  EXPECT_FALSE(sync_file(path_text(root_ / "missing.bin")).ok());
  EXPECT_TRUE(sync_directory(path_text(root_)).ok());
  EXPECT_FALSE(sync_directory(path_text(root_ / "missing")).ok());
}

// The time is the system's, read in its own units from its own epoch: a
// file set to a known instant reads it back exactly, and a folder made just
// now carries the clock's time. What does not exist has none.
TEST_F(FilesTest, ModificationTimeIsTheSystemsInstant) {
  using namespace std::chrono;
  // Whole seconds, which every system sets exactly.
  const sys_seconds instant = sys_days{2021y / March / 4} + 5h + 6min + 7s;
  const std::string file = path("dated.txt");
  ASSERT_TRUE(write_file(file, "x").ok());
  fs::last_write_time(fs_path(file), file_clock::from_sys(instant));
  auto time = modification_time(file);
  ASSERT_TRUE(time.ok()) << time.error().message();
  EXPECT_EQ(*time, instant);

  // File systems stamp changes from a clock that may lag the precise one by
  // a tick (a few milliseconds).
  constexpr auto kCoarseClockLag = seconds(1);
  const auto before = system_clock::now();
  ASSERT_TRUE(create_directory(path("folder")).value());
  const auto after = system_clock::now();
  time = modification_time(path("folder"));
  ASSERT_TRUE(time.ok()) << time.error().message();
  ASSERT_TRUE(time->has_value());
  EXPECT_GE(**time, before - kCoarseClockLag);
  EXPECT_LE(**time, after);

  for (const std::string& missing : {path("missing"), path("dated.txt/below")}) {
    SCOPED_TRACE(missing);
    time = modification_time(missing);
    ASSERT_TRUE(time.ok()) << time.error().message();
    EXPECT_EQ(*time, std::nullopt);
  }
}

// Small writes are buffered and large ones go straight to the file; the file
// holds them in the order they were made, whatever the mix.
TEST_F(FilesTest, ABufferedWriterKeepsTheOrderOfSmallAndLargeWrites) {
  const std::vector<std::size_t> sizes = {10, 20'000, 100, 3, 40'000, 1, 16'384, 16'383, 7};
  for (const std::size_t capacity : {std::size_t{7}, std::size_t{32} << 10, std::size_t{1} << 20}) {
    SCOPED_TRACE(capacity);
    const fs::path path = root_ / ("writer-" + std::to_string(capacity) + ".bin");
    auto writer = BufferedFileWriter::create(path_text(path), capacity);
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
    auto content = read_file(path_text(path));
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
  EXPECT_TRUE(fs::exists(fs_path(dir) / "sub" / "data.bin"));

  const std::string renamed = path_text(root_ / "renamed");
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
  auto lock = DirectoryLock::try_lock(path_text(root_ / "missing"));
  ASSERT_FALSE(lock.ok());
  EXPECT_NE(lock.error().message().find("(os error "), std::string::npos);
  EXPECT_FALSE(remove_directory_if_unlocked(path_text(root_ / "missing")));
}

}  // namespace
}  // namespace tandel::platform

namespace tandel::platform {
namespace {

// Names as users have them: a space, an accent, CJK with an emoji (outside
// the Basic Multilingual Plane), and a path of over 300 characters, beyond
// what Windows takes without the "\\?\" form.
std::vector<std::string> name_shapes() {
  std::string long_path;
  for (int i = 0; i < 6; ++i)
    long_path += (i ? "/" : "") + std::string(50, static_cast<char>('a' + i));
  return {"plain", "with space", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80",
          long_path};
}

TEST(PathRoute, DirectoriesAndFilesOfEveryNameShape) {
  std::uint64_t random = 0;
  ASSERT_TRUE(random_bytes(&random, sizeof random).ok());
  const std::string root =
      base::join_path(temp_directory().value(), "tandel-path-route-" + std::to_string(random));
  for (const std::string& shape : name_shapes()) {
    SCOPED_TRACE(shape);
    const std::string dir = root + "/" + shape;
    ASSERT_TRUE(create_directories(dir + "/inner").ok());
    ASSERT_TRUE(create_directories(dir + "/inner").ok());  // exists already: fine
    EXPECT_TRUE(is_directory(dir));
    const std::string file = dir + "/inner/" + shape.substr(0, 20) + ".txt";
    ASSERT_TRUE(write_file(file, "content").ok());
    EXPECT_EQ(read_file(file).value(), "content");
    EXPECT_EQ(file_size(file).value(), 7u);
    EXPECT_EQ(file_kind(file, false).value(), FileKind::kRegular);
    EXPECT_EQ(file_kind(dir, true).value(), FileKind::kDirectory);
    EXPECT_EQ(file_kind(dir + "/none", true).value(), FileKind::kNotFound);
    EXPECT_EQ(file_kind(dir + "/none/deeper", false).value(), FileKind::kNotFound);
    EXPECT_TRUE(modification_time(dir).value().has_value());
    EXPECT_EQ(modification_time(dir + "/none").value(), std::nullopt);
    EXPECT_EQ(list_directory(dir).value(), std::vector<std::string>{"inner"});
    EXPECT_EQ(list_directory(dir + "/inner").value().size(), 1u);
    // A file in the way of a directory is the system's error.
    EXPECT_FALSE(create_directories(file + "/below").ok());
    EXPECT_FALSE(create_directories(file).ok());
    EXPECT_FALSE(write_new_file(file, "again").ok());
    EXPECT_EQ(read_file(file).value(), "content");
    ASSERT_TRUE(remove_file(file).ok());
    EXPECT_FALSE(remove_file(file).ok());
    ASSERT_TRUE(write_new_file(file, "new").ok());
    EXPECT_EQ(read_file(file).value(), "new");
  }
  ASSERT_TRUE(remove_tree(root).ok());
  EXPECT_EQ(file_kind(root, false).value(), FileKind::kNotFound);
  EXPECT_TRUE(remove_tree(root).ok());  // nothing there: done
}

TEST(PathRoute, RemoveTreeTakesReadOnlyFilesAndNeverFollowsALink) {
  std::uint64_t random = 0;
  ASSERT_TRUE(random_bytes(&random, sizeof random).ok());
  const std::string root =
      base::join_path(temp_directory().value(), "tandel-remove-tree-" + std::to_string(random));
  ASSERT_TRUE(create_directories(root + "/tree/sub").ok());
  ASSERT_TRUE(create_directories(root + "/outside").ok());
  ASSERT_TRUE(write_file(root + "/outside/keep.txt", "keep").ok());
  const std::string read_only = root + "/tree/sub/objects.pack";
  ASSERT_TRUE(write_file(read_only, "pack").ok());
  fs::permissions(fs_path(read_only), fs::perms::owner_write, fs::perm_options::remove);
  std::error_code ec;
  // Wine makes no symbolic links for a Windows program; there the link case
  // stays with the Linux run.
  fs::create_directory_symlink(fs_path(root + "/outside"), fs_path(root + "/tree/link"), ec);
  EXPECT_TRUE(remove_tree(root + "/tree").ok());
  EXPECT_EQ(file_kind(root + "/tree", false).value(), FileKind::kNotFound);
  EXPECT_EQ(read_file(root + "/outside/keep.txt").value(), "keep");
  ASSERT_TRUE(remove_tree(root).ok());
}

TEST(PathRoute, AbsolutePathsAsTheSystemResolvesThem) {
  const std::string cwd = current_directory().value();
#ifdef _WIN32
  const std::string drive = cwd.substr(0, 2);
  EXPECT_EQ(absolute_path("\\x\\y").value(), drive + "\\x\\y");
  EXPECT_EQ(absolute_path("/x/y").value(), drive + "\\x\\y");
  EXPECT_EQ(absolute_path(drive + "sub").value(), cwd + (cwd.ends_with("\\") ? "" : "\\") + "sub");
  EXPECT_EQ(absolute_path("\\\\?\\" + drive + "\\a/b").value(), "\\\\?\\" + drive + "\\a/b");
  EXPECT_EQ(absolute_path("\\\\server\\share\\a").value(), "\\\\server\\share\\a");
  EXPECT_EQ(absolute_path("C:/x/../y").value(), "C:/x/../y");
  EXPECT_EQ(absolute_path(drive + "\\a\\..\\b").value(), drive + "\\a\\..\\b");
  EXPECT_EQ(absolute_path("rel\\x").value(), cwd + (cwd.ends_with("\\") ? "" : "\\") + "rel\\x");
#else
  EXPECT_EQ(absolute_path("/x/y").value(), "/x/y");
  EXPECT_EQ(absolute_path("rel/x").value(), cwd + (cwd.ends_with("/") ? "" : "/") + "rel/x");
#endif
}

TEST(ErrorTexts, EachCodeIsLookedUpInItsOwnTable) {
  // errno 13 is "permission denied"; Windows' code 13 means invalid data.
  EXPECT_NE(errno_text(EACCES).find("ermission denied (os error 13)"), std::string::npos)
      << errno_text(EACCES);
  EXPECT_EQ(error_code_text(std::make_error_code(std::errc::permission_denied)),
            errno_text(EACCES));
  EXPECT_EQ(error_code_text(std::error_code(2, std::system_category())), os_error_text(2));
#ifdef _WIN32
  EXPECT_EQ(os_error_text(13).find("ermission"), std::string::npos);
#endif
}

// Only a directory itself is locked, and so removed: a file, or a link to a
// directory, is refused and left as it is, and so is what the link names.
TEST_F(FilesTest, OnlyADirectoryItselfIsLockedOrRemoved) {
  const std::string target = make_dir("target");
  std::vector<std::string> refused = {path_text(root_ / "file")};
  ASSERT_TRUE(write_file(refused[0], "the user's").ok());
#ifndef _WIN32
  // Windows lets only privileged users make links; wine makes none.
  fs::create_directory_symlink(target, root_ / "link");
  refused.push_back(path_text(root_ / "link"));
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
