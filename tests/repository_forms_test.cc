// veltoctl on repositories in the forms git makes and reads today, beyond
// what libgit2 1.5 reads by itself: repository format 1 with the extensions
// git knows, partial clones (blob-less with a sparse checkout, treeless, one
// made by an older git) and the per-worktree configuration, config.worktree.
// Each case makes its repository with git and states what a build of it
// gives: the entries counted and the files indexed, or what the error names.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/support.h"
#include "tests/veltoctl.h"

namespace {

namespace fs = std::filesystem;
using tandel::testing::git_ok;
using tandel::testing::GitRepo;
using tandel::testing::indexed_files;
using tandel::testing::list_dir;
using tandel::testing::parse_result;
using tandel::testing::read_file;
using tandel::testing::ResultLine;
using tandel::testing::TempDir;
using tandel::testing::write_file;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Names = std::vector<std::string>;

// The files of the repositories here, sorted: two at the top, one in src/
// and one in each of src/net/, src/ui/ and docs/.
const Names kFiles = {"docs/guide.md", "src/main.c", "src/net/sock.c",
                      "src/ui/view.c", "top1.txt",   "top2.txt"};

// Writes `files` into `worktree`, with text of their own and of `version`,
// and commits them; returns the commit.
std::string commit_files(const std::string& worktree, const Names& files = kFiles,
                         std::string_view version = "first") {
  for (const std::string& file : files) {
    write_file(worktree + "/" + file,
               "the " + std::string(version) + " version of " + file + " in the fixture\n");
  }
  git_ok(worktree, {"add", "-A"});
  git_ok(worktree, {"commit", "-q", "-m", std::string(version)});
  return git_ok(worktree, {"rev-parse", "HEAD"});
}

// dir/source: kFiles in one commit, served to partial clones.
std::string make_source(const std::string& dir) {
  const GitRepo source(dir + "/source");
  commit_files(source.dir());
  source.run({"config", "uploadpack.allowFilter", "true"});
  return source.dir();
}

// dir/clone (or `name`): a clone of dir/source with `options`.
std::string clone_source(const std::string& dir, const Names& options,
                         const std::string& name = "clone") {
  Names args = {"clone", "-q"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"file://" + dir + "/source", dir + "/" + name});
  git_ok(dir, args);
  return dir + "/" + name;
}

// What git gives for `revision` in dir/source, where every object is there
// (asked in a partial clone, git would fetch what it lacks).
std::string source_id(const std::string& dir, const std::string& revision) {
  return git_ok(dir + "/source", {"rev-parse", revision});
}

// Deletes the loose object that `revision` names in `repo`; returns its id.
std::string remove_loose_object(const GitRepo& repo, const std::string& revision) {
  const std::string id = repo.run({"rev-parse", revision});
  EXPECT_TRUE(fs::remove(repo.git_dir() + "/objects/" + id.substr(0, 2) + "/" + id.substr(2)))
      << revision;
  return id;
}

struct Case {
  std::string name;
  // Makes the repository in `dir` and returns the worktree to build.
  std::function<std::string(const std::string& dir)> make;
  // More build options, from the repository in `dir`; null: none.
  std::function<Names(const std::string& dir)> options = nullptr;
  // When it builds: the entries counted and the files indexed.
  std::uint64_t count = 0;
  Names indexed = {};
  // Else what the error holds, from the repository in `dir`.
  std::function<Names(const std::string& dir)> error = nullptr;
};

// An error of fixed text.
std::function<Names(const std::string&)> error_of(const std::string& text) {
  return [text](const std::string&) { return Names{text}; };
}

class RepositoryFormsTest : public ::testing::Test {
 protected:
  std::string new_cache() { return temp_.make_dir("cache-" + std::to_string(caches_++)); }

  ResultLine build(const std::string& worktree, const std::string& cache,
                   const Names& options = {}) {
    Names args = {"build", "--worktree", worktree, "--cache-path", cache};
    args.insert(args.end(), options.begin(), options.end());
    // A build that waits on a FIFO ends the test here, not at the harness's timeout.
    tandel::testing::CommandOptions bounded;
    bounded.timeout = std::chrono::seconds(60);
    const auto run = tandel::testing::run_veltoctl(args, bounded);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return parse_result(run.out);
  }

