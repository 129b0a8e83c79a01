/*
 * Tests read_regular_file and RegularFileReader inside a fresh TestFolder. Whole reads keep NUL
 * and CR bytes, and a missing path reads as nothing rather than an error. Directories, FIFOs,
 * devices and links to them are refused with kInvalidArgument, and reads at an offset are bounded
 * by the size the file had when it was opened.
 */
#include "platform/regular_file.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/files.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/file_io.h"
#include "platform/platform.h"
#include "platform/test_folder.h"

namespace tandel::platform {
namespace {

namespace fs = std::filesystem;

using RegularFileTest = TestFolder;

TEST_F(RegularFileTest, ReadsAFileWholeAndTellsAMissingOneApart) {
  // An explicit length of 12 is needed because the literal contains a NUL.
  const std::string bytes("graph\0data\r\n", 12);
  ASSERT_TRUE(write_file(path("file"), bytes).ok());
  ASSERT_TRUE(write_file(path("empty"), "").ok());
  EXPECT_EQ(read_regular_file(path("file")).value(), bytes);
  EXPECT_EQ(read_regular_file(path("empty")).value(), "");
  // Missing, and below something that is no directory: nothing there either way.
  EXPECT_EQ(read_regular_file(path("missing")).value(), std::nullopt);
  // A path below a regular file also reads as nothing, not as an error.
  EXPECT_EQ(read_regular_file(path("file/below")).value(), std::nullopt);
}

// Each of these is refused at once, without a read that would wait for a
// writer or never end.
TEST_F(RegularFileTest, RefusesWhatIsNoRegularFile) {
  fs::create_directory(path("dir"));
  std::vector<std::string> refused = {path("dir")};
#ifndef _WIN32
  // Reading a FIFO would wait for a writer, and /dev/zero would never end, so refusal has to come
  // before any read.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", path("zero"));
  fs::create_symlink(path("fifo"), path("link-to-fifo"));
  refused.insert(refused.end(), {path("fifo"), path("zero"), path("link-to-fifo"), "/dev/null"});
#endif
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    const auto read = read_regular_file(path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code(), ErrorCode::kInvalidArgument);
    const auto opened = RegularFileReader::open(path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code(), ErrorCode::kInvalidArgument);
  }
}

TEST_F(RegularFileTest, AReaderReadsAtOffsetsWithinTheFile) {
  ASSERT_TRUE(write_file(path("file"), "0123456789").ok());
  auto reader = RegularFileReader::open(path("file"));
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  EXPECT_EQ(reader->size(), 10u);
  EXPECT_EQ(reader->read_at(7, 3).value(), "789");
  EXPECT_EQ(reader->read_at(0, 2).value(), "01");
  // A zero-byte read at offset 10, equal to the size, succeeds.
  EXPECT_EQ(reader->read_at(10, 0).value(), "");
  // Both ranges run past the 10 bytes (8 + 3 = 11, and 11 + 1 = 12), so both give "file cut
  // short".
  for (const auto& [offset, length] : {std::pair<std::uint64_t, std::size_t>{8, 3}, {11, 1}}) {
    const auto past = reader->read_at(offset, length);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().message(), "file cut short");
  }
  // Unlike read_regular_file, opening a reader on a missing file is an error of code kIo.
  const auto missing = RegularFileReader::open(path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::kIo);
}

#ifndef _WIN32
TEST_F(RegularFileTest, FollowsALinkToARegularFile) {
  ASSERT_TRUE(write_file(path("file"), "content").ok());
  fs::create_symlink(path("file"), path("link"));
  // The link is followed to the regular file behind it.
  EXPECT_EQ(read_regular_file(path("link")).value(), "content");
}
#endif

}  // namespace
}  // namespace tandel::platform
