// The Windows veltoctl.exe of the cross build, run under wine on fixture
// repositories that git makes here: its result lines, its index files beside
// those of this build's veltoctl, its command-line errors and the
// replacement of a damaged index directory.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support.h"
#include "tests/veltoctl.h"
#include "velto/format/index_reader.h"

namespace {

namespace fs = std::filesystem;
using tandel::testing::CommandOptions;
using tandel::testing::CommandResult;
using tandel::testing::GitRepo;
using tandel::testing::TempDir;

constexpr char kWindowsVeltoctl[] = VELTOCTL_WIN_PATH;
constexpr char kWindowsSandbox[] = SANDBOX_WIN_PATH;
constexpr char kWineRun[] = WINE_RUN_PATH;
// Wine's drive letter for the Linux root.
constexpr char kLinuxRootDrive[] = "Z:";

// `path` (absolute, Linux) as the Windows program names it.
std::string windows_path(const std::string& path) {
  std::string out = kLinuxRootDrive + path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// `text` as a JSON string's content.
std::string json_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string success_line(std::uint64_t count, const std::string& path) {
  return "{\"success\":[" + std::to_string(count) + ",\"" + json_escaped(path) +
         "\"],\"error\":null}\n";
}

std::string error_line(const std::string& message) {
  return "{\"success\":null,\"error\":\"" + json_escaped(message) + "\"}\n";
}

// One worker thread, so that file ids, and with them the index files, do not
// depend on which worker finished first.
CommandOptions one_thread() {
  CommandOptions options;
  options.env = {{"VELTO_THREADS", "1"}};
  return options;
}

CommandResult run_windows_veltoctl(const std::vector<std::string>& args,
                                   const CommandOptions& options = one_thread()) {
  std::vector<std::string> argv = {kWineRun, kWindowsVeltoctl};
  argv.insert(argv.end(), args.begin(), args.end());
  return tandel::testing::run_command(argv, options);
}

class WindowsVeltoctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kWindowsVeltoctl)) {
      GTEST_SKIP() << kWindowsVeltoctl << " is not built (scripts/build-win)";
    }
  }

  // Builds the HEAD of `worktree` with this build's veltoctl and with
  // veltoctl.exe, each into a cache directory of its own.
  struct Builds {
    CommandResult linux_run, windows_run;
    std::string linux_cache, windows_cache;
  };
  Builds build_both(const std::string& worktree) {
    Builds b;
    b.linux_cache = scratch_.make_dir("linux-cache-" + std::to_string(builds_));
    b.windows_cache = scratch_.make_dir("windows-cache-" + std::to_string(builds_));
    ++builds_;
    b.linux_run =
        tandel::testing::run_veltoctl({"build", "-w", worktree, "-C", b.linux_cache}, one_thread());
    b.windows_run = run_windows_veltoctl(
        {"build", "-w", windows_path(worktree), "-C", windows_path(b.windows_cache)});
    return b;
  }

  std::string at(const std::string& name) const { return scratch_.join(name); }

  TempDir scratch_;
  int builds_ = 0;
};

// 2 MiB of lines, 64 bytes each.
std::string two_mib_of_lines() {
  std::string out;
  constexpr std::size_t kLines = 32768;
  constexpr std::size_t kWidth = 63;
  for (std::size_t i = 0; i < kLines; ++i) {
    for (std::size_t j = 0; j < kWidth; ++j) {
      out.push_back(static_cast<char>('a' + (i * 31 + j * 7) % 26));
    }
    out.push_back('\n');
  }
  return out;
}

// Deletes the loose blob of `path` at HEAD from the object store of `repo`.
void remove_loose_blob(const GitRepo& repo, const std::string& path) {
  const std::string hex = repo.run({"rev-parse", "HEAD:" + path});
  fs::remove(repo.git_dir() + "/objects/" + hex.substr(0, 2) + "/" + hex.substr(2));
}

struct Fixture {
  std::string name;
  // Makes the repository in the given directory; returns the worktree to index.
  std::function<std::string(const std::string& dir)> make;
  // Submodule paths are joined with the system's separator, so the paths
  // in index.bin differ from the Linux build's there.
  bool joins_submodule_paths = false;
};

