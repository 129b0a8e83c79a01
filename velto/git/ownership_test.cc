/*
 * Tests `safe.directory` handling in two ways. First, the pure rule in `safe_directory_allows` is
 * checked with an identity canonicaliser. Then, outside Windows, a repository is given to another
 * user and must be refused by both `Repository::open` and `Repository::discover` until the global
 * configuration names it or holds "*". That second test needs root. It points `GIT_CONFIG_GLOBAL`
 * at a file of its own and sets `GIT_CONFIG_NOSYSTEM`, then puts both back at its end.
 */
#include "velto/git/ownership.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "testing/support.h"
#include "velto/git/repository.h"

namespace tandel::velto::git {
namespace {

// Gives each value back unchanged, so the cases compare paths exactly as written, with no file
// system involved.
std::string as_given(const std::string& path) { return path; }

TEST(SafeDirectory, ValuesInOrderAsGitReadsThem) {
  const std::string repo = "/srv/repo";
  struct Case {
    std::vector<std::string> values;
    bool allowed;
  };
  // Only the last reset counts: an empty value forgets what came before. So {"*", ""} ends refused
  // and {"", "*"} ends allowed. A parent folder such as "/srv" never allows a repository inside
  // it.
  for (const Case& c : std::vector<Case>{
           {{}, false},
           {{"/srv/repo"}, true},
           {{"/srv/other"}, false},
           {{"/srv"}, false},
           {{"*"}, true},
           {{"*", ""}, false},
           {{"", "*"}, true},
           {{"/srv/repo", ""}, false},
           {{"/srv/repo", "", "/srv/other"}, false},
           {{"*", "/srv/other"}, true},
       }) {
    std::string shown;
    for (const std::string& v : c.values) shown += "[" + v + "]";
    EXPECT_EQ(safe_directory_allows(c.values, repo, as_given), c.allowed) << shown;
  }
}

#ifndef _WIN32
// A repository of another user is refused with git's words, and opens once
// the user's global configuration names it, or "*".
TEST(RepositoryOwner, AnotherUsersRepositoryNeedsSafeDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a repository away";
  tandel::testing::TempDir temp;
  const tandel::testing::GitRepo repo(temp.join("theirs"));
  repo.write("a.txt", "a\n");
  repo.commit_all();
  // Gives the whole tree to another user id, so the owner check fails even though the test runs as
  // root.
  ASSERT_EQ(tandel::testing::run_command({"chown", "-R", "65534", repo.dir()}).exit_status, 0);
  const std::string config = temp.join("gitconfig");
  // The prior value is kept as a copy, since `setenv` below may invalidate the pointer that
  // `getenv` returned.
  const char* saved = std::getenv("GIT_CONFIG_GLOBAL");
  const std::string kept = saved != nullptr ? saved : "";
  ::setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  struct Case {
    const char* config;
    bool opens;
  };
  for (const Case& c :
       {Case{"", false}, Case{"[safe]\n\tdirectory = /elsewhere\n", false},
        Case{"[safe]\n\tdirectory = THE-REPO\n", true}, Case{"[safe]\n\tdirectory = *\n", true},
        Case{"[safe]\n\tdirectory = *\n\tdirectory =\n", false}}) {
    std::string text = c.config;
    // "THE-REPO" marks where the repository's own path goes; 8 is the length of that marker.
    if (const auto at = text.find("THE-REPO"); at != std::string::npos) {
      text.replace(at, 8, repo.dir());
    }
    SCOPED_TRACE(text);
    tandel::testing::write_file(config, text);
    // Opening by path and discovering by search must both run the ownership check.
    for (const bool search : {false, true}) {
      const auto opened = search ? Repository::discover(repo.dir()) : Repository::open(repo.dir());
      EXPECT_EQ(opened.ok(), c.opens);
      if (!opened.ok()) {
        // `rfind` at position 0 returning 0 means the message starts with git's words; any text
        // may follow.
        EXPECT_EQ(opened.error().message().rfind(
                      "detected dubious ownership in repository at '" + repo.dir() + "'", 0),
                  0u)
            << opened.error().message();
      }
    }
  }
  if (saved != nullptr) {
    ::setenv("GIT_CONFIG_GLOBAL", kept.c_str(), 1);
  } else {
    ::unsetenv("GIT_CONFIG_GLOBAL");
  }
  ::unsetenv("GIT_CONFIG_NOSYSTEM");
}
#endif

}  // namespace
}  // namespace tandel::velto::git
