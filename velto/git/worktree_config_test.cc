#include "velto/git/worktree_config.h"

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "testing/support.h"
#include "velto/git/missing_object_check.h"
#include "velto/git/repository.h"

namespace tandel::velto::git {
namespace {

namespace fs = std::filesystem;
using tandel::testing::GitRepo;
using ::testing::HasSubstr;

class WorktreeConfigTest : public tandel::testing::TempDirTest {};

// The extensions that change nothing in how objects and refs are found open
// in a format-1 repository; any other stays refused by name.
TEST_F(WorktreeConfigTest, ReadableExtensionsOpenAndOthersAreRefusedByName) {
  struct Case {
    const char* extension;
    const char* value;
    bool opens;
  };
  const Case cases[] = {
      {"noop", "true", true},           {"worktreeConfig", "true", true},
      {"partialClone", "origin", true}, {"preciousObjects", "true", true},
      {"frobnicate", "x", false},       {"objectFormat", "sha256", false},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    const GitRepo repo(temp_.join("repo-" + std::to_string(number++)));
    repo.commit_all("empty");
    repo.run({"config", "core.repositoryformatversion", "1"});
    repo.run({"config", std::string("extensions.") + c.extension, c.value});
    auto opened = Repository::open(repo.dir());
    if (c.opens) {
      EXPECT_TRUE(opened.ok()) << opened.error().message();
    } else {
      ASSERT_FALSE(opened.ok());
      std::string lower = c.extension;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(opened.error().message(), "unsupported extension name extensions." + lower);
    }
  }
}

// What config.worktree holds decides how the repository is read, once the
// repository's own configuration turns the file on, as git reads it.
TEST_F(WorktreeConfigTest, TheFileDecidesBarenessWorktreeAndPromisorOnceTurnedOn) {
  // A bare repository whose core.bare lives in config.worktree only, as
  // git leaves it after a sparse checkout in a linked worktree.
  const GitRepo source(temp_.join("source"));
  source.write("a.txt", "a\n");
  source.commit_all();
  const std::string bare = temp_.join("bare.git");
  tandel::testing::git_ok(temp_.path(), {"clone", "-q", "--bare", source.dir(), bare});
  tandel::testing::git_ok(bare, {"config", "--unset", "core.bare"});
  tandel::testing::git_ok(bare, {"config", "extensions.worktreeConfig", "true"});
  tandel::testing::write_file(bare + "/config.worktree",
                              "[core]\n\tbare = true\n[remote \"origin\"]\n\tpromisor = true\n");
  {
    auto opened = Repository::open(bare);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_TRUE(git_repository_is_bare(opened->raw()));
    EXPECT_EQ(git_repository_workdir(opened->raw()), nullptr);
    EXPECT_TRUE(is_partial_clone(opened->raw()));
    auto again = opened->reopen();
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_TRUE(git_repository_is_bare(again->raw()));
  }
  // Turned off, the file is not read.
  tandel::testing::git_ok(bare, {"config", "extensions.worktreeConfig", "false"});
  {
    auto opened = Repository::open(bare);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_FALSE(is_partial_clone(opened->raw()));
    auto settings = read_worktree_settings(opened->raw());
    ASSERT_TRUE(settings.ok());
    EXPECT_FALSE(settings->has_value());
  }

  // core.worktree, relative to the git directory, names the worktree.
  const GitRepo moved(temp_.join("moved"));
  moved.commit_all("empty");
  const std::string elsewhere = temp_.make_dir("elsewhere");
  moved.run({"config", "extensions.worktreeConfig", "true"});
  moved.run({"config", "--worktree", "core.worktree", "../../elsewhere"});
  auto opened = Repository::open(moved.dir());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  ASSERT_NE(git_repository_workdir(opened->raw()), nullptr);
  EXPECT_EQ(fs::canonical(git_repository_workdir(opened->raw())), fs::canonical(elsewhere));
}

// A file that cannot be read rightly fails the open, naming it.
TEST_F(WorktreeConfigTest, AFileThatCannotBeReadRightlyFailsNamingIt) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> make;
    std::vector<std::string> names;  // what the error names besides the file
  };
  std::vector<Case> cases = {
      {"a folder", [](const std::string& file) { fs::create_directory(file); }, {"cannot read"}},
      {"unparsable",
       [](const std::string& file) { tandel::testing::write_file(file, "[core\n"); },
       {"failed to parse config file"}},
      {"an include",
       [](const std::string& file) {
         tandel::testing::write_file(file, "[include]\n\tpath = other\n");
       },
       {"includes other files (include.path)"}},
      {"a conditional include",
       [](const std::string& file) {
         tandel::testing::write_file(file, "[includeIf \"gitdir:/x/\"]\n\tpath = other\n");
       },
       {"includes other files"}},
      {"core.bare that is no boolean",
       [](const std::string& file) {
         tandel::testing::write_file(file, "[core]\n\tbare = maybe\n");
       },
       {"core.bare in"}},
      {"core.worktree naming nothing",
       [](const std::string& file) {
         tandel::testing::write_file(file, "[core]\n\tworktree = /nowhere/at/all\n");
       },
       {"core.worktree in", "\"/nowhere/at/all\""}},
#ifndef _WIN32
      // Read without waiting: a FIFO would hold the open for ever.
      {"a FIFO",
       [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       {"cannot read"}},
#endif
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GitRepo repo(temp_.join("repo-" + std::to_string(number++)));
    repo.commit_all("empty");
    repo.run({"config", "extensions.worktreeConfig", "true"});
    const std::string file = repo.git_dir() + "/config.worktree";
    c.make(file);
    auto opened = Repository::open(repo.dir());
    ASSERT_FALSE(opened.ok());
    EXPECT_THAT(opened.error().message(), HasSubstr("config.worktree"));
    for (const std::string& name : c.names) EXPECT_THAT(opened.error().message(), HasSubstr(name));
  }
}

}  // namespace
}  // namespace tandel::velto::git