std::vector<Fixture> fixtures() {
  return {
      {"submodules",
       [](const std::string& dir) {
         for (const char* name : {"one", "two"}) {
           const GitRepo module(dir + "/" + name);
           module.write("lib.c", std::string("int ") + name + "_value(void) { return 7; }\n");
           module.write("docs/notes.md", std::string("Notes about module ") + name + "\n");
           module.commit_all(name);
         }
         const GitRepo super(dir + "/super");
         super.write("app.c", "int main(void) { return one_value() + two_value(); }\n");
         super.commit_all("app");
         for (const std::string name : {"one", "two"}) {
           super.run({"submodule", "add", "-q", dir + "/" + name, "mods/" + name});
         }
         super.commit_all("submodules");
         // Defined and committed, but not checked out: left out.
         super.run({"submodule", "deinit", "-q", "-f", "mods/two"});
         return super.dir();
       },
       true},
      {"symlink",
       [](const std::string& dir) {
         const GitRepo repo(dir + "/repo");
         repo.write("src/main.c", "int main(void) {\n  return helper(41) + 1;\n}\n");
         fs::create_symlink("src/main.c", fs::path(repo.dir()) / "link.c");
         repo.commit_all();
         return repo.dir();
       }},
      {"crlf",
       [](const std::string& dir) {
         const GitRepo repo(dir + "/repo");
         repo.write("crlf.txt", "first line of text\r\nsecond line here\r\n");
         repo.write("lf.txt", "first line of text\nsecond line here\n");
         repo.commit_all();
         return repo.dir();
       }},
      {"not UTF-8",
       [](const std::string& dir) {
         const GitRepo repo(dir + "/repo");
         repo.write("bad\xff.txt", "a path that is not UTF-8\n");
         repo.write("latin1.txt", "caf\xe9 cr\xe8me br\xfbl\xe9\xe9 na\xefve\n");
         repo.write("binary.dat", std::string("\x7f"
                                              "ELF\x02\x01\x01\xff\xfe\0data",
                                              14));
         repo.commit_all();
         return repo.dir();
       }},
      {"2 MiB + 1",
       [](const std::string& dir) {
         const GitRepo repo(dir + "/repo");
         const std::string two_mib = two_mib_of_lines();
         repo.write("big.txt", two_mib);
         repo.write("bigger.txt", two_mib + "x");
         repo.write("small.txt", "a small file beside them\n");
         repo.commit_all();
         return repo.dir();
       }},
      {"a partial clone's missing blob",
       [](const std::string& dir) {
         const GitRepo repo(dir + "/repo");
         repo.write("kept.txt", "this blob stays in the object store\n");
         repo.write("lost.txt", "this blob is deleted from the object store\n");
         repo.commit_all();
         repo.run({"config", "remote.origin.promisor", "true"});
         remove_loose_blob(repo, "lost.txt");
         return repo.dir();
       }},
      // Format 1 with worktreeConfig, the sparse checkout's settings in
      // config.worktree, and the blobs of src/ui/ never fetched.
      {"a blob-less clone with a sparse checkout",
       [](const std::string& dir) {
         const GitRepo source(dir + "/source");
         source.write("top.txt", "a file at the top, fetched with the clone\n");
         source.write("src/net/socket.c", "int socket_open(void) { return 3; }\n");
         source.write("src/ui/window.c", "int window_open(void) { return 4; }\n");
         source.commit_all();
         source.run({"config", "uploadpack.allowFilter", "true"});
         tandel::testing::git_ok(dir, {"clone", "-q", "--filter=blob:none", "--sparse",
                                       "file://" + source.dir(), dir + "/clone"});
         tandel::testing::git_ok(dir + "/clone", {"sparse-checkout", "set", "src/net"});
         return dir + "/clone";
       }},
      {"alternates in git's quoted form",
       [](const std::string& dir) {
         const GitRepo source(dir + "/sourc\xc3\xa9");
         source.write("borrowed.txt", "a blob that only the source holds\n");
         source.commit_all();
         tandel::testing::git_ok(dir, {"clone", "-q", "--shared", source.dir(), dir + "/clone"});
         const GitRepo clone(dir + "/clone");
         clone.write("own.txt", "a blob of the clone's own\n");
         clone.commit_all();
         // Relative, as the Windows program reads it too, with the name's
         // bytes in octal as git quotes them.
         tandel::testing::write_file(clone.git_dir() + "/objects/info/alternates",
                                     "# the source\n\"../../../sourc\\303\\251/.git/objects\"\n");
         return clone.dir();
       }},
  };
}

