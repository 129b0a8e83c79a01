// veltoctl's command line and start-up failures, run
// against the built program.
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support.h"
#include "tests/veltoctl.h"
#include "velto/app/cli.h"

namespace {

using tandel::testing::CommandResult;
using tandel::testing::GitRepo;
using tandel::testing::run_veltoctl;

// A regex fragment for a spill directory's name: the fixed prefix velto-spill- and then exactly
// six letters or digits. Patterns use it so that the random part of the name need not be known.
constexpr char kSpillName[] = "velto-spill-[A-Za-z0-9]{6}";

// Builds a label for failure messages that puts each argument in brackets, so empty arguments stay
// visible. For example, {"build", "-w", ""} gives "veltoctl [build] [-w] []".
std::string shown(const std::vector<std::string>& args) {
  std::string out = "veltoctl";
  for (const auto& a : args) out += " [" + a + "]";
  return out;
}

// Puts a backslash before every regex metacharacter; "$&" in the replacement stands for the whole
// match. For example, "/tmp/a.b" becomes "/tmp/a\.b", so paths match literally inside a pattern.
std::string regex_escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The message goes in unescaped, so callers pass text that is already JSON-escaped, for example
// \\\" for a quote inside the message.
std::string error_line(const std::string& message) {
  return "{\"success\":null,\"error\":\"" + message + "\"}\n";
}

// Matches on the prefix only, so a leftover spill directory is reported whatever its random suffix
// is. Tests expect an empty list, meaning the run removed its spill directory.
std::vector<std::string> spill_dirs_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& name : tandel::testing::list_dir(dir)) {
    if (name.starts_with("velto-spill-")) out.push_back(name);
  }
  return out;
}

// The run reached the build: it succeeded and wrote its index directory to
// `index_dir`.
void expect_build_reached(const CommandResult& r, const std::string& index_dir) {
  // The exit status is checked apart from the output, and standard error is printed when it fails.
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // regex_match anchors both ends, so standard output must be exactly one line: a decimal count,
  // the escaped index directory, a null error and the trailing newline.
  const std::regex success("\\{\"success\":\\[[0-9]+,\"" + regex_escape(index_dir) +
                           "\"\\],\"error\":null\\}\n");
  EXPECT_TRUE(std::regex_match(r.out, success)) << r.out;
}

// The memory-limit lines on standard error with the limit `mb` and a spill
// directory inside `cache_dir`.
void expect_limit_lines(const std::string& err, const std::string& warning_mb,
                        const std::string& mb, const std::string& cache_dir) {
  std::string pattern;
  // An empty warning_mb means no warning line is expected; otherwise the warning must come before
  // the limit line.
  if (!warning_mb.empty()) {
    pattern += "Warning: memory limit " + warning_mb +
               "MB is below minimum \\(64MB\\), using 64MB instead\n";
  }
  // The parentheses around the spill dir are escaped because they are literal text; the cache
  // directory is escaped, and the spill name is matched by pattern.
  pattern += "Using memory-bounded indexing with " + mb +
             "MB limit \\(spill dir: " + regex_escape(cache_dir) + "/" + kSpillName + "\\)\n";
  // Because the match is whole, standard error may hold these lines and nothing else.
  EXPECT_TRUE(std::regex_match(err, std::regex(pattern))) << err;
}

// ---- the command line ------------------------------------------

enum class HelpOn { None, Stdout, Stderr };

// One parser case: the arguments, the exit status expected, and the stream that must carry the
// usage text, if any.
struct ParserCase {
  std::vector<std::string> args;
  int exit_status;
  HelpOn help;
};