  // Makes each case's repository in a folder of its own and builds it.
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string dir = temp_.make_dir("case-" + std::to_string(cases_++));
      const std::string worktree = c.make(dir);
      const std::string cache = new_cache();
      const ResultLine line = build(worktree, cache, c.options ? c.options(dir) : Names{});
      if (c.error) {
        EXPECT_FALSE(line.success)
            << "indexed "
            << ::testing::PrintToString(line.success ? indexed_files(line.path) : Names{});
        for (const std::string& part : c.error(dir)) EXPECT_THAT(line.error, HasSubstr(part));
        EXPECT_THAT(line.error, Not(EndsWith(": ")));  // a cause follows
        EXPECT_THAT(list_dir(cache), IsEmpty());
        continue;
      }
      EXPECT_TRUE(line.success) << line.error;
      if (!line.success) continue;
      EXPECT_EQ(line.count, c.count);
      EXPECT_EQ(indexed_files(line.path), c.indexed);
    }
  }

  TempDir temp_;
  int cases_ = 0;
  int caches_ = 0;
};

// Format 1 opens with each extension git 2.39 knows and libgit2 1.5 does not,
// from the main worktree and from a linked one; any other extension is
// refused, naming it as libgit2 does, in lower case.
TEST_F(RepositoryFormsTest, FormatOneOpensWithTheExtensionsGitKnowsAndNoOthers) {
  struct Extension {
    std::string key;  // as it is written in the configuration
    std::string value;
    const char* refused;  // the name in the error; null: it builds
  };
  const Extension extensions[] = {
      {"noop", "true", nullptr},
      {"worktreeConfig", "true", nullptr},
      {"partialClone", "origin", nullptr},
      {"preciousObjects", "true", nullptr},
      {"frobNicate", "true", "extensions.frobnicate"},
      {"objectFormat", "sha256", "extensions.objectformat"},
  };
  std::vector<Case> cases;
  for (const Extension& extension : extensions) {
    for (const bool linked : {false, true}) {
      Case c;
      c.name = "extensions." + extension.key + (linked ? ", a linked worktree" : ", the main one");
      // The extension is set last: git commits nothing and adds no worktree
      // in a repository whose extension it does not know.
      c.make = [extension, linked](const std::string& dir) {
        const std::string repo = dir + "/repo";
        const bool sha256 = extension.key == "objectFormat";
        git_ok(dir, {"init", "-q", "-b", "main",
                     sha256 ? "--object-format=sha256" : "--object-format=sha1", repo});
        commit_files(repo);
        git_ok(repo, {"worktree", "add", "-q", dir + "/linked"});
        if (!sha256) {
          git_ok(repo, {"config", "core.repositoryformatversion", "1"});
          git_ok(repo, {"config", "extensions." + extension.key, extension.value});
        }
        return linked ? dir + "/linked" : repo;
      };
      if (extension.refused != nullptr) {
        c.error = error_of(std::string("unsupported extension name ") + extension.refused);
      } else {
        c.count = kFiles.size();
        c.indexed = kFiles;
      }
      cases.push_back(std::move(c));
    }
  }
  check(cases);
}

// A treeless clone (dir/clone) of dir/source, whose main holds kFiles at a
// first version (main~1) and a second that changes top1.txt, src/main.c and
// src/net/sock.c. Only main is cloned: the clone holds main~1's commit, not
// its trees. The branch `release` has a commit of its own on the first
// version that changes src/net/sock.c.
std::string treeless_clone(const std::string& dir) {
  const std::string source = make_source(dir);
  git_ok(source, {"branch", "release"});
  commit_files(source, {"top1.txt", "src/main.c", "src/net/sock.c"}, "second");
  git_ok(source, {"checkout", "-q", "release"});
  commit_files(source, {"src/net/sock.c"}, "release");
  git_ok(source, {"checkout", "-q", "main"});
  return clone_source(dir, {"--filter=tree:0", "--single-branch"});
}

// treeless_clone, then `release` fetched with the root tree and the trees
// and files directly in it, not src/net. (git 2.39's fetch brings the
// trees of main~1, release's parent, along: a root tree that the clone
// lacks is shown by treeless_clone alone.)
std::string treeless_clone_with_release(const std::string& dir) {
  const std::string clone = treeless_clone(dir);
  git_ok(clone,
         {"fetch", "-q", "--filter=tree:2", "origin", "release:refs/remotes/origin/release"});
  return clone;
}