TEST_F(WindowsVeltoctlTest, FixturesGiveTheLinuxResultAndIndexFiles) {
  for (const Fixture& fixture : fixtures()) {
    SCOPED_TRACE(fixture.name);
    const std::string worktree = fixture.make(scratch_.make_dir("fixture-" + fixture.name));
    const Builds b = build_both(worktree);
    ASSERT_EQ(b.linux_run.exit_status, 0) << b.linux_run.err;
    EXPECT_EQ(b.windows_run.exit_status, 0) << b.windows_run.err;
    EXPECT_EQ(b.windows_run.out.find('\r'), std::string::npos) << b.windows_run.out;
    EXPECT_EQ(b.windows_run.err.find('\r'), std::string::npos) << b.windows_run.err;

    const std::string head = tandel::testing::git_ok(worktree, {"rev-parse", "HEAD"});
    const std::string linux_dir = b.linux_cache + "/" + head;
    const std::string prefix = "{\"success\":[";
    ASSERT_TRUE(b.linux_run.out.starts_with(prefix)) << b.linux_run.out;
    const std::uint64_t count = std::stoull(b.linux_run.out.substr(prefix.size()));
    EXPECT_EQ(b.linux_run.out, success_line(count, linux_dir));
    EXPECT_EQ(b.windows_run.out, success_line(count, windows_path(b.windows_cache) + "\\" + head));

    const std::string windows_dir = b.windows_cache + "/" + head;
    EXPECT_EQ(tandel::testing::read_file(windows_dir + "/postings.bin"),
              tandel::testing::read_file(linux_dir + "/postings.bin"));
    EXPECT_EQ(tandel::testing::read_file(windows_dir + "/metadata.json"),
              tandel::testing::read_file(linux_dir + "/metadata.json"));
    if (!fixture.joins_submodule_paths) {
      EXPECT_EQ(tandel::testing::read_file(windows_dir + "/index.bin"),
                tandel::testing::read_file(linux_dir + "/index.bin"));
      continue;
    }
    auto linux_index = tandel::velto::read_index(linux_dir);
    auto windows_index = tandel::velto::read_index(windows_dir);
    ASSERT_TRUE(linux_index.ok()) << linux_index.error().message();
    ASSERT_TRUE(windows_index.ok()) << windows_index.error().message();
    EXPECT_EQ(windows_index->postings, linux_index->postings);
    std::vector<std::string> paths = windows_index->metadata.paths;
    EXPECT_TRUE(std::any_of(paths.begin(), paths.end(),
                            [](const std::string& p) { return p.starts_with("mods/one\\"); }));
    for (std::string& p : paths) std::replace(p.begin(), p.end(), '\\', '/');
    EXPECT_EQ(paths, linux_index->metadata.paths);
  }
}