// Parser rejections exit with 2. Help requests exit with 0 and print usage on stdout, while no
// arguments prints usage on stderr with 2. A second copy of any option is rejected. Empty -w, -C
// and --filter values are rejected, but -c "" is accepted. Filter names are case sensitive and
// must be given in full. For -M, a sign alone, a suffix, a leading space and 18446744073709551616
// (one above the uint64 maximum) are rejected.
TEST(VeltoctlCommandLine, ParserOutcomes) {
  const std::vector<ParserCase> cases = {
      {{}, 2, HelpOn::Stderr},
      {{"--help"}, 0, HelpOn::Stdout},
      {{"-h"}, 0, HelpOn::Stdout},
      {{"help"}, 0, HelpOn::Stdout},
      {{"help", "build"}, 0, HelpOn::Stdout},
      {{"build", "--help"}, 0, HelpOn::Stdout},
      {{"build", "-h"}, 0, HelpOn::Stdout},
      {{"--version"}, 2, HelpOn::None},
      {{"-V"}, 2, HelpOn::None},
      {{"bogus"}, 2, HelpOn::None},
      {{"help", "bogus"}, 2, HelpOn::None},
      {{"build", "--bogus"}, 2, HelpOn::None},
      {{"build", "extra"}, 2, HelpOn::None},
      {{"build", "-w"}, 2, HelpOn::None},
      {{"build", "-c", "-M", "5"}, 2, HelpOn::None},
      {{"build", "-w", "a", "-w", "a"}, 2, HelpOn::None},
      {{"build", "--filter", "hidden-file-filter", "--filter", "hidden-file-filter"},
       2,
       HelpOn::None},
      {{"build", "-M", "1", "--memory-limit", "1"}, 2, HelpOn::None},
      {{"build", "-w", ""}, 2, HelpOn::None},
      {{"build", "--worktree="}, 2, HelpOn::None},
      {{"build", "-C", ""}, 2, HelpOn::None},
      {{"build", "--filter", "Hidden-File-Filter"}, 2, HelpOn::None},
      {{"build", "--filter", "hidden"}, 2, HelpOn::None},
      {{"build", "--filter", ""}, 2, HelpOn::None},
      {{"build", "--filter", "\xff"}, 2, HelpOn::None},
      {{"build", "--commit", "\xff"}, 2, HelpOn::None},
      {{"build", "-M", "-5"}, 2, HelpOn::None},
      {{"build", "-M", "5MB"}, 2, HelpOn::None},
      {{"build", "-M", " 5"}, 2, HelpOn::None},
      {{"build", "-M", "+"}, 2, HelpOn::None},
      {{"build", "-M", "18446744073709551616"}, 2, HelpOn::None},
  };
  // Each case starts the program afresh, with no working directory set.
  for (const auto& c : cases) {
    const CommandResult r = run_veltoctl(c.args);
    EXPECT_EQ(r.exit_status, c.exit_status) << shown(c.args) << "\n" << r.err;
    // For HelpOn::None, stdout must stay empty and stderr must carry a message: parser errors
    // never produce a result line.
    switch (c.help) {
      case HelpOn::Stdout:
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << shown(c.args);
        EXPECT_EQ(r.err, "") << shown(c.args);
        break;
      case HelpOn::Stderr:
        EXPECT_EQ(r.out, "") << shown(c.args);
        EXPECT_NE(r.err.find("Usage:"), std::string::npos) << shown(c.args);
        break;
      case HelpOn::None:
        EXPECT_EQ(r.out, "") << shown(c.args);
        EXPECT_NE(r.err, "") << shown(c.args);
        break;
    }
  }
}