// A partial clone builds from what it holds: every entry of the commit is
// counted, the files whose blobs it has are indexed, and the others skipped.
// A tree it lacks fails the build, naming the tree, its path and the commit;
// outside a partial clone, a lacking tree is named as any lacking object.
TEST_F(RepositoryFormsTest, PartialClonesBuildWhatTheyHoldAndNameATreeTheyLack) {
  check({
      {.name = "a blob-less clone with a sparse checkout of src/net",
       .make =
           [](const std::string& dir) {
             make_source(dir);
             const std::string clone = clone_source(dir, {"--filter=blob:none", "--sparse"});
             git_ok(clone, {"sparse-checkout", "set", "src/net"});
             EXPECT_EQ(git_ok(clone, {"config", "extensions.worktreeConfig"}), "true");
             EXPECT_THAT(read_file(clone + "/.git/config.worktree"), HasSubstr("sparseCheckout"));
             return clone;
           },
       .count = kFiles.size(),
       .indexed = {"src/main.c", "src/net/sock.c", "top1.txt", "top2.txt"}},
      {.name = "an older git's partial clone: extensions.partialClone, no promisor remote",
       .make =
           [](const std::string& dir) {
             make_source(dir);
             const std::string clone = clone_source(dir, {"--filter=blob:none", "--no-checkout"});
             git_ok(clone, {"checkout", "-q", "HEAD", "--", "top1.txt", "top2.txt"});
             git_ok(clone, {"config", "--unset", "remote.origin.promisor"});
             git_ok(clone, {"config", "extensions.partialClone", "origin"});
             EXPECT_EQ(git_ok(clone, {"config", "core.repositoryformatversion"}), "1");
             return clone;
           },
       .count = kFiles.size(),
       .indexed = {"top1.txt", "top2.txt"}},
      {.name = "a treeless clone, HEAD",
       .make = treeless_clone,
       .count = kFiles.size(),
       .indexed = kFiles},
      {.name = "a treeless clone, an older commit whose root tree it lacks",
       .make = treeless_clone,
       .options =
           [](const std::string& dir) {
             return Names{"--commit", source_id(dir, "main~1")};
           },
       .error =
           [](const std::string& dir) {
             return Names{"the root tree (" + source_id(dir, "main~1^{tree}") + ") of commit " +
                          source_id(dir, "main~1") +
                          " is absent: this partial clone has not fetched it"};
           }},
      {.name = "a treeless clone, a commit fetched with two levels of trees",
       .make = treeless_clone_with_release,
       .options =
           [](const std::string& dir) {
             return Names{"--commit", source_id(dir, "release")};
           },
       .error =
           [](const std::string& dir) {
             return Names{"the tree \"src/net\" (" + source_id(dir, "release:src/net") +
                          ") of commit " + source_id(dir, "release") +
                          " is absent: this partial clone has not fetched it"};
           }},
      {.name = "an ordinary repository that lacks a tree",
       .make =
           [](const std::string& dir) {
             const GitRepo repo(dir + "/repo");
             commit_files(repo.dir());
             remove_loose_object(repo, "HEAD:src/net");
             return repo.dir();
           },
       .error =
           [](const std::string& dir) {
             const std::string tree = git_ok(dir + "/repo", {"rev-parse", "HEAD:src/net"});
             return Names{"An object with id " + tree + " could not be found"};
           }},
  });
}

// A bare clone, dir/holder/bare.git, whose core.bare git has moved into its
// config.worktree: a linked worktree, dir/holder/linked, runs a sparse
// checkout. Beside them lies a .gitmodules that cannot be parsed, which a
// build reads only when it takes the bare repository's folder for a worktree.
void bare_clone_with_sparse_linked_worktree(const std::string& dir) {
  make_source(dir);
  const std::string bare = clone_source(dir, {"--bare"}, "holder/bare.git");
  git_ok(bare, {"worktree", "add", "-q", dir + "/holder/linked", "main"});
  git_ok(dir + "/holder/linked", {"sparse-checkout", "set", "src"});
  EXPECT_THAT(read_file(bare + "/config.worktree"), HasSubstr("bare = true"));
  EXPECT_THAT(read_file(bare + "/config"), Not(HasSubstr("bare = ")));
  write_file(dir + "/holder/.gitmodules", "[submodule \"broken\n\tpath = broken\n");
}