// A file git cannot read fails the Windows build as it fails the Linux one,
// with an error that names the cause.
TEST_F(WindowsVeltoctlTest, AFileGitCannotReadFailsTheBuild) {
  struct Case {
    const char* name;
    // Damages further the repository of 12 files f<i>.txt, all in one pack
    // but f7.txt, whose loose blob is gone.
    std::function<void(const GitRepo& repo)> damage;
    std::vector<std::string> causes;
  };
  const Case cases[] = {
      {"one loose blob missing",
       [](const GitRepo&) {},
       {"failed to read \"f7.txt\"", "only a partial clone may lack objects"}},
      {"an alternates folder that is gone",
       [](const GitRepo& repo) {
         tandel::testing::write_file(repo.git_dir() + "/objects/info/alternates",
                                     "../../../gone/objects\n");
       },
       {"line 1 of", "gone", "which does not exist"}},
      {"a damaged .idx",
       [](const GitRepo& repo) {
         const std::string packs = repo.git_dir() + "/objects/pack/";
         for (const auto& name : tandel::testing::list_dir(packs)) {
           if (name.ends_with(".idx")) tandel::testing::flip_last_byte(packs + name);
         }
       },
       {"damaged index of pack", "its checksum does not match its content"}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GitRepo repo(at("broken-" + std::to_string(number++)));
    for (int i = 0; i < 12; ++i) {
      if (i == 7) continue;
      repo.write("f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + " of the set\n");
    }
    repo.commit_all();
    repo.run({"repack", "-a", "-d", "-q"});
    repo.write("f7.txt", "file 7, loose\n");
    repo.commit_all();
    remove_loose_blob(repo, "f7.txt");
    c.damage(repo);
    const Builds b = build_both(repo.dir());
    for (const CommandResult* run : {&b.linux_run, &b.windows_run}) {
      EXPECT_EQ(run->exit_status, 0) << run->err;
      EXPECT_TRUE(run->out.starts_with("{\"success\":null,\"error\":\"")) << run->out;
      for (const std::string& cause : c.causes) {
        EXPECT_NE(run->out.find(json_escaped(cause)), std::string::npos) << run->out;
      }
    }
    EXPECT_TRUE(tandel::testing::list_dir(b.windows_cache).empty());
  }
}

TEST_F(WindowsVeltoctlTest, CommandLineErrorsAndStartUpFailures) {
  const GitRepo repo(at("repo"));
  repo.write("a.txt", "some text to index\n");
  repo.commit_all();
  const std::string worktree = windows_path(repo.dir());
  const std::string cache = windows_path(scratch_.make_dir("cache"));
  const std::string missing_cache = windows_path(at("no-such-cache"));
  struct Case {
    std::vector<std::string> args;
    int exit_status;
    std::string out;           // exact, when `out_contains` is empty
    std::string out_contains;  // else a part of standard output
    std::string err_contains;
  };
  const Case cases[] = {
      {{}, 2, "", "", "Velto index management tool"},
      {{"--help"}, 0, "", "Velto index management tool", ""},
      {{"help", "build"}, 0, "", "--memory-limit", ""},
      // No version option: the parser takes it for a missing subcommand.
      {{"--version"}, 2, "", "", "Run with --help"},
      {{"build", "--filter", "hidden"}, 2, "", "", "hidden-file-filter"},
      {{"build", "--filter", "hidden-file-filter", "--filter", "hidden-file-filter"},
       2,
       "",
       "",
       "--filter"},
      {{"build", "-M", "-5"}, 2, "", "", "--memory-limit"},
      {{"build", "-M", "18446744073709551616"}, 2, "", "", "18446744073709551616"},
      {{"build", "-w", ""}, 2, "", "", "--worktree"},
      {{"build", "extra"}, 2, "", "", "extra"},
      {{"build", "-w", worktree, "-C", cache, "-c", "abc"},
       0,
       error_line("A hash sized 3 hexadecimal characters is invalid"),
       "",
       ""},
      {{"build", "-w", worktree, "-C", cache, "-c", std::string(40, 'g')},
       0,
       error_line("Invalid character encountered"),
       "",
       ""},
      // The system's text comes before the code; wine's texts differ from
      // Windows' ("File not found." for "The system cannot find the file
      // specified."), the codes are the same.
      {{"build", "-w", windows_path(at("no-such-dir"))}, 0, "", ". (os error 2)\"}\n", ""},
      {{"build", "-w", worktree, "-C", missing_cache},
       0,
       "",
       "(os error 3) at path \\\"" + json_escaped(json_escaped(missing_cache)) +
           "\\\\\\\\velto-spill-",
       ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    const CommandResult r = run_windows_veltoctl(c.args);
    // Wine hands on only the low byte of an exit code; these all fit in it.
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    if (c.out_contains.empty()) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_NE(r.out.find(c.out_contains), std::string::npos) << r.out;
    }
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
  }
  // Nothing was created for the missing cache directory.
  EXPECT_FALSE(tandel::testing::exists(at("no-such-cache")));
}

TEST_F(WindowsVeltoctlTest, MemoryLimitLinesNameTheSpillDirectory) {
  const GitRepo repo(at("repo"));
  repo.write("a.txt", "some text to index\n");
  repo.commit_all();
  const std::string cache = windows_path(scratch_.make_dir("cache"));
  const CommandResult r =
      run_windows_veltoctl({"build", "-w", windows_path(repo.dir()), "-C", cache, "-M", "10"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string warning =
      "Warning: memory limit 10MB is below minimum (64MB), using 64MB instead\n";
  const std::string limit =
      "Using memory-bounded indexing with 64MB limit (spill dir: " + cache + "\\velto-spill-";
  EXPECT_TRUE(r.err.starts_with(warning + limit)) << r.err;
  EXPECT_TRUE(r.err.ends_with(")\n")) << r.err;
  // The spill directory is gone after the run.
  for (const auto& name : tandel::testing::list_dir(scratch_.join("cache"))) {
    EXPECT_FALSE(name.starts_with("velto-spill-")) << name;
  }
}

TEST_F(WindowsVeltoctlTest, DefaultCacheDirectoryIsInTheGitDirectoryInExtendedForm) {
  const GitRepo repo(at("repo"));
  repo.write("a.txt", "some text to index\n");
  repo.commit_all();
  CommandOptions options = one_thread();
  options.cwd = repo.dir();
  const CommandResult r = run_windows_veltoctl({"build"}, options);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, success_line(1, "\\\\?\\" + windows_path(repo.dir()) +
                                       "\\.git\\tandel\\velto\\" + repo.head()));
  EXPECT_TRUE(
      tandel::testing::exists(repo.dir() + "/.git/tandel/velto/" + repo.head() + "/index.bin"));
}

TEST_F(WindowsVeltoctlTest, DamagedIndexDirectoryIsReplacedAndACompleteOneKept) {
  const GitRepo repo(at("repo"));
  repo.write("a.txt", "some text to index\n");
  repo.write("b.txt", "more text to index\n");
  repo.commit_all();
  const std::string cache_dir = scratch_.make_dir("cache");
  const std::string index_dir = cache_dir + "/" + repo.head();
  const std::vector<std::string> args = {"build", "-w", windows_path(repo.dir()), "-C",
                                         windows_path(cache_dir)};
  const std::string line = success_line(2, windows_path(cache_dir) + "\\" + repo.head());
  const CommandResult first = run_windows_veltoctl(args);
  ASSERT_EQ(first.out, line) << first.err;
  const std::string postings = tandel::testing::read_file(index_dir + "/postings.bin");
  const std::string metadata = tandel::testing::read_file(index_dir + "/metadata.json");
  const std::string inputs = tandel::testing::read_file(index_dir + "/inputs.json");

  struct Damage {
    std::string name;
    std::function<void()> apply;
  };
  const Damage damages[] = {
      {"metadata.json of another version",
       [&] { tandel::testing::write_file(index_dir + "/metadata.json", "{\"version\":3}"); }},
      {"index.bin missing", [&] { fs::remove(index_dir + "/index.bin"); }},
      {"an index built with another filter",
       [&] {
         tandel::testing::write_file(
             index_dir + "/inputs.json",
             R"({"version":1,"filter":"hidden-file-filter","absent":[],"submodules":[]})");
       }},
      {"a plain file in its place",
       [&] {
         fs::remove_all(index_dir);
         tandel::testing::write_file(index_dir, "not a directory");
       }},
      {"nothing damaged", [] {}},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    damage.apply();
    const CommandResult r = run_windows_veltoctl(args);
    EXPECT_EQ(r.out, line) << "exit status " << r.exit_status << ": " << r.err;
    EXPECT_EQ(tandel::testing::read_file(index_dir + "/postings.bin"), postings);
    EXPECT_EQ(tandel::testing::read_file(index_dir + "/metadata.json"), metadata);
    EXPECT_EQ(tandel::testing::read_file(index_dir + "/inputs.json"), inputs);
    EXPECT_TRUE(tandel::testing::exists(index_dir + "/index.bin"));
    // Only the index directory is left: no staging directory, nothing set aside.
    EXPECT_EQ(tandel::testing::list_dir(cache_dir), std::vector<std::string>{repo.head()});
  }
}

// How a case names a folder to veltoctl.exe.
enum class Form {
  kDrive,          // Z:\tmp\...
  kRooted,         // /tmp/...: the root of the current drive (Z:)
  kDriveRelative,  // Z:name, relative to the current directory of drive Z:
  kExtended,       // \\?\Z:\tmp\...
  kDriveCurrent,   // Z:, the current directory of drive Z: itself
};

// `path` (absolute, Linux) in `form`; `cwd` is the Windows program's current
// directory, which kDriveRelative names the path from and kDriveCurrent
// names (`path` is `cwd` then).
std::string windows_form(const std::string& path, Form form, const std::string& cwd) {
  switch (form) {
    case Form::kDrive:
      return windows_path(path);
    case Form::kRooted:
      return path;
    case Form::kDriveRelative: {
      std::string relative = path.substr(cwd.size() + 1);
      std::replace(relative.begin(), relative.end(), '/', '\\');
      return kLinuxRootDrive + relative;
    }
    case Form::kExtended:
      return "\\\\?\\" + windows_path(path);
    case Form::kDriveCurrent:
      EXPECT_EQ(path, cwd);
      return kLinuxRootDrive;
  }
  return path;
}

// The directories below `dir` ('/'-separated, relative).
std::vector<std::string> directories_below(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& entry : tandel::testing::list_tree(dir)) {
    if (tandel::testing::is_directory(dir + "/" + entry)) out.push_back(entry);
  }
  return out;
}

// Users' folder names crossed with the roles a folder plays in a build and
// the forms a Windows user writes a path in. Each case is one superproject
// whose folder, submodule path and cache folder (given with -C, or the
// default one in its .git) all carry the name shape, so that one run covers
// the worktree, the superproject's folder, the submodule path and the cache
// at once. Every shape runs with -C and (but the long one) with the default
// cache, and the forms rotate over the shapes so that each form meets the
// non-ASCII and the long shapes; every shape in every form would cost
// twenty-five wine starts for no path step that these twelve do not take.
// A cache folder named from a drive's current directory ("Z:name", "Z:")
// is reported as the full path of the folder it names.
TEST_F(WindowsVeltoctlTest, UsersFolderNamesInEveryRoleAndForm) {
  std::string long_name;
  for (char c = 'a'; c < 'g'; ++c) long_name += (c == 'a' ? "" : "/") + std::string(50, c);
  struct Shape {
    std::string name;
    std::string folder;  // '/' separates folders
    // The git library refuses a repository whose git directory lies beyond
    // 260 characters on Windows (core.longpaths does not lift that for the
    // git directory itself): the long shape names the cache folder only.
    bool in_repository = true;
  };
  const Shape shapes[] = {
      {"ASCII", "plain"},
      {"a space", "with space"},
      {"e acute", "caf\xC3\xA9"},
      {"CJK and an emoji", "\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80"},
      {"300 characters", long_name, false},
  };
  struct Case {
    std::size_t shape;
    bool default_cache;
    Form worktree_form;
    Form cache_form;
  };
  // clang-format off
  const Case cases[] = {
      {0, false, Form::kDrive, Form::kDriveRelative},
      {1, false, Form::kRooted, Form::kExtended},
      {2, false, Form::kDriveRelative, Form::kRooted},
      {3, false, Form::kExtended, Form::kDrive},
      {4, false, Form::kDrive, Form::kExtended},
      {4, false, Form::kRooted, Form::kDriveRelative},
      {0, true, Form::kExtended, Form::kDrive},
      {1, true, Form::kDrive, Form::kDrive},
      {2, true, Form::kRooted, Form::kDrive},
      {3, true, Form::kDriveRelative, Form::kDrive},
      {1, false, Form::kDrive, Form::kDriveCurrent},
      {3, false, Form::kRooted, Form::kDriveCurrent},
  };
  // clang-format on
  // One module repository, added to each superproject as a submodule.
  const GitRepo module(at("module"));
  module.write("lib.c", "int module_value(void) { return 7; }\n");
  module.write("docs/notes.md", "Notes about the module and its value\n");
  module.commit_all("module");

  int n = 0;
  for (const Case& c : cases) {
    const Shape& shape = shapes[c.shape];
    SCOPED_TRACE(shape.name + (c.default_cache ? ", default cache" : ", -C"));
    const std::string root = scratch_.make_dir("case-" + std::to_string(n++));
    const std::string folder = shape.in_repository ? shape.folder : "short";
    const GitRepo super(root + "/" + folder + "/super");
    super.write("app.c", "int main(void) { return module_value(); }\n");
    super.write("docs/readme.md", "How the app uses its module\n");
    super.commit_all("app");
    super.run({"submodule", "add", "-q", module.dir(), "mods/" + folder});
    super.commit_all("submodule");
    const std::string head = super.head();

    // The Linux build gives the count and postings.bin to match.
    const std::string linux_cache = scratch_.make_dir("linux-" + std::to_string(n));
    const CommandResult linux_run = tandel::testing::run_veltoctl(
        {"build", "-w", super.dir(), "-C", linux_cache}, one_thread());
    const std::string prefix = "{\"success\":[";
    ASSERT_TRUE(linux_run.out.starts_with(prefix)) << linux_run.out << linux_run.err;
    const std::uint64_t count = std::stoull(linux_run.out.substr(prefix.size()));
    EXPECT_EQ(count, 6u);  // four files of the superproject and two of the module

    const std::string cache =
        c.default_cache ? super.dir() + "/.git/tandel/velto" : root + "/" + shape.folder + "/cache";
    if (!c.default_cache) tandel::testing::write_file(cache + "/.keep", "");
    const std::vector<std::string> before = directories_below(root);
    const std::string cwd = c.cache_form == Form::kDriveCurrent ? cache : root;
    std::vector<std::string> args = {"build", "-w",
                                     windows_form(super.dir(), c.worktree_form, cwd)};
    const std::string cache_arg = windows_form(cache, c.cache_form, cwd);
    if (!c.default_cache) args.insert(args.end(), {"-C", cache_arg});
    CommandOptions options = one_thread();
    options.cwd = cwd;
    const CommandResult r = run_windows_veltoctl(args, options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The cache path as given (the full path of one named from a drive's
    // current directory, or the canonical default one), then the commit.
    const bool from_drive_current =
        c.cache_form == Form::kDriveRelative || c.cache_form == Form::kDriveCurrent;
    const std::string index_dir = c.default_cache ? "\\\\?\\" + windows_path(cache) + "\\" + head
                                  : from_drive_current ? windows_path(cache) + "\\" + head
                                                       : cache_arg + "\\" + head;
    EXPECT_EQ(r.out, success_line(count, index_dir)) << r.err;

    // The index directory is the one new folder (with the default cache's
    // two levels); no spill or staging directory is left.
    std::vector<std::string> expected = before;
    const std::string cache_below = cache.substr(root.size() + 1);
    if (c.default_cache) {
      expected.push_back(folder + "/super/.git/tandel");
      expected.push_back(cache_below);
    }
    expected.push_back(cache_below + "/" + head);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(directories_below(root), expected);
    EXPECT_EQ(tandel::testing::read_file(cache + "/" + head + "/postings.bin"),
              tandel::testing::read_file(linux_cache + "/" + head + "/postings.bin"));
  }
}

// Both programs carry the manifest that makes Windows take paths of any
// length and treat them as programs of its current versions.
TEST_F(WindowsVeltoctlTest, ProgramsCarryTheirApplicationManifest) {
  for (const char* program : {kWindowsVeltoctl, kWindowsSandbox}) {
    SCOPED_TRACE(program);
    if (!tandel::testing::exists(program)) continue;
    const std::string bytes = tandel::testing::read_file(program);
    EXPECT_NE(bytes.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                         "WindowsSettings\">true</longPathAware>"),
              std::string::npos);
    // Windows 10 and 11.
    EXPECT_NE(bytes.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"),
              std::string::npos);
    EXPECT_NE(bytes.find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos);
  }
}

}  // namespace