TEST(VeltoctlCommandLine, HelpShowsThisMachinesDefaultMemoryLimit) {
  // The expected text comes from default_memory_limit_text, so the check holds on any machine
  // whatever its RAM.
  const CommandResult r = run_veltoctl({"help", "build"});
  EXPECT_NE(r.out.find("MB=" + tandel::velto::default_memory_limit_text()), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Defaults to 25% of total system RAM"), std::string::npos) << r.out;
}

// Values the parser accepts: the run goes on to set-up, which fails at once
// on a worktree that does not exist, with a result line and status 0.
TEST(VeltoctlCommandLine, AcceptedValuesReachSetUp) {
  // The temporary directory supplies a path that does not exist; the last check confirms that
  // nothing was created inside it.
  tandel::testing::TempDir temp;
  const std::string missing = temp.join("missing");
  const std::vector<std::vector<std::string>> cases = {
      {"-M", "+512"},
      {"-M", "0512"},
      {"-M", "0"},
      {"-M", "18446744073709551615"},
      {"--filter", "no-filter"},
      {"--filter", "hidden-file-filter"},
      {"-f", "ripgrep-default-filter"},
      {"-c", ""},
      {"--commit="},
      {"-C", "x"},
      {"--cache-path=x"},
  };
  // args is taken by value, so prepending "build -w <missing>" leaves the case table unchanged.
  for (auto args : cases) {
    args.insert(args.begin(), {"build", "-w", missing});
    const CommandResult r = run_veltoctl(args);
    EXPECT_EQ(r.exit_status, 0) << shown(args) << "\n" << r.err;
    // Status 0 with the error in the result line: set-up failures are reported as JSON, unlike
    // parser errors, which exit with 2.
    EXPECT_EQ(r.out, error_line("No such file or directory (os error 2)")) << shown(args);
    EXPECT_EQ(r.err, "") << shown(args);
  }
  EXPECT_EQ(tandel::testing::list_dir(temp.path()), std::vector<std::string>{});
}

// ---- start-up -------------------------------------------------------

class VeltoctlStartup : public tandel::testing::TempDirTest {
 protected:
  // A repository at <temp>/repo with one commit.
  GitRepo& repo() {
    // The repository is made lazily, once per test, on the first call. head_ is filled from
    // commit_all, and tests that never call repo() get no repository.
    if (!repo_) {
      repo_.emplace(temp_.join("repo"));
      repo_->write("src/main.c", "int main(void) { return 0; }\n");
      repo_->write("sub/dir/notes.txt", "some notes\n");
      head_ = repo_->commit_all("first");
    }
    return *repo_;
  }
  const std::string& head() {
    // Calls repo() first, so head_ has been filled before it is returned.
    repo();
    return head_;
  }
  // Calls repo(), so the repository exists before its path is used.
  std::string default_cache() { return repo().dir() + "/.git/tandel/velto"; }

  std::optional<GitRepo> repo_;
  std::string head_;
};

// With no -C and no -M, the limit line shows the default limit, the index directory is named by
// the HEAD commit under .git/tandel/velto, and no spill directory is left behind.
TEST_F(VeltoctlStartup, DefaultCacheDirectoryInsideDotGit) {
  const CommandResult r = run_veltoctl({"build", "-w", repo().dir()});
  expect_limit_lines(r.err, "", tandel::velto::default_memory_limit_text(), default_cache());
  expect_build_reached(r, default_cache() + "/" + head());
  EXPECT_TRUE(tandel::testing::is_directory(default_cache()));
  EXPECT_EQ(spill_dirs_in(default_cache()), std::vector<std::string>{});
}

// With no -w, the worktree comes from the working directory, which gives the same paths as an
// explicit -w.
TEST_F(VeltoctlStartup, WorktreeDefaultsToTheCurrentDirectory) {
  tandel::testing::CommandOptions options;
  options.cwd = repo().dir();
  const CommandResult r = run_veltoctl({"build", "-M", "100"}, options);
  expect_limit_lines(r.err, "", "100", default_cache());
  expect_build_reached(r, default_cache() + "/" + head());
  EXPECT_EQ(spill_dirs_in(default_cache()), std::vector<std::string>{});
}

// repo() is never called, so temp_ holds nothing unless veltoctl creates something.
TEST_F(VeltoctlStartup, MissingWorktree) {
  const CommandResult r = run_veltoctl({"build", "-w", temp_.join("missing")});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, error_line("No such file or directory (os error 2)"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tandel::testing::list_dir(temp_.path()), std::vector<std::string>{});
}

// A subdirectory is not taken as the worktree. The error carries the "failed to open Git
// repository" prefix, and nothing is created under .git/tandel or inside the subdirectory.
TEST_F(VeltoctlStartup, SubdirectoryOfARepositoryWithoutCachePath) {
  const std::string sub = repo().dir() + "/sub";
  const CommandResult r = run_veltoctl({"build", "-w", sub});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, error_line("failed to open Git repository: \\\"" + sub +
                              "\\\" does not appear to be a git repository"));
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(tandel::testing::exists(repo().dir() + "/.git/tandel"));
  EXPECT_FALSE(tandel::testing::exists(sub + "/tandel"));
}

// With -C, the same failure has no prefix. The keep file makes the cache directory exist, and it
// must remain the only entry.
TEST_F(VeltoctlStartup, SubdirectoryOfARepositoryWithCachePath) {
  const std::string sub = repo().dir() + "/sub";
  const std::string cache = temp_.join("cache");
  tandel::testing::write_file(cache + "/keep", "");
  const CommandResult r = run_veltoctl({"build", "-w", sub, "-C", cache});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, error_line("\\\"" + sub + "\\\" does not appear to be a git repository"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tandel::testing::list_dir(cache), std::vector<std::string>{"keep"});
}

