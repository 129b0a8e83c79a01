/*
 * Tests the start-up arithmetic and parsing helpers directly, then drives run_veltoctl end to end.
 * Each RunVeltoctl test starts from a freshly initialized, empty git repository in a temporary
 * directory and passes a build function that checks or replaces the real build. Standard output
 * and standard error are captured around each run, so the tests compare the exact JSON result line
 * and the exact memory-limit lines.
 */
#include "velto/app/startup.h"

#include <cerrno>
#include <filesystem>
#include <limits>
#include <regex>

#include <git2.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/json_string.h"
#include "base/paths.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace tandel::velto {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(MemoryLimit, BytesSaturateAndHaveAFloorOf64MiB) {
  // 10 MB is below the floor, so the result is 64 × 1,048,576 = 67,108,864 bytes; 0 and 63 land on
  // the same floor.
  EXPECT_EQ(memory_limit_bytes(10), 67108864u);
  EXPECT_EQ(memory_limit_bytes(0), 67108864u);
  EXPECT_EQ(memory_limit_bytes(63), 67108864u);
  EXPECT_EQ(memory_limit_bytes(64), 67108864u);
  EXPECT_EQ(memory_limit_bytes(65), 68157440u);
  EXPECT_EQ(memory_limit_bytes(4096), 4294967296u);
  // kMax / 1,048,576 rounds down to 17,592,186,044,415, so this input still multiplies without
  // overflow; one more megabyte exceeds it and saturates to kMax.
  EXPECT_EQ(memory_limit_bytes(17592186044415u), 18446744073708503040u);
  EXPECT_EQ(memory_limit_bytes(17592186044416u), kMax);
  EXPECT_EQ(memory_limit_bytes(kMax), kMax);
}

// The warning line appears only below 64, while the limit line reports max(megabytes, 64) as
// decimal text, so even kMax is printed in full rather than as its byte count.
TEST(MemoryLimit, WarningOnlyBelow64) {
  EXPECT_EQ(memory_limit_lines(10, "/c/velto-spill-Qm3aZ0"),
            "Warning: memory limit 10MB is below minimum (64MB), using 64MB instead\n"
            "Using memory-bounded indexing with 64MB limit (spill dir: /c/velto-spill-Qm3aZ0)\n");
  EXPECT_EQ(memory_limit_lines(0, "/s"),
            "Warning: memory limit 0MB is below minimum (64MB), using 64MB instead\n"
            "Using memory-bounded indexing with 64MB limit (spill dir: /s)\n");
  EXPECT_EQ(memory_limit_lines(64, "/s"),
            "Using memory-bounded indexing with 64MB limit (spill dir: /s)\n");
  EXPECT_EQ(memory_limit_lines(4096, "/s"),
            "Using memory-bounded indexing with 4096MB limit (spill dir: /s)\n");
  EXPECT_EQ(memory_limit_lines(kMax, "/s"),
            "Using memory-bounded indexing with 18446744073709551615MB limit (spill dir: /s)\n");
}

// The spill path is passed through to_lossy_utf8, so the invalid 0xff byte is replaced in the
// printed line instead of reaching standard error raw.
TEST(MemoryLimit, SpillPathThatIsNotUnicodeIsShownLossily) {
  EXPECT_EQ(memory_limit_lines(64,
                               "/a\xff"
                               "b"),
            "Using memory-bounded indexing with 64MB limit (spill dir: /a\xef\xbf\xbd"
            "b)\n");
}

// "-3" and "3x" fall back because from_chars either rejects the text or stops before its end; "0"
// parses but is below 1.
TEST(WorkerPoolSize, OverrideFromTheEnvironmentText) {
  const std::size_t fallback = base::WorkerPool::default_size();
  EXPECT_EQ(worker_pool_size(nullptr), fallback);
  EXPECT_EQ(worker_pool_size(""), fallback);
  EXPECT_EQ(worker_pool_size("0"), fallback);
  EXPECT_EQ(worker_pool_size("-3"), fallback);
  EXPECT_EQ(worker_pool_size("3x"), fallback);
  EXPECT_EQ(worker_pool_size("3"), 3u);
  EXPECT_EQ(worker_pool_size("1"), 1u);
  EXPECT_EQ(worker_pool_size("70000"), 65535u);
  // A number too large for 64 bits still consumes all the text, and result_out_of_range is capped
  // to 65,535 rather than falling back.
  EXPECT_EQ(worker_pool_size("99999999999999999999999"), 65535u);
}