// dir/super: app.c, and kFiles' repository as the submodule mods/one, whose
// checkout runs a sparse checkout; its git folder then keeps core.worktree
// in its config.worktree.
std::string superproject_with_sparse_submodule(const std::string& dir) {
  const GitRepo module(dir + "/module");
  commit_files(module.dir());
  const GitRepo super(dir + "/super");
  super.write("app.c", "int main(void) { return module_value(); }\n");
  super.run({"submodule", "add", "-q", module.dir(), "mods/one"});
  super.commit_all("submodule");
  git_ok(super.dir() + "/mods/one", {"sparse-checkout", "set", "src"});
  const std::string module_git_dir = super.git_dir() + "/modules/mods/one";
  EXPECT_THAT(read_file(module_git_dir + "/config.worktree"), HasSubstr("worktree = "));
  EXPECT_THAT(read_file(module_git_dir + "/config"), Not(HasSubstr("worktree = ")));
  return super.dir();
}

// dir/repo, of kFiles, whose sparse checkout has turned worktreeConfig on,
// with a linked worktree dir/linked.
std::string repository_with_worktree_config(const std::string& dir) {
  const GitRepo repo(dir + "/repo");
  commit_files(repo.dir());
  repo.run({"sparse-checkout", "set", "src"});
  repo.run({"worktree", "add", "-q", dir + "/linked"});
  return repo.dir();
}
std::string main_config_worktree(const std::string& dir) {
  return dir + "/repo/.git/config.worktree";
}
std::string linked_config_worktree(const std::string& dir) {
  return dir + "/repo/.git/worktrees/linked/config.worktree";
}

// What git keeps per worktree in config.worktree counts as git counts it:
// core.bare and core.worktree where git has moved them there, a promisor
// remote that makes the repository a partial clone. A
// config.worktree that cannot be read or parsed fails the build, naming it.
TEST_F(RepositoryFormsTest, ConfigWorktreeCountsAsGitCountsIt) {
  const auto unreadable = [](std::function<std::string(const std::string&)> file) {
    return [file](const std::string& dir) { return Names{"cannot read \"" + file(dir) + "\": "}; };
  };
  // The worktree of dir/repo with its config.worktree replaced by a directory.
  const auto directory_at = [](std::function<std::string(const std::string&)> file,
                               std::string worktree) {
    return [file, worktree](const std::string& dir) {
      repository_with_worktree_config(dir);
      fs::remove(file(dir));
      fs::create_directory(file(dir));
      return dir + "/" + worktree;
    };
  };
  check({
      {.name = "a bare clone whose core.bare lives in config.worktree",
       .make =
           [](const std::string& dir) {
             bare_clone_with_sparse_linked_worktree(dir);
             return dir + "/holder/bare.git";
           },
       .count = kFiles.size(),
       .indexed = kFiles},
      {.name = "the linked worktree of that bare clone",
       .make =
           [](const std::string& dir) {
             bare_clone_with_sparse_linked_worktree(dir);
             return dir + "/holder/linked";
           },
       .count = kFiles.size(),
       .indexed = kFiles},
      {.name = "a superproject whose submodule's core.worktree lives in config.worktree",
       .make = superproject_with_sparse_submodule,
       .count = 2 + 1 + kFiles.size(),  // app.c, .gitmodules, the gitlink, the submodule's
       .indexed = {".gitmodules", "app.c", "mods/one/docs/guide.md", "mods/one/src/main.c",
                   "mods/one/src/net/sock.c", "mods/one/src/ui/view.c", "mods/one/top1.txt",
                   "mods/one/top2.txt"}},
      {.name = "that submodule on its own",
       .make =
           [](const std::string& dir) {
             return superproject_with_sparse_submodule(dir) + "/mods/one";
           },
       .count = kFiles.size(),
       .indexed = kFiles},
      {.name = "a promisor remote set in config.worktree alone",
       .make =
           [](const std::string& dir) {
             const GitRepo repo(dir + "/repo");
             commit_files(repo.dir());
             repo.run({"config", "extensions.worktreeConfig", "true"});
             repo.run({"config", "--worktree", "remote.origin.promisor", "true"});
             remove_loose_object(repo, "HEAD:src/ui/view.c");
             return repo.dir();
           },
       .count = kFiles.size(),
       .indexed = {"docs/guide.md", "src/main.c", "src/net/sock.c", "top1.txt", "top2.txt"}},
      {.name = "a config.worktree that is a directory",
       .make = directory_at(main_config_worktree, "repo"),
       .error = unreadable(main_config_worktree)},
      {.name = "a linked worktree's config.worktree that is a directory",
       .make = directory_at(linked_config_worktree, "linked"),
       .error = unreadable(linked_config_worktree)},
      {.name = "a config.worktree that is a FIFO",
       .make =
           [](const std::string& dir) {
             repository_with_worktree_config(dir);
             fs::remove(main_config_worktree(dir));
             EXPECT_EQ(::mkfifo(main_config_worktree(dir).c_str(), 0600), 0);
             return dir + "/repo";
           },
       .error = unreadable(main_config_worktree)},
      {.name = "a config.worktree that git cannot parse",
       .make =
           [](const std::string& dir) {
             repository_with_worktree_config(dir);
             write_file(main_config_worktree(dir), "[core\n\tsparseCheckout = true\n");
             return dir + "/repo";
           },
       .error =
           [](const std::string& dir) {
             return Names{"failed to parse config file", main_config_worktree(dir)};
           }},
  });
}