// Only standard error is always checked; the message is compared only when discovery found no
// repository.
TEST_F(VeltoctlStartup, DirectoryOutsideAnyRepositoryWithCachePath) {
  const std::string plain = temp_.join("plain");
  tandel::testing::write_file(plain + "/a.txt", "a\n");
  const CommandResult r = run_veltoctl({"build", "-w", plain, "-C", temp_.path()});
  EXPECT_EQ(r.exit_status, 0);
  // Discovery climbs to the file system's root; a temporary directory is
  // normally outside every repository.
  if (r.out.find("Could not find") != std::string::npos) {
    EXPECT_EQ(r.out, error_line("Could not find a git repository in '" + plain +
                                "' or in any of its parents"));
  }
  EXPECT_EQ(r.err, "");
}

TEST_F(VeltoctlStartup, UnbornBranch) {
  // The repository is made with "main" as its branch and no commit yet.
  GitRepo empty(temp_.join("empty"), "main");
  const CommandResult r = run_veltoctl({"build", "-w", empty.dir()});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, error_line("Branch 'refs/heads/main' does not have any commits"));
  EXPECT_EQ(r.err, "");
  // The cache directory is resolved before the commit.
  EXPECT_EQ(tandel::testing::list_dir(empty.dir() + "/.git/tandel/velto"),
            std::vector<std::string>{});
  EXPECT_TRUE(tandel::testing::is_directory(empty.dir() + "/.git/tandel/velto"));
}

// The commit text must be exactly 40 hex characters, and the length is checked first: "HEAD" gives
// the size-4 error. 39 a's plus g have the right length, so the character error appears instead.
TEST_F(VeltoctlStartup, InvalidCommitTexts) {
  const struct {
    std::string commit;
    std::string message;
  } cases[] = {
      {std::string(39, 'a'), "A hash sized 39 hexadecimal characters is invalid"},
      {std::string(41, 'a'), "A hash sized 41 hexadecimal characters is invalid"},
      {"", "A hash sized 0 hexadecimal characters is invalid"},
      {std::string(39, 'a') + "g", "Invalid character encountered"},
      {"HEAD", "A hash sized 4 hexadecimal characters is invalid"},
  };
  for (const auto& c : cases) {
    const CommandResult r = run_veltoctl({"build", "-w", repo().dir(), "-c", c.commit});
    EXPECT_EQ(r.exit_status, 0) << c.commit;
    EXPECT_EQ(r.out, error_line(c.message)) << c.commit;
    EXPECT_EQ(r.err, "") << c.commit;
    // The cache directory exists even though the commit lookup failed, and no spill directory is
    // left.
    EXPECT_TRUE(tandel::testing::is_directory(default_cache())) << c.commit;
    EXPECT_EQ(spill_dirs_in(default_cache()), std::vector<std::string>{}) << c.commit;
  }
}

TEST_F(VeltoctlStartup, UpperCaseCommitIsAccepted) {
  // An upper-case commit is accepted, and the index directory is still named by the lower-case
  // head.
  const CommandResult r =
      run_veltoctl({"build", "-w", repo().dir(), "-c", tandel::testing::to_upper(head())});
  expect_limit_lines(r.err, "", tandel::velto::default_memory_limit_text(), default_cache());
  expect_build_reached(r, default_cache() + "/" + head());
  EXPECT_EQ(spill_dirs_in(default_cache()), std::vector<std::string>{});
}

TEST_F(VeltoctlStartup, MissingCachePathDirectory) {
  // This cache directory is never created. The failure comes from making the spill directory
  // inside it.
  const std::string cache = temp_.join("missing-cache");
  const CommandResult r = run_veltoctl({"build", "-w", repo().dir(), "-C", cache});
  EXPECT_EQ(r.exit_status, 0);
  // In the regex, \\\\\" matches a backslash then a quote, which is how JSON escapes the quotes
  // around the path. The random suffix is matched with kSpillName.
  const std::string pattern =
      "\\{\"success\":null,\"error\":\"No such file or directory \\(os error 2\\) at path "
      "\\\\\"" +
      regex_escape(cache) + "/" + kSpillName + "\\\\\"\"\\}\n";
  EXPECT_TRUE(std::regex_match(r.out, std::regex(pattern))) << r.out;
  EXPECT_EQ(r.err, "");
  // Neither the missing cache nor the default cache is created.
  EXPECT_FALSE(tandel::testing::exists(cache));
  EXPECT_FALSE(tandel::testing::exists(default_cache()));
}