// A given cache path is neither created nor checked for existence, and the worktree is never
// consulted on this branch.
TEST(ResolveCacheDir, AGivenPathIsTakenAsIs) {
  auto dir = resolve_cache_dir(std::string("rel/not-there"), "/nowhere");
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, "rel/not-there");
  EXPECT_FALSE(fs::exists("rel/not-there"));
}

// With commit text given, no repository is opened, so a worktree of "/nowhere" cannot fail;
// uppercase hex comes back from to_hex in lowercase.
TEST(ResolveCommitId, GivenTextIsParsedWithoutARepository) {
  auto id = resolve_commit_id(std::string(40, 'A'), "/nowhere");
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->to_hex(), std::string(40, 'a'));
  EXPECT_EQ(resolve_commit_id(std::string(39, 'a'), "/nowhere").error().message(),
            "A hash sized 39 hexadecimal characters is invalid");
  EXPECT_EQ(resolve_commit_id(std::string(), "/nowhere").error().message(),
            "A hash sized 0 hexadecimal characters is invalid");
  EXPECT_EQ(resolve_commit_id(std::string(39, 'a') + "g", "/nowhere").error().message(),
            "Invalid character encountered");
}

// A run of run_veltoctl with a build function standing in for the real one.
class RunVeltoctl : public ::testing::Test {
 protected:
  // The empty repository gives the worktree a real .git directory, so the default cache directory
  // resolves to .git/tandel/velto beneath it.
  void SetUp() override {
    root_ = temp_.path();
    git::ensure_initialized();
    git_repository* repo = nullptr;
    ASSERT_EQ(git_repository_init(&repo, root_.c_str(), 0), 0);
    git_repository_free(repo);
  }

  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  Outcome run(std::vector<std::string> args, const BuildFunction& build) {
    // Passing the commit explicitly with -c means no HEAD is ever read, which matters because the
    // new repository has no commits.
    args.insert(args.begin(), {"veltoctl", "build", "-w", root_, "-c", std::string(40, '0')});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = run_veltoctl(args, build);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {status, std::move(out), std::move(err)};
  }

  tandel::testing::TempDir temp_;
  std::string root_;
};

TEST_F(RunVeltoctl, LendsTheSetUpToTheBuildAndRemovesTheSpillDirectory) {
  // The canonical worktree: on Windows in the "\\?\" form, with '\' between names.
  const std::string worktree = *tandel::platform::canonical_path(root_);
  const std::string cache =
      base::join_path(base::join_path(base::join_path(worktree, ".git"), "tandel"), "velto");
  const std::string index_dir = base::join_path(cache, std::string(40, '0'));
  std::string seen_spill;
  const Outcome outcome =
      run({"-M", "10"}, [&](BuildRequest request) -> tandel::Result<BuildSuccess> {
        EXPECT_EQ(request.worktree, worktree);
        EXPECT_EQ(request.cache_dir, cache);
        EXPECT_EQ(request.commit.to_hex(), std::string(40, '0'));
        // -M 10 falls below the 64 MB floor, so the request carries 67,108,864 bytes and standard
        // error carries the warning.
        EXPECT_EQ(request.memory_limit_bytes, 67108864u);
        EXPECT_NE(request.repository.raw(), nullptr);
        EXPECT_GE(request.pool.size(), 1u);
        EXPECT_TRUE(request.filter.should_index("src/main.c"));
        seen_spill = request.spill_dir.path();
        EXPECT_TRUE(fs::is_directory(seen_spill));
        EXPECT_EQ(fs::path(seen_spill).parent_path().string(), cache);
        return BuildSuccess{7, index_dir};
      });
  EXPECT_EQ(outcome.status, 0);
  std::string line = "{\"success\":[7,";
  base::append_json_string(line, index_dir);
  EXPECT_EQ(outcome.out, line + "],\"error\":null}\n");
  EXPECT_EQ(outcome.err,
            "Warning: memory limit 10MB is below minimum (64MB), using 64MB instead\n"
            "Using memory-bounded indexing with 64MB limit (spill dir: " +
                seen_spill + ")\n");
  EXPECT_TRUE(std::regex_match(fs::path(seen_spill).filename().string(),
                               std::regex("velto-spill-[A-Za-z0-9]{6}")));
  // The spill directory travels into the build inside the request by move and is gone once the
  // build returns, so it no longer exists after the run.
  EXPECT_FALSE(fs::exists(seen_spill));
}