// A blob-less clone without a checkout lacks the blob of .gitmodules: it
// builds as if the commit defined no submodules, and records that the blob
// was absent, so that once git has fetched it the next build into the same
// cache gives what a build into an empty cache gives, not the index kept.
TEST_F(RepositoryFormsTest, AnAbsentGitmodulesCountsAsNoSubmodulesUntilFetched) {
  struct Shape {
    const char* name;
    Names clone_options;
    std::string clone;  // the folder built
    // Has git fetch .gitmodules, in its ordinary course.
    std::function<void(const std::string& clone)> fetch;
    Names indexed_after;
  };
  const Shape shapes[] = {
      {"--no-checkout",
       {"--filter=blob:none", "--no-checkout"},
       "clone",
       [](const std::string& clone) {
         git_ok(clone, {"checkout", "-q"});
       },
       {".gitmodules", "app.c", "lib.c"}},
      {"--bare",
       {"--filter=blob:none", "--bare"},
       "clone.git",
       [](const std::string& clone) {
         git_ok(clone, {"cat-file", "blob", "HEAD:.gitmodules"});
       },
       {".gitmodules"}},
  };
  int number = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string dir = temp_.make_dir("shape-" + std::to_string(number++));
    const GitRepo module(dir + "/module");
    commit_files(module.dir());
    const GitRepo super(dir + "/source");
    super.write("app.c", "int main(void) { return module_value(); }\n");
    super.write("lib.c", "int lib_value(void) { return 3; }\n");
    super.run({"submodule", "add", "-q", module.dir(), "mods/one"});
    super.commit_all("submodule");
    super.run({"config", "uploadpack.allowFilter", "true"});
    const std::string clone = clone_source(dir, shape.clone_options, shape.clone);
    // app.c, lib.c, .gitmodules and the gitlink, whatever is fetched.
    constexpr std::uint64_t kCount = 4;

    const std::string cache = new_cache();
    const ResultLine first = build(clone, cache);
    EXPECT_TRUE(first.success) << first.error;
    if (!first.success) continue;
    EXPECT_EQ(first.count, kCount);
    EXPECT_THAT(indexed_files(first.path), IsEmpty());
    const std::string first_inputs = read_file(first.path + "/inputs.json");

    shape.fetch(clone);
    const ResultLine second = build(clone, cache);
    const ResultLine fresh = build(clone, new_cache());
    EXPECT_TRUE(second.success && fresh.success) << second.error << fresh.error;
    if (!second.success || !fresh.success) continue;
    EXPECT_EQ(second.path, first.path);
    EXPECT_EQ(second.count, kCount);
    EXPECT_EQ(fresh.count, kCount);
    EXPECT_EQ(indexed_files(second.path), shape.indexed_after);
    EXPECT_EQ(indexed_files(fresh.path), shape.indexed_after);
    const std::string second_inputs = read_file(second.path + "/inputs.json");
    EXPECT_NE(second_inputs, first_inputs);
    EXPECT_EQ(second_inputs, read_file(fresh.path + "/inputs.json"));
  }
}

}  // namespace