TEST_F(VeltoctlStartup, MemoryLimitBelowTheMinimum) {
  const std::string cache = temp_.join("cache");
  tandel::testing::write_file(cache + "/keep", "");
  // Both 10 and 0 are raised to 64. The rfind at offset 0 checks that the warning is the first
  // line.
  for (const std::string mb : {"10", "0"}) {
    const CommandResult r = run_veltoctl({"build", "-w", repo().dir(), "-C", cache, "-M", mb});
    EXPECT_EQ(
        r.err.rfind(
            "Warning: memory limit " + mb + "MB is below minimum (64MB), using 64MB instead\n", 0),
        0u)
        << r.err;
    expect_limit_lines(r.err, mb, "64", cache);
    expect_build_reached(r, cache + "/" + head());
    EXPECT_EQ(spill_dirs_in(cache), std::vector<std::string>{});
  }
}

// The limit is shown in normalised form: "+512" and "0512" both print as 512. 64 gives no warning,
// and the uint64 maximum is printed unchanged.
TEST_F(VeltoctlStartup, MemoryLimitsAtAndAboveTheMinimum) {
  const std::string cache = temp_.join("cache");
  tandel::testing::write_file(cache + "/keep", "");
  const struct {
    std::string given;
    std::string shown;
  } cases[] = {{"64", "64"},
               {"65", "65"},
               {"+512", "512"},
               {"0512", "512"},
               {"18446744073709551615", "18446744073709551615"}};
  for (const auto& c : cases) {
    const CommandResult r = run_veltoctl({"build", "-w", repo().dir(), "-C", cache, "-M", c.given});
    expect_limit_lines(r.err, "", c.shown, cache);
    expect_build_reached(r, cache + "/" + head());
    EXPECT_EQ(spill_dirs_in(cache), std::vector<std::string>{});
  }
}

// A relative -C is resolved against the working directory for the spill directory, which the limit
// line shows in full. The result line keeps "rel/cache/<head>" as it was given.
TEST_F(VeltoctlStartup, RelativeCachePath) {
  tandel::testing::write_file(temp_.join("rel/cache/keep"), "");
  tandel::testing::CommandOptions options;
  options.cwd = temp_.path();
  const CommandResult r = run_veltoctl({"build", "-w", repo().dir(), "-C", "rel/cache"}, options);
  expect_limit_lines(r.err, "", tandel::velto::default_memory_limit_text(),
                     temp_.join("rel/cache"));
  expect_build_reached(r, "rel/cache/" + head());
  EXPECT_EQ(spill_dirs_in(temp_.join("rel/cache")), std::vector<std::string>{});
  EXPECT_FALSE(tandel::testing::exists(default_cache()));
}

TEST_F(VeltoctlStartup, LinkedWorktreeUsesTheMainGitDirectory) {
  // A linked worktree: its index goes to the main repository's .git/tandel/velto, and nothing is
  // created in the linked folder.
  repo().run({"worktree", "add", "-q", temp_.join("linked")});
  const CommandResult r = run_veltoctl({"build", "-w", temp_.join("linked")});
  expect_limit_lines(r.err, "", tandel::velto::default_memory_limit_text(), default_cache());
  expect_build_reached(r, default_cache() + "/" + head());
  EXPECT_EQ(spill_dirs_in(default_cache()), std::vector<std::string>{});
  EXPECT_FALSE(tandel::testing::exists(temp_.join("linked/tandel")));
}

TEST_F(VeltoctlStartup, WorktreeThroughASymbolicLinkIsMadeCanonical) {
  // The worktree is given through a symbolic link, but both output lines name the repository's own
  // path.
  std::filesystem::create_directory_symlink(repo().dir(), temp_.join("link"));
  const CommandResult r = run_veltoctl({"build", "-w", temp_.join("link"), "-M", "64"});
  expect_limit_lines(r.err, "", "64", default_cache());
  expect_build_reached(r, default_cache() + "/" + head());
}

TEST_F(VeltoctlStartup, ResultLineEscapesQuotesInPaths) {
  // The folder name holds a quote. The message shows the canonical temporary path, with each quote
  // written as \" inside the JSON string.
  const std::string odd = temp_.join("we\"ird");
  tandel::testing::write_file(odd + "/a.txt", "a\n");
  const CommandResult r = run_veltoctl({"build", "-w", odd});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, error_line("failed to open Git repository: \\\"" +
                              tandel::testing::canonical(temp_.path()) +
                              "/we\\\"ird\\\" does not appear to be a git repository"));
}

}  // namespace