TEST_F(RunVeltoctl, ABuildErrorShowsItsOutermostMessage) {
  const Outcome outcome = run({}, [](BuildRequest) -> tandel::Result<BuildSuccess> {
    return tandel::Error("No such file or directory (os error 2)")
        .context("failed to serialize index");
  });
  // A failed build still exits with 0; the failure is reported only through the JSON line, and
  // only its outermost context appears in it.
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "{\"success\":null,\"error\":\"failed to serialize index\"}\n");
}

TEST_F(RunVeltoctl, ASetUpFailureNeverReachesTheBuild) {
  bool called = false;
  // The missing directory is taken as given and never created, so create_spill_dir fails; set-up
  // stops before the memory-limit lines, which is why standard error stays empty.
  const Outcome outcome =
      run({"-C", root_ + "/missing"}, [&](BuildRequest) -> tandel::Result<BuildSuccess> {
        called = true;
        return tandel::Error("unreachable");
      });
  EXPECT_FALSE(called);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  // The system's error for a missing parent directory, then the quoted path
  // of the spill directory that could not be made.
#ifdef _WIN32
  constexpr int kMissingParent = 3;  // ERROR_PATH_NOT_FOUND
#else
  constexpr int kMissingParent = ENOENT;
#endif
  const std::string quoted = base::quoted_path(base::join_path(root_ + "/missing", "velto-spill-"));
  std::string prefix = "{\"success\":null,\"error\":";
  // The quoted path's closing quote is dropped here, and the JSON string's closing quote is
  // removed below, so the prefix stops where the six random name characters begin.
  base::append_json_string(prefix, platform::os_error_text(kMissingParent) + " at path " +
                                       quoted.substr(0, quoted.size() - 1));
  prefix.pop_back();  // the string goes on
  ASSERT_TRUE(outcome.out.starts_with(prefix)) << outcome.out << "\n" << prefix;
  // After the six characters come the JSON-escaped closing quote of the quoted path, then the
  // string's closing quote and brace.
  EXPECT_TRUE(std::regex_match(outcome.out.substr(prefix.size()),
                               std::regex("[A-Za-z0-9]{6}\\\\\"\"\\}\n")))
      << outcome.out;
  EXPECT_FALSE(fs::exists(root_ + "/missing"));
}

TEST_F(RunVeltoctl, ParserExitsNeverReachSetUp) {
  const BuildFunction unreachable = [](BuildRequest) -> tandel::Result<BuildSuccess> {
    ADD_FAILURE();
    return tandel::Error("unreachable");
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // A missing subcommand and a bad -M value are parser errors with status 2, and --help exits with
  // 0, all without calling the build.
  EXPECT_EQ(run_veltoctl({"veltoctl"}, unreachable), 2);
  EXPECT_EQ(run_veltoctl({"veltoctl", "--help"}, unreachable), 0);
  EXPECT_EQ(run_veltoctl({"veltoctl", "build", "-M", "x"}, unreachable), 2);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
}

TEST_F(RunVeltoctl, AnIndexPathThatIsNotUnicodeIsABrokenInvariant) {
#ifdef _WIN32
  // Under wine the death test's child never reports its end and the test
  // waits for good; not yet known whether Windows does the same.
  GTEST_SKIP() << "the death test hangs under wine";
#endif
  // The child process runs SetUp again but ends without TearDown: its build
  // removes the child's own directory before the invariant ends the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run_with_odd_path = [this] {
    const std::vector<std::string> args = {"veltoctl", "build", "-w",
                                           root_,      "-c",    std::string(40, '0')};
    run_veltoctl(args, [root = root_](BuildRequest) -> tandel::Result<BuildSuccess> {
      fs::remove_all(root);
      // The index directory contains a byte that is not valid UTF-8, so result_record treats it as
      // a broken invariant before anything is printed.
      return BuildSuccess{1, "/index/\xff"};
    });
    // Reached only if no invariant ended the process; exit status 0 would then fail the
    // expectation of 101.
    std::exit(0);
  };
  EXPECT_EXIT(run_with_odd_path(), ::testing::ExitedWithCode(101),
              "cannot serialize disk index path to JSON");
}

}  // namespace
}  // namespace tandel::velto
