#include "platform/regular_file.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/file_io.h"
#include "platform/platform.h"

namespace tandel::platform {
namespace {

namespace fs = std::filesystem;

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::uint64_t random = 0;
    ASSERT_TRUE(random_bytes(&random, sizeof random).ok());
    root_ = fs::temp_directory_path() / ("tandel-regular-file-test-" + std::to_string(random));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string at(const std::string& name) const { return path_text(root_ / fs_path(name)); }

  fs::path root_;
};

TEST_F(RegularFileTest, ReadsAFileWholeAndTellsAMissingOneApart) {
  const std::string bytes("graph\0data\r\n", 12);
  ASSERT_TRUE(write_file(at("file"), bytes).ok());
  ASSERT_TRUE(write_file(at("empty"), "").ok());
  EXPECT_EQ(read_regular_file(at("file")).value(), bytes);
  EXPECT_EQ(read_regular_file(at("empty")).value(), "");
  // Missing, and below something that is no directory: nothing there either way.
  EXPECT_EQ(read_regular_file(at("missing")).value(), std::nullopt);
  EXPECT_EQ(read_regular_file(at("file/below")).value(), std::nullopt);
}

// Each of these is refused at once, without a read that would wait for a
// writer or never end.
TEST_F(RegularFileTest, RefusesWhatIsNoRegularFile) {
  fs::create_directory(at("dir"));
  std::vector<std::string> refused = {at("dir")};
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", at("zero"));
  fs::create_symlink(at("fifo"), at("link-to-fifo"));
  refused.insert(refused.end(), {at("fifo"), at("zero"), at("link-to-fifo"), "/dev/null"});
#endif
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    const auto read = read_regular_file(path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code(), ErrorCode::kInvalidArgument);
  }
}

#ifndef _WIN32
TEST_F(RegularFileTest, FollowsALinkToARegularFile) {
  ASSERT_TRUE(write_file(at("file"), "content").ok());
  fs::create_symlink(at("file"), at("link"));
  EXPECT_EQ(read_regular_file(at("link")).value(), "content");
}
#endif

}  // namespace
}  // namespace tandel::platform
