// A fixture repository for the unit tests of git access: a repository made by
// tandel::testing::GitRepo in a temporary directory of its own, with ids and
// handles in this program's terms.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support.h"
#include "velto/git/repository.h"

namespace tandel::velto::testing {

class TestRepo {
 public:
  TestRepo() : repo_(temp_.join("repo")) {}

  const std::string& path() const { return repo_.dir(); }

  // Runs git in the worktree, with `input` on its standard input, and
  // returns its standard output without the final line feed; a failure
  // fails the test.
  std::string git(const std::vector<std::string>& args, std::string_view input = {}) const {
    return repo_.run(args, input);
  }

  // Writes `content` to the worktree file `relative` (raw bytes), making its
  // parent directories.
  void write(const std::string& relative, const std::string& content) const {
    repo_.write(relative, content);
  }

  // Writes `bytes` to a file outside the worktree and returns its path.
  std::string scratch_file(const std::string& name, const std::string& bytes) const {
    const std::string file = temp_.join(name);
    tandel::testing::write_file(file, bytes);
    return file;
  }

  // Commits everything in the worktree (also when nothing changed) and
  // returns the commit id.
  git::ObjectId commit_all() const {
    repo_.commit_all("c");
    return id("HEAD");
  }

  git::ObjectId id(const std::string& revision) const {
    auto parsed = git::ObjectId::from_hex(git({"rev-parse", revision}));
    EXPECT_TRUE(parsed.ok()) << revision;
    return parsed.ok() ? *parsed : git::ObjectId{};
  }

  git::Repository open() const {
    auto repo = git::Repository::open(path());
    EXPECT_TRUE(repo.ok()) << (repo.ok() ? "" : repo.error().message());
    return std::move(repo).value();
  }

  // Deletes the loose object `id` from the object store.
  void remove_object(const git::ObjectId& id) const {
    const std::string hex = id.to_hex();
    const std::filesystem::path object =
        path() + "/.git/objects/" + hex.substr(0, 2) + "/" + hex.substr(2);
    // git makes objects read-only, which on Windows forbids deleting them.
    std::filesystem::permissions(object, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    EXPECT_TRUE(std::filesystem::remove(object));
  }

 private:
  tandel::testing::TempDir temp_;
  tandel::testing::GitRepo repo_;
};

}  // namespace tandel::velto::testing
