// Helpers for the end-to-end tests: temporary directories, running a program
// with its output captured, files, and git fixture repositories made with the
// git command-line tool at test time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tandel::testing {

// A fresh directory under the system's temporary directory, removed with its
// contents when dropped. Its path is canonical (links resolved).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tandel-test-");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + '/' + relative.
  std::string join(std::string_view relative) const;
  // Creates the directory path()/name (and its parents) and returns its path.
  std::string make_dir(std::string_view name) const;

 private:
  std::string path_;
};

// A test with its own temporary directory.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir temp_;
};

// Environment changes: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// This process's environment with `changes` applied, as NAME=VALUE entries
// sorted by name.
std::vector<std::string> environment_with(const EnvChanges& changes);

struct CommandOptions {
  std::string cwd;  // empty: the test's own current directory
  EnvChanges env;
  std::string input;  // standard input
  std::chrono::seconds timeout{300};
};

struct CommandResult {
  // The exit code, or 128 + the signal number when a signal ended the program.
  int exit_status = -1;
  bool timed_out = false;  // killed after the timeout
  // The most memory the program held resident at once (its peak resident set).
  std::uint64_t peak_resident_bytes = 0;
  std::string out;
  std::string err;
};

// Runs argv[0] (searched on PATH when it has no '/') with standard output and
// standard error captured; fails the test when it cannot be started.
CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options = {});

// Runs git in `dir` with a fixed identity and no system or global
// configuration (default branch "main", file:// submodules allowed), with
// `input` on its standard input: the way to hand git raw bytes, such as a
// name that is not UTF-8, which a Windows command line cannot carry.
CommandResult git(const std::string& dir, const std::vector<std::string>& args,
                  std::string_view input = {});
// git() that fails the test on a non-zero status; returns standard output
// without its final line feed.
std::string git_ok(const std::string& dir, const std::vector<std::string>& args,
                   std::string_view input = {});

// A git repository in a directory of its own.
class GitRepo {
 public:
  // `git init` in `dir` (created when missing) with initial branch `branch`.
  explicit GitRepo(std::string dir, std::string_view branch = "main");

  const std::string& dir() const { return dir_; }
  // Writes `content` to dir()/relative, creating parent directories.
  void write(std::string_view relative, std::string_view content) const;
  // Stages everything and commits; returns the new commit's id.
  std::string commit_all(std::string_view message = "commit") const;
  std::string head() const;     // the HEAD commit id
  std::string git_dir() const;  // absolute
  std::string run(const std::vector<std::string>& args, std::string_view input = {}) const {
    return git_ok(dir_, args, input);
  }

 private:
  std::string dir_;
};

// Writes `content` to `path`, creating parent directories.
void write_file(const std::string& path, std::string_view content);
// Changes the last byte of `path` (made writable for its owner first), as
// damage that leaves the file's size as it was.
void flip_last_byte(const std::string& path);
// The bytes of `path`; a file that cannot be opened fails the calling test.
std::string read_file(const std::string& path);
// The names in `dir`, sorted; empty when it cannot be read.
std::vector<std::string> list_dir(const std::string& dir);
// Every path below `dir` (relative, '/'-separated, sorted), directories included.
std::vector<std::string> list_tree(const std::string& dir);
bool exists(const std::string& path);
bool is_directory(const std::string& path);
std::string canonical(const std::string& path);
std::string to_upper(std::string text);

}  // namespace tandel::testing
