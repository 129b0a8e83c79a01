// Scratch repositories for tests, made with the git command-line tool in a
// temporary directory that is removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "velto/git/repository.h"

namespace tandel::velto::testing {

class TestRepo {
 public:
  TestRepo() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velto-walk-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    root_ = pattern;
    path_ = root_ + "/repo";
    std::filesystem::create_directories(path_);
    git("init -q");
  }
  ~TestRepo() {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  TestRepo(const TestRepo&) = delete;
  TestRepo& operator=(const TestRepo&) = delete;

  const std::string& path() const { return path_; }

  // Runs git in the worktree and returns its standard output without the
  // final line feed.
  std::string git(const std::string& args) {
    const std::string out_file = root_ + "/git-out";
    const std::string command =
        "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=T "
        "-c user.email=t@example.com -c init.defaultBranch=main -c core.symlinks=true -C '" +
        path_ + "' " + args + " >'" + out_file + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out_file, std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Writes `content` to the worktree file `relative` (raw bytes), making
  // its parent directories.
  void write(const std::string& relative, const std::string& content) {
    const std::filesystem::path file = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

  // Writes `bytes` to a file outside the worktree and returns its path.
  std::string scratch_file(const std::string& name, const std::string& bytes) {
    const std::string file = root_ + "/" + name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  // Commits everything in the worktree (also when nothing changed) and
  // returns the commit id.
  git::ObjectId commit_all() {
    git("add -A");
    git("commit -q --allow-empty -m c");
    return id("HEAD");
  }

  git::ObjectId id(const std::string& revision) {
    auto parsed = git::ObjectId::from_hex(git("rev-parse '" + revision + "'"));
    EXPECT_TRUE(parsed.ok()) << revision;
    return parsed.ok() ? *parsed : git::ObjectId{};
  }

  git::Repository open() {
    auto repo = git::Repository::open(path_);
    EXPECT_TRUE(repo.ok()) << (repo.ok() ? "" : repo.error().message());
    return std::move(repo).value();
  }

  // Deletes the loose object `id` from the object store.
  void remove_object(const git::ObjectId& id) {
    const std::string hex = id.to_hex();
    EXPECT_TRUE(std::filesystem::remove(path_ + "/.git/objects/" + hex.substr(0, 2) + "/" +
                                        hex.substr(2)));
  }

 private:
  std::string root_;
  std::string path_;
};

}  // namespace tandel::velto::testing
