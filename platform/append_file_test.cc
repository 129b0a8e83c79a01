/*
 * Tests AppendFile on real files in a per-test folder: reopening appends after what is there,
 * opening refuses folders, missing parents, devices and pipes without blocking, and a write that
 * the system cuts short leaves nothing behind, so the next whole record follows the last one.
 */
#include "platform/append_file.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/test_folder.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tandel::platform {
namespace {

namespace fs = std::filesystem;

using AppendFileTest = TestFolder;

// A file that cannot be read gives a marker text that no expected content equals, so the
// comparison fails with a readable value.
std::string contents(const fs::path& path) {
  Result<std::string> text = read_file(path_text(path));
  return text.ok() ? *text : "<unreadable>";
}

TEST_F(AppendFileTest, CreatesThenAppendsAfterWhatIsThere) {
  const std::string log = path("log.jsonl");
  {
    Result<AppendFile> file = AppendFile::open(log);
    ASSERT_TRUE(file.ok()) << file.error().message();
    ASSERT_TRUE(file->append("one\n").ok());
  }
  Result<AppendFile> again = AppendFile::open(log);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->append("two\n").ok());
  EXPECT_EQ(contents(root_ / "log.jsonl"), "one\ntwo\n");
}

TEST_F(AppendFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  // The root is a folder and "missing/log" has no parent folder, which open does not create, so
  // both must fail on every system.
  std::vector<std::string> refused = {path_text(root_), path("missing/log")};
#ifdef _WIN32
  refused.push_back("NUL");
  const std::string pipe_name = R"(\\.\pipe\tandel-append-test)";
  HANDLE pipe = ::CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 0, 0,
                                   0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  refused.push_back(pipe_name);
#else
  refused.push_back("/dev/null");
  const std::string lonely = path("fifo-without-reader");
  ASSERT_EQ(::mkfifo(lonely.c_str(), 0600), 0);
  refused.push_back(lonely);
  const std::string read = path("fifo-with-reader");
  ASSERT_EQ(::mkfifo(read.c_str(), 0600), 0);
  // The reader is opened non-blocking so the test itself does not wait for a writer; with a reader
  // present an open for writing could succeed, so only the regular-file check refuses this one.
  const int reader = ::open(read.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  refused.push_back(read);
#endif
  for (const std::string& target : refused) {
    Result<AppendFile> file = AppendFile::open(target);
    EXPECT_FALSE(file.ok()) << target;
  }
#ifdef _WIN32
  ::CloseHandle(pipe);
#else
  ::close(reader);
  // The refused FIFO is still there: open leaves what stands at the path as it was.
  EXPECT_TRUE(fs::is_fifo(lonely));
#endif
}

#ifndef _WIN32
// The file size limit stands in for a full disk: both make the system take
// only the first part of a write.
TEST_F(AppendFileTest, ARecordThatDoesNotFitLeavesNothingBehind) {
  const std::string log = path("full.jsonl");
  Result<AppendFile> file = AppendFile::open(log);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->append("first\n").ok());

  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; ignored, it lets
  // the write come back short or failed instead.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // "first\n" takes 6 of the 10 bytes, so only 4 of the 14 bytes of "second record\n" fit and
  // "third\n" does not fit whole either; once the limit is restored, "fourth\n" must follow
  // "first\n" directly.
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status torn = file->append("second record\n");
  const Status refused = file->append("third\n");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);

  EXPECT_FALSE(torn.ok());
  EXPECT_FALSE(refused.ok());
  ASSERT_TRUE(file->append("fourth\n").ok());
  EXPECT_EQ(contents(root_ / "full.jsonl"), "first\nfourth\n");
}
#endif

}  // namespace
}  // namespace tandel::platform
