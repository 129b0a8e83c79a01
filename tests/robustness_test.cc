// veltoctl under real conditions, run as the editor runs it: objects that
// cannot be read, damaged index directories, builds ended by signals, runs
// whose streams or paths are unusual, and reruns on an indexed commit.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/paths.h"
#include "platform/files.h"
#include "testing/support.h"
#include "tests/veltoctl.h"
#include "velto/format/index_reader.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tandel::testing::GitRepo;
using tandel::testing::list_dir;
using tandel::testing::parse_result;
using tandel::testing::ResultLine;
using tandel::testing::run_command;
using tandel::testing::run_veltoctl;
using tandel::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// `count` lines of words that differ from file to file, so every file is a
// document of its own.
std::string file_text(int file, int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += "line " + std::to_string(i) + " of file " + std::to_string(file) + " with identifier_" +
           std::to_string(file * 7919 + i) + " inside\n";
  }
  return out;
}

// A repository of `files` text files f<i>.txt in one commit.
void fill_repo(const GitRepo& repo, int files, int lines = 20) {
  for (int i = 0; i < files; ++i) repo.write("f" + std::to_string(i) + ".txt", file_text(i, lines));
  repo.commit_all();
}

tandel::testing::CommandOptions in_dir(const std::string& dir) {
  tandel::testing::CommandOptions options;
  options.cwd = dir;
  return options;
}
tandel::testing::CommandOptions with_threads(int threads) {
  tandel::testing::CommandOptions options;
  options.env = {{"VELTO_THREADS", std::to_string(threads)}};
  return options;
}
tandel::testing::CommandOptions with_timeout(std::chrono::seconds timeout) {
  tandel::testing::CommandOptions options;
  options.timeout = timeout;
  return options;
}

// The index in `dir`; a malformed one fails the test.
tandel::velto::IndexContents read_index_or_fail(const std::string& dir) {
  auto index = tandel::velto::read_index(dir);
  EXPECT_TRUE(index.ok()) << index.error().message();
  return index.ok() ? std::move(index).value() : tandel::velto::IndexContents{};
}

std::size_t indexed_paths(const std::string& dir) {
  return read_index_or_fail(dir).metadata.paths.size();
}

// The blob id of `path` at HEAD and where git keeps it as a loose object.
std::string blob_id(const GitRepo& repo, const std::string& path) {
  return repo.run({"rev-parse", "HEAD:" + path});
}
std::string loose_object_path(const GitRepo& repo, const std::string& id) {
  return repo.git_dir() + "/objects/" + id.substr(0, 2) + "/" + id.substr(2);
}

void overwrite(const std::string& path, std::string_view content) {
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  tandel::testing::write_file(path, content);
}

// Names in `dir` that a run keeps only while it runs.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : list_dir(dir)) {
    if (name.rfind("velto-spill-", 0) == 0 || name.find(".staging.") != std::string::npos ||
        name.find(".replaced.") != std::string::npos) {
      out.push_back(name);
    }
  }
  return out;
}

class RobustnessTest : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return temp_.join(name); }
  std::string new_cache() {
    const std::string dir = at("cache-" + std::to_string(caches_++));
    fs::create_directories(dir);
    return dir;
  }
  tandel::testing::CommandResult build(const GitRepo& repo, const std::string& cache,
                                       std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"build", "--worktree", repo.dir(), "--cache-path", cache};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_veltoctl(args);
  }

  TempDir temp_;
  int caches_ = 0;
};

// A blob that is there but cannot be read fails the build with its path and
// the cause, and nothing is cached.
TEST_F(RobustnessTest, ObjectReadFailuresFailTheBuild) {
  struct Case {
    const char* name;
    bool packed;
  };
  for (const Case c :
       {Case{"damaged loose object", false}, Case{"damaged object in a pack", true}}) {
    SCOPED_TRACE(c.name);
    const GitRepo repo(at(std::string("repo-") + c.name));
    fill_repo(repo, 12);
    const std::string victim = blob_id(repo, "f7.txt");
    if (c.packed) {
      repo.run({"repack", "-a", "-d", "-q"});
      const std::string pack_dir = repo.git_dir() + "/objects/pack/";
      std::string idx;
      for (const std::string& name : list_dir(pack_dir)) {
        if (name.size() > 4 && name.substr(name.size() - 4) == ".idx") idx = pack_dir + name;
      }
      ASSERT_FALSE(idx.empty());
      // The object's offset from the pack's index, then its compressed data
      // a few bytes after its header, flipped.
      const auto listed =
          run_command({"sh", "-c", "git show-index < '" + idx + "'"}, in_dir(repo.dir()));
      std::uint64_t offset = 0;
      std::istringstream lines(listed.out);
      for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::uint64_t at_offset = 0;
        std::string id;
        fields >> at_offset >> id;
        if (id == victim) offset = at_offset;
      }
      ASSERT_GT(offset, 0u) << listed.out;
      const std::string pack = idx.substr(0, idx.size() - 4) + ".pack";
      fs::permissions(pack, fs::perms::owner_write, fs::perm_options::add);
      std::fstream file(pack, std::ios::in | std::ios::out | std::ios::binary);
      for (std::uint64_t i = offset + 4; i < offset + 12; ++i) {
        file.seekg(static_cast<std::streamoff>(i));
        const char byte = static_cast<char>(file.get() ^ 0x5A);
        file.seekp(static_cast<std::streamoff>(i));
        file.put(byte);
      }
    } else {
      overwrite(loose_object_path(repo, victim), "not a zlib stream at all");
    }

    const std::string cache = new_cache();
    const auto run = build(repo, cache);
    EXPECT_EQ(run.exit_status, 0);
    const ResultLine line = parse_result(run.out);
    EXPECT_FALSE(line.success);
    EXPECT_THAT(line.error, StartsWith("failed to read \"f7.txt\": "));
    EXPECT_GT(line.error.size(), std::string("failed to read \"f7.txt\": ").size());
    EXPECT_THAT(list_dir(cache), IsEmpty());
  }
}

// A repository whose every file is a blob in a pack of its own, beside the
// loose trees and commit: `files` files f<i>.txt.
void fill_repo_one_pack_per_blob(const GitRepo& repo, int files) {
  fill_repo(repo, files, 3);
  // One shell for all of them: a program start per pack took most of the time.
  const std::string blobs = repo.run({"ls-tree", "--object-only", "HEAD"});
  const auto packed = run_command({"sh", "-c",
                                   "for id in $(cat); do echo $id | git pack-objects -q "
                                   "objects/pack/pack >/dev/null || exit 1; "
                                   "done"},
                                  [&] {
                                    tandel::testing::CommandOptions options;
                                    options.cwd = repo.git_dir();
                                    options.input = blobs + "\n";
                                    return options;
                                  }());
  ASSERT_EQ(packed.exit_status, 0) << packed.err;
  repo.run({"prune-packed"});
}

// The pack file that holds the blob `id`.
std::string pack_holding(const GitRepo& repo, const std::string& id) {
  const std::string dir = repo.git_dir() + "/objects/pack/";
  for (const std::string& name : list_dir(dir)) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".idx") continue;
    tandel::testing::CommandOptions options;
    options.input = tandel::testing::read_file(dir + name);
    if (run_command({"git", "show-index"}, options).out.find(id) != std::string::npos) {
      return dir + name.substr(0, name.size() - 4) + ".pack";
    }
  }
  ADD_FAILURE() << "no pack holds " << id;
  return "";
}

// Runs veltoctl as the user nobody, for whom what root can always read can
// be unreadable: the repository and the cache are given to nobody, and the
// folders above them opened for passing through.
tandel::testing::CommandResult build_as_nobody(const GitRepo& repo, const std::string& cache) {
  for (const std::string& dir : {repo.dir(), cache}) {
    EXPECT_EQ(run_command({"chown", "-R", "65534:65534", dir}).exit_status, 0);
    for (fs::path up = tandel::platform::fs_path(dir).parent_path(); up != up.root_path();
         up = up.parent_path()) {
      fs::permissions(up, fs::perms::others_exec, fs::perm_options::add);
    }
  }
  // Root's home folder is closed to nobody.
  tandel::testing::CommandOptions options;
  options.env = {{"HOME", "/nonexistent"}};
  return run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", VELTOCTL_PATH,
                      "build", "--worktree", repo.dir(), "--cache-path", cache},
                     options);
}

// The index of the pack `pack`.
std::string idx_of(const std::string& pack) { return pack.substr(0, pack.size() - 5) + ".idx"; }

// `file` moved aside, or copied aside, under a name that neither git nor
// veltoctl reads; and back.
void set_aside(const std::string& file) { fs::rename(file, file + ".kept"); }
void put_back(const std::string& file) { fs::rename(file + ".kept", file); }
void keep_copy(const std::string& file) { fs::copy_file(file, file + ".kept"); }
void restore_copy(const std::string& file) {
  fs::copy_file(file + ".kept", file, fs::copy_options::overwrite_existing);
}

// libgit2 takes a pack that it cannot open or read for one without the
// object. Every such pack fails the build with an error that names it and
// says why, or the build indexes every file; nothing short is cached, so the
// build after the fault is mended gives the whole index.
TEST_F(RobustnessTest, APackThatCannotBeReadFailsTheBuildNamingIt) {
  struct Case {
    const char* name;
    int files;
    // Damages the pack of f3.txt (or the repository), and mends it.
    std::function<void(const std::string& pack)> damage;
    std::function<void(const std::string& pack)> mend;
    // How veltoctl runs while the fault is there.
    std::function<tandel::testing::CommandResult(const GitRepo&, const std::string& cache)> run;
    const char* cause;  // null: success with every file is the right outcome too
  };
  const auto as_ever = [this](const GitRepo& repo, const std::string& cache) {
    return build(repo, cache);
  };
  const std::vector<Case> cases = {
      {"300 packs under a limit of 64 descriptors", 300, [](const std::string&) {},
       [](const std::string&) {},
       [](const GitRepo& repo, const std::string& cache) {
         return run_command({"sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\"", VELTOCTL_PATH,
                             "build", "--worktree", repo.dir(), "--cache-path", cache});
       },
       nullptr},
      {"a damaged trailing checksum", 12,
       [](const std::string& pack) {
         keep_copy(pack);
         tandel::testing::flip_last_byte(pack);
       },
       restore_copy, as_ever, "its checksum differs from the one its index records"},
      {"a pack cut short", 12,
       [](const std::string& pack) {
         keep_copy(pack);
         fs::resize_file(pack, fs::file_size(pack) - 25);
       },
       restore_copy, as_ever, "damaged pack"},
      {"a missing .idx", 12, [](const std::string& pack) { set_aside(idx_of(pack)); },
       [](const std::string& pack) { put_back(idx_of(pack)); }, as_ever,
       "cannot open the index of pack"},
      {"a pack its user cannot read", 12,
       [](const std::string& pack) { fs::permissions(pack, fs::perms::none); },
       [](const std::string& pack) {
         fs::permissions(pack,
                         fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       build_as_nobody, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GitRepo repo(at(std::string("repo-") + c.name));
    fill_repo_one_pack_per_blob(repo, c.files);
    const std::string pack = pack_holding(repo, blob_id(repo, "f3.txt"));
    c.damage(pack);
    const std::string cache = new_cache();
    const auto faulty = c.run(repo, cache);
    EXPECT_EQ(faulty.exit_status, 0) << faulty.err;
    const ResultLine line = parse_result(faulty.out);
    if (line.success) {
      EXPECT_EQ(c.cause, nullptr) << "success despite the fault";
      EXPECT_EQ(indexed_paths(line.path), static_cast<std::size_t>(c.files));
    } else {
      EXPECT_THAT(line.error, HasSubstr(c.cause != nullptr ? c.cause : ".pack"));
      if (c.cause != nullptr) {
        EXPECT_THAT(line.error, HasSubstr(std::string(tandel::base::last_path_name(pack))));
      }
      EXPECT_THAT(list_dir(cache), IsEmpty());
    }
    c.mend(pack);
    const auto mended = c.run(repo, cache);
    const ResultLine whole = parse_result(mended.out);
    ASSERT_TRUE(whole.success) << whole.error;
    EXPECT_EQ(whole.count, static_cast<std::uint64_t>(c.files));
    EXPECT_EQ(indexed_paths(whole.path), static_cast<std::size_t>(c.files));
  }
}

// Changes the last byte of the object id `hex` where the pack index `idx`
// lists it, as a damaged disk would.
void flip_listed_id(const std::string& idx, const std::string& hex) {
  std::string raw;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  std::string bytes = tandel::testing::read_file(idx);
  const std::size_t at = bytes.find(raw);
  ASSERT_NE(at, std::string::npos) << hex;
  bytes[at + raw.size() - 1] ^= 0x01;
  overwrite(idx, bytes);
}

// Moves the only object of the version 2 pack index `idx` into the fan-out
// bucket before its own: one fan-out entry changed, and the object no longer
// found there.
void hide_only_object(const std::string& idx) {
  std::string bytes = tandel::testing::read_file(idx);
  constexpr std::size_t kFanout = 8;
  std::size_t bucket = 0;
  while (bucket < 256 && bytes[kFanout + 4 * bucket + 3] == 0) ++bucket;
  ASSERT_TRUE(bucket > 0 && bucket < 256);
  bytes[kFanout + 4 * (bucket - 1) + 3] = 1;
  overwrite(idx, bytes);
}

// The repositories git cannot read a file of: every one fails the build with
// an error that names the cause, where the build once left the file out, and
// gives the whole index once repaired. Only a partial clone may lack a blob,
// and there the build goes on as ever.
TEST_F(RobustnessTest, AFileGitCannotReadFailsTheBuildUnlessAPartialCloneLeftItOut) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    // Makes the repository in `dir` and returns its worktree.
    std::function<std::string(const std::string& dir)> make;
    // Damages the repository (none: it builds whole as it is), and mends it.
    std::function<void(const std::string& dir)> damage;
    std::function<void(const std::string& dir)> mend;
    // What the error names.
    std::function<Names(const std::string& dir)> causes;
    // Options of the builds.
    std::function<Names(const std::string& worktree)> options;
    // The result once whole: entries counted, files indexed.
    std::uint64_t count;
    std::size_t documents;
  };
  // A clone that borrows the objects of `source` (12 files) through its
  // alternates file, with one commit of its own.
  const auto shared_clone = [](const std::string& dir, const std::string& source_name) {
    const GitRepo source(dir + "/" + source_name);
    fill_repo(source, 12);
    tandel::testing::git_ok(dir, {"clone", "-q", "--shared", source.dir(), dir + "/clone"});
    const GitRepo clone(dir + "/clone");
    clone.write("new.txt", file_text(99, 20));
    clone.commit_all("own");
    return clone.dir();
  };
  // A clone without blobs of a source of `files` files, checked out or not.
  const auto blobless_clone = [](const std::string& dir, int files, bool checked_out) {
    const GitRepo source(dir + "/source");
    fill_repo(source, files);
    source.run({"config", "uploadpack.allowFilter", "true"});
    std::vector<std::string> args = {"clone", "-q", "--filter=blob:none"};
    if (!checked_out) args.push_back("--no-checkout");
    args.insert(args.end(), {"file://" + source.dir(), dir + "/clone"});
    tandel::testing::git_ok(dir, args);
    return dir + "/clone";
  };
  const auto alternates_of = [](const std::string& dir) {
    return dir + "/clone/.git/objects/info/alternates";
  };
  const auto loose_f7 = [](const std::string& dir) {
    const GitRepo repo(dir + "/repo");
    return loose_object_path(repo, blob_id(repo, "f7.txt"));
  };
  // The pack of f3.txt, found through the copy of its index while that is
  // damaged.
  const auto pack_of_f3 = [](const std::string& dir) {
    const GitRepo repo(dir + "/repo");
    const std::string packs = repo.git_dir() + "/objects/pack/";
    for (const std::string& name : list_dir(packs)) {
      if (name.ends_with(".idx.kept")) return packs + name.substr(0, name.size() - 9) + ".pack";
    }
    return pack_holding(repo, blob_id(repo, "f3.txt"));
  };
  // The one pack of a repository repacked whole.
  const auto only_pack = [](const std::string& dir) {
    const std::string packs = GitRepo(dir + "/repo").git_dir() + "/objects/pack/";
    for (const std::string& name : list_dir(packs)) {
      if (name.ends_with(".pack")) return packs + name;
    }
    ADD_FAILURE() << "no pack";
    return std::string();
  };
  const auto one_pack_per_blob = [](const std::string& dir) {
    const GitRepo repo(dir + "/repo");
    fill_repo_one_pack_per_blob(repo, 12);
    return repo.dir();
  };
  const auto pack_named = [](std::function<std::string(const std::string&)> pack,
                             const char* cause) {
    return [pack, cause](const std::string& dir) {
      return Names{std::string(tandel::base::last_path_name(pack(dir))), cause};
    };
  };
  // Puts back the index of `pack`, kept by keep_copy before it was damaged.
  const auto restore_index = [](std::function<std::string(const std::string&)> pack) {
    return [pack](const std::string& dir) { restore_copy(idx_of(pack(dir))); };
  };
  const char* kIndexChecksum = "its checksum does not match its content";
  const auto none = [](const std::string&) {};
  const std::vector<Case> cases = {
      {"an alternates folder that is gone",
       [&](const std::string& dir) { return shared_clone(dir, "source"); },
       [](const std::string& dir) { fs::rename(dir + "/source", dir + "/moved"); },
       [](const std::string& dir) { fs::rename(dir + "/moved", dir + "/source"); },
       [&](const std::string& dir) {
         return Names{"line 1 of \"" + alternates_of(dir) + "\"", "/source/.git/objects\"",
                      "does not exist"};
       },
       nullptr, 13, 13},
      {"an alternates line in git's quoted form",
       [&](const std::string& dir) {
         const std::string worktree = shared_clone(dir, "source \"quoted\"");
         tandel::testing::write_file(
             alternates_of(dir),
             "# the source, quoted\n\"" + dir + "/source \\\"quoted\\\"/.git/objects\"\n");
         return worktree;
       },
       nullptr, nullptr, nullptr, nullptr, 13, 13},
      {"a .pack gone while its .idx stays", one_pack_per_blob,
       [&](const std::string& dir) { set_aside(pack_of_f3(dir)); },
       [&](const std::string& dir) { put_back(pack_of_f3(dir)); },
       pack_named(pack_of_f3, "cannot open pack"), nullptr, 12, 12},
      {"one loose blob missing in an ordinary repository",
       [](const std::string& dir) {
         fill_repo(GitRepo(dir + "/repo"), 12);
         return dir + "/repo";
       },
       [&](const std::string& dir) { set_aside(loose_f7(dir)); },
       [&](const std::string& dir) { put_back(loose_f7(dir)); },
       [&](const std::string& dir) {
         return Names{"failed to read \"f7.txt\"", blob_id(GitRepo(dir + "/repo"), "f7.txt"),
                      "only a partial clone may lack objects"};
       },
       nullptr, 12, 12},
      {"a damaged .idx: one fan-out entry changed", one_pack_per_blob,
       [&](const std::string& dir) {
         keep_copy(idx_of(pack_of_f3(dir)));
         hide_only_object(idx_of(pack_of_f3(dir)));
       },
       restore_index(pack_of_f3), pack_named(pack_of_f3, kIndexChecksum), nullptr, 12, 12},
      {"a damaged .idx: one object id flipped", one_pack_per_blob,
       [&](const std::string& dir) {
         keep_copy(idx_of(pack_of_f3(dir)));
         flip_listed_id(idx_of(pack_of_f3(dir)), blob_id(GitRepo(dir + "/repo"), "f3.txt"));
       },
       restore_index(pack_of_f3), pack_named(pack_of_f3, kIndexChecksum), nullptr, 12, 12},
      {"the commit in a pack whose .idx is damaged",
       [](const std::string& dir) {
         const GitRepo repo(dir + "/repo");
         fill_repo(repo, 12);
         repo.run({"repack", "-a", "-d", "-q"});
         return repo.dir();
       },
       [&](const std::string& dir) {
         keep_copy(idx_of(only_pack(dir)));
         flip_listed_id(idx_of(only_pack(dir)), GitRepo(dir + "/repo").head());
       },
       restore_index(only_pack), pack_named(only_pack, kIndexChecksum), nullptr, 12, 12},
      {"a blob-less clone whose alternates folder is gone",
       [&](const std::string& dir) {
         const std::string worktree = blobless_clone(dir, 8, false);
         tandel::testing::write_file(alternates_of(dir), dir + "/gone/objects\n");
         return worktree;
       },
       none, [&](const std::string& dir) { fs::remove(alternates_of(dir)); },
       [&](const std::string& dir) {
         return Names{dir + "/gone/objects", "does not exist"};
       },
       nullptr, 8, 0},
      // Partial clones, as ever.
      {"a blob-less clone before checkout",
       [&](const std::string& dir) { return blobless_clone(dir, 8, false); }, nullptr, nullptr,
       nullptr, nullptr, 8, 0},
      {"a blob-less clone, an older commit",
       [&](const std::string& dir) {
         const std::string worktree = blobless_clone(dir, 8, false);
         GitRepo source(dir + "/source");
         source.write("f0.txt", file_text(50, 20));
         source.commit_all("later");
         tandel::testing::git_ok(worktree, {"fetch", "-q", "origin"});
         tandel::testing::git_ok(worktree, {"checkout", "-q", "origin/main"});
         return worktree;
       },
       nullptr, nullptr, nullptr,
       [](const std::string& worktree) {
         return Names{"--commit", tandel::testing::git_ok(worktree, {"rev-parse", "HEAD~1"})};
       },
       8, 7},
      {"a blob-less clone after its blobs arrive",
       [&](const std::string& dir) { return blobless_clone(dir, 8, true); }, nullptr, nullptr,
       nullptr, nullptr, 8, 8},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = at("shape-" + std::to_string(number++));
    fs::create_directories(dir);
    const std::string worktree = c.make(dir);
    const auto run = [&](const std::string& cache) {
      std::vector<std::string> args = {"build", "--worktree", worktree, "--cache-path", cache};
      if (c.options) {
        const Names extra = c.options(worktree);
        args.insert(args.end(), extra.begin(), extra.end());
      }
      const auto ran = run_veltoctl(args);
      EXPECT_EQ(ran.exit_status, 0) << ran.err;
      return parse_result(ran.out);
    };
    if (c.damage) {
      c.damage(dir);
      const std::string cache = new_cache();
      const ResultLine faulty = run(cache);
      EXPECT_FALSE(faulty.success)
          << "indexed " << (faulty.success ? indexed_paths(faulty.path) : 0);
      if (c.causes) {
        for (const std::string& cause : c.causes(dir)) EXPECT_THAT(faulty.error, HasSubstr(cause));
      }
      EXPECT_THAT(list_dir(cache), IsEmpty());
      c.mend(dir);
    }
    const ResultLine whole = run(new_cache());
    ASSERT_TRUE(whole.success) << whole.error;
    EXPECT_EQ(whole.count, c.count);
    EXPECT_EQ(indexed_paths(whole.path), c.documents);
  }
}

// A blob skipped while the repository was a partial clone stays skipped in
// the kept index only while it is one: otherwise the rerun builds again, and
// fails as a first build would.
TEST_F(RobustnessTest, AnIndexThatSkippedABlobIsKeptOnlyWhileTheRepositoryIsAPartialClone) {
  const GitRepo repo(at("repo"));
  fill_repo(repo, 12);
  repo.run({"config", "remote.origin.promisor", "true"});
  fs::remove(loose_object_path(repo, blob_id(repo, "f7.txt")));
  const std::string cache = new_cache();
  const ResultLine partial = parse_result(build(repo, cache).out);
  ASSERT_TRUE(partial.success) << partial.error;
  EXPECT_EQ(indexed_paths(partial.path), 11u);
  const ResultLine kept = parse_result(build(repo, cache).out);
  EXPECT_TRUE(kept.success) << kept.error;

  repo.run({"config", "--unset", "remote.origin.promisor"});
  const ResultLine ordinary = parse_result(build(repo, cache).out);
  EXPECT_FALSE(ordinary.success);
  EXPECT_THAT(ordinary.error, HasSubstr("failed to read \"f7.txt\""));
}

// A repository of another user is refused as git refuses it, naming the
// repository and its owner, until the user's own git configuration allows
// it with safe.directory: by its path, or "*".
TEST_F(RobustnessTest, ARepositoryOfAnotherUserBuildsOnlyWhereSafeDirectoryAllowsIt) {
  const GitRepo repo(at("theirs"));
  fill_repo(repo, 4);
  ASSERT_EQ(run_command({"chown", "-R", "65534:65534", repo.dir()}).exit_status, 0);
  const std::string home = at("home");
  fs::create_directories(home);
  struct Case {
    std::string config;
    bool builds;
  };
  for (const Case& c : {Case{"", false}, Case{"[safe]\n\tdirectory = /somewhere/else\n", false},
                        Case{"[safe]\n\tdirectory = " + repo.dir() + "\n", true},
                        Case{"[safe]\n\tdirectory = *\n", true},
                        Case{"[safe]\n\tdirectory = *\n\tdirectory =\n", false}}) {
    SCOPED_TRACE(c.config);
    tandel::testing::write_file(home + "/.gitconfig", c.config);
    tandel::testing::CommandOptions options;
    options.env = {{"HOME", home}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"XDG_CONFIG_HOME", home}};
    // With the default cache directory too, whose set-up opens the repository first.
    for (const bool default_cache : {false, true}) {
      std::vector<std::string> args = {"build", "--worktree", repo.dir()};
      if (!default_cache) args.insert(args.end(), {"--cache-path", new_cache()});
      const auto run = run_veltoctl(args, options);
      EXPECT_EQ(run.exit_status, 0);
      const ResultLine line = parse_result(run.out);
      EXPECT_EQ(line.success, c.builds) << line.error;
      if (line.success) {
        EXPECT_EQ(indexed_paths(line.path), 4u);
      } else {
        EXPECT_THAT(line.error,
                    StartsWith("detected dubious ownership in repository at '" + repo.dir() + "'"));
        EXPECT_THAT(line.error, HasSubstr("is owned by another user"));
      }
    }
  }
}

// Under a descriptor limit so low that object reads run out of descriptors,
// a build either indexes every file or fails naming the cause; a short index
// is never kept.
TEST_F(RobustnessTest, ADescriptorLimitNeverLeavesAShortIndex) {
  const GitRepo repo(at("repo"));
  constexpr int kFiles = 1500;
  fill_repo(repo, kFiles, 40);
  int failures = 0;
  for (int limit = 5; limit <= 12; ++limit) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    const std::string cache = new_cache();
    const auto run =
        run_command({"sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\"",
                     VELTOCTL_PATH, "build", "--worktree", repo.dir(), "--cache-path", cache},
                    with_threads(8));
    EXPECT_EQ(run.exit_status, 0) << run.err;
    const ResultLine line = parse_result(run.out);
    if (line.success) {
      EXPECT_EQ(line.count, static_cast<std::uint64_t>(kFiles));
      EXPECT_EQ(indexed_paths(line.path), static_cast<std::size_t>(kFiles));
    } else {
      ++failures;
      EXPECT_THAT(line.error, HasSubstr("Too many open files")) << line.error;
      EXPECT_FALSE(fs::exists(fs::path(cache) / repo.head()));
    }
    EXPECT_THAT(leftovers(cache), IsEmpty());
  }
  EXPECT_GT(failures, 0) << "no limit was low enough to make a read fail";
}

// Whatever stands under the commit's name and fails the check of its files
// is replaced by the new index; nothing is left beside it.
TEST_F(RobustnessTest, ADamagedIndexDirectoryIsRebuiltAndReplaced) {
  const GitRepo repo(at("repo"));
  fill_repo(repo, 30);
  const std::string first_commit = repo.head();
  repo.write("later.txt", file_text(99, 20));
  const std::string commit = repo.commit_all("later");

  const std::string good_cache = new_cache();
  const ResultLine good = parse_result(build(repo, good_cache).out);
  ASSERT_TRUE(good.success) << good.error;
  const auto good_index = read_index_or_fail(good.path);
  // An index of the commit before, whose files are whole but about another commit.
  const ResultLine other = parse_result(build(repo, new_cache(), {"--commit", first_commit}).out);
  ASSERT_TRUE(other.success) << other.error;

  const auto truncate_by = [](const fs::path& file, std::uintmax_t bytes) {
    fs::resize_file(file, fs::file_size(file) - bytes);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"empty index.bin", [](const fs::path& d) { fs::resize_file(d / "index.bin", 0); }},
      {"index.bin cut short", [&](const fs::path& d) { truncate_by(d / "index.bin", 9); }},
      {"postings.bin cut short", [&](const fs::path& d) { truncate_by(d / "postings.bin", 3); }},
      {"postings.bin longer than its table says",
       [](const fs::path& d) {
         std::ofstream(d / "postings.bin", std::ios::app | std::ios::binary) << '\0';
       }},
      {"no metadata.json", [](const fs::path& d) { fs::remove(d / "metadata.json"); }},
      {"metadata.json of version 3",
       [](const fs::path& d) {
         tandel::testing::write_file((d / "metadata.json").string(),
                                     R"({"version":3,"git_revision":2})");
       }},
      {"the files of another commit",
       [&](const fs::path& d) {
         fs::remove_all(d);
         fs::copy(other.path, d);
       }},
      {"a plain file",
       [](const fs::path& d) {
         fs::remove_all(d);
         tandel::testing::write_file(d.string(), "not an index");
       }},
      {"an empty directory",
       [](const fs::path& d) {
         fs::remove_all(d);
         fs::create_directory(d);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cache = new_cache();
    const fs::path dir = fs::path(cache) / commit;
    fs::copy(good.path, dir);
    c.damage(dir);

    const auto run = build(repo, cache);
    const ResultLine line = parse_result(run.out);
    ASSERT_TRUE(line.success) << line.error;
    EXPECT_EQ(line.count, good.count);
    EXPECT_EQ(line.path, dir.string());
    const auto rebuilt = read_index_or_fail(dir);
    EXPECT_EQ(rebuilt.metadata.commit, good_index.metadata.commit);
    const auto rebuilt_grams = rebuilt.grams_by_path();
    const auto good_grams = good_index.grams_by_path();
    ASSERT_TRUE(rebuilt_grams.ok() && good_grams.ok());
    EXPECT_EQ(*rebuilt_grams, *good_grams);
    EXPECT_THAT(list_dir(cache), ::testing::ElementsAre(commit));
  }
}

// A rerun on an indexed commit answers from the tree walk alone: with every
// blob of the repository damaged, so that reading any would fail the build,
// it still gives the same line.
TEST_F(RobustnessTest, ARerunOnAnIndexedCommitReadsNoBlobs) {
  const GitRepo module(at("module"));
  fill_repo(module, 4);
  const GitRepo repo(at("repo"));
  fill_repo(repo, 25);
  repo.write("empty.txt", "");
  repo.write("binary.bin", std::string("\x00\x01\x02", 3));
  repo.write(".hidden/skipped.txt", file_text(50, 3));
  repo.run({"submodule", "add", "-q", module.dir(), "mods/one"});
  const std::string commit = repo.commit_all("more");
  const std::string cache = new_cache();
  const auto first = build(repo, cache, {"--filter", "hidden-file-filter"});
  const ResultLine line = parse_result(first.out);
  ASSERT_TRUE(line.success) << first.out;
  // 25 files, the two odd ones, the gitlink and the module's 4; .gitmodules
  // and .hidden/ are hidden.
  EXPECT_EQ(line.count, 32u);
  const auto index_before = tandel::testing::read_file(cache + "/" + commit + "/index.bin");

  for (const std::string& dir : {repo.dir(), repo.dir() + "/mods/one"}) {
    const std::string git_dir = tandel::testing::git_ok(dir, {"rev-parse", "--absolute-git-dir"});
    // The clone keeps its objects in a pack: out of it, they can be damaged one by one.
    const std::string packs = git_dir + "/objects/pack";
    for (const std::string& name : list_dir(packs)) {
      if (name.size() < 5 || name.substr(name.size() - 5) != ".pack") continue;
      const std::string moved = at("unpacked-" + name);
      fs::rename(packs + "/" + name, moved);
      run_command({"sh", "-c", "git unpack-objects -q < '" + moved + "'"}, in_dir(dir));
    }
    std::istringstream listed(tandel::testing::git_ok(dir, {"ls-tree", "-r", "HEAD"}));
    for (std::string entry; std::getline(listed, entry);) {
      std::istringstream fields(entry);
      std::string mode, type, id;
      fields >> mode >> type >> id;
      const std::string object = git_dir + "/objects/" + id.substr(0, 2) + "/" + id.substr(2);
      if (type == "blob" && fs::exists(object)) overwrite(object, "damaged");
    }
  }
  const auto rerun = build(repo, cache, {"--filter", "hidden-file-filter"});
  EXPECT_EQ(rerun.out, first.out);
  EXPECT_EQ(tandel::testing::read_file(cache + "/" + commit + "/index.bin"), index_before);
  EXPECT_THAT(leftovers(cache), IsEmpty());

  // A new cache directory shows that the damage is real: a full build fails.
  const ResultLine full = parse_result(build(repo, new_cache()).out);
  EXPECT_FALSE(full.success);
  EXPECT_THAT(full.error, StartsWith("failed to read "));
}

// The directory's inode: an index moved into place by a new build is
// another directory, one that is kept is the same.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// An index of a commit is kept only while what decided its content beyond
// the commit stays as it was: the submodules checked out and their commits,
// the objects a partial clone left out, the filter. Otherwise the next build
// gives what a build into an empty cache gives, in place of the old index.
TEST_F(RobustnessTest, AnIndexIsReusedOnlyWhileTheRepositoryGivesTheSameInputs) {
  const GitRepo module(at("module"));
  fill_repo(module, 5);
  const std::string module_first = module.head();
  module.write("later.txt", file_text(70, 10));
  const std::string module_second = module.commit_all("later");

  const GitRepo super(at("super"));
  fill_repo(super, 6);
  super.run({"submodule", "add", "-q", module.dir(), "mods/one"});
  tandel::testing::git_ok(super.dir() + "/mods/one", {"checkout", "-q", module_first});
  super.commit_all("submodule");
  // Without submodules: a partial clone of a superproject could not read
  // its .gitmodules before the checkout.
  const GitRepo plain(at("plain"));
  fill_repo(plain, 8);
  for (const GitRepo* source : {&super, &plain}) {
    source->run({"config", "uploadpack.allowFilter", "true"});
  }

  const auto git = [](const std::string& dir, const std::vector<std::string>& args) {
    tandel::testing::git_ok(dir, args);
  };
  // Each step below prepares or changes a clone and returns the options of
  // the build that follows.
  using Options = std::vector<std::string>;
  const auto init_submodule = [&](const std::string& clone) {
    git(clone, {"submodule", "update", "-q", "--init"});
    return Options{};
  };
  // Commits the gitlink of mods/one at `commit`.
  const auto record_gitlink = [&](const std::string& clone, const std::string& commit) {
    git(clone, {"update-index", "--cacheinfo", "160000," + commit + ",mods/one"});
    git(clone, {"commit", "-q", "-m", "gitlink"});
  };
  struct Case {
    const char* name;
    const GitRepo& source;
    std::vector<std::string> clone_options;
    std::function<Options(const std::string& clone)> before;  // the first build's
    std::function<Options(const std::string& clone)> change;  // the second build's
    bool rebuilt;
  };
  const auto none = [](const std::string&) { return Options{}; };
  // The build of the commit at HEAD before the change.
  std::string head_before;
  const auto of_head_before = [&](const std::string& clone) {
    head_before = tandel::testing::git_ok(clone, {"rev-parse", "HEAD"});
    return Options{"--commit", head_before};
  };
  const Case cases[] = {
      {"nothing changed", super, {}, init_submodule, none, false},
      {"a submodule checked out", super, {}, none, init_submodule, true},
      {"a submodule moved to another commit",
       super,
       {},
       [&](const std::string& clone) {
         init_submodule(clone);
         return of_head_before(clone);
       },
       [&](const std::string& clone) {
         git(clone + "/mods/one", {"checkout", "-q", module_second});
         record_gitlink(clone, module_second);
         return Options{"--commit", head_before};
       },
       true},
      {"a submodule removed from disk",
       super,
       {},
       init_submodule,
       [&](const std::string& clone) {
         git(clone, {"submodule", "deinit", "-q", "-f", "mods/one"});
         return Options{};
       },
       true},
      {"a submodule's missing commit fetched",
       super,
       {},
       [&](const std::string& clone) {
         init_submodule(clone);
         module.write("third.txt", file_text(80, 10));
         record_gitlink(clone, module.commit_all("third"));
         return Options{};
       },
       [&](const std::string& clone) {
         git(clone + "/mods/one", {"fetch", "-q", "origin"});
         return Options{};
       },
       true},
      {"a partial clone with nothing fetched",
       plain,
       {"--filter=blob:none", "--no-checkout"},
       none,
       none,
       false},
      {"a partial clone's blobs fetched",
       plain,
       {"--filter=blob:none", "--no-checkout"},
       none,
       [&](const std::string& clone) {
         git(clone, {"checkout", "-q", "HEAD", "--", "."});
         return Options{};
       },
       true},
      {"another filter",
       super,
       {},
       none,
       [](const std::string&) {
         return Options{"--filter", "hidden-file-filter"};
       },
       true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clone = at("clone-" + std::to_string(number++));
    std::vector<std::string> clone_args = {"clone", "-q"};
    clone_args.insert(clone_args.end(), c.clone_options.begin(), c.clone_options.end());
    clone_args.insert(clone_args.end(), {"file://" + c.source.dir(), clone});
    git(c.source.dir(), clone_args);
    const auto build_into = [&](const std::string& cache, const std::vector<std::string>& extra) {
      std::vector<std::string> args = {"build", "--worktree", clone, "--cache-path", cache};
      args.insert(args.end(), extra.begin(), extra.end());
      const auto run = run_veltoctl(args);
      const ResultLine line = parse_result(run.out);
      EXPECT_TRUE(line.success) << run.out << run.err;
      return line;
    };

    const std::string cache = new_cache();
    const ResultLine first = build_into(cache, c.before(clone));
    ASSERT_TRUE(first.success);
    const ino_t first_inode = inode_of(first.path);
    const auto first_grams = read_index_or_fail(first.path).grams_by_path();
    ASSERT_TRUE(first_grams.ok());

    const Options second_options = c.change(clone);
    const ResultLine second = build_into(cache, second_options);
    const ResultLine fresh = build_into(new_cache(), second_options);
    ASSERT_TRUE(second.success && fresh.success);
    EXPECT_EQ(second.path, first.path);
    EXPECT_EQ(second.count, fresh.count);
    const auto second_grams = read_index_or_fail(second.path).grams_by_path();
    const auto fresh_grams = read_index_or_fail(fresh.path).grams_by_path();
    ASSERT_TRUE(second_grams.ok() && fresh_grams.ok());
    EXPECT_EQ(*second_grams, *fresh_grams);
    EXPECT_EQ(inode_of(second.path) != first_inode, c.rebuilt);
    // A change that is not one would not show that the index was replaced.
    EXPECT_EQ(*first_grams != *fresh_grams, c.rebuilt);
    EXPECT_EQ(list_dir(cache),
              std::vector<std::string>{std::string(tandel::base::last_path_name(second.path))});
  }
}

// A started veltoctl whose standard output and error go to files; with
// `shell_script`, started by that script of /bin/sh, which gets veltoctl's
// path as $0 and `args` as its own.
class Running {
 public:
  Running(const std::vector<std::string>& args, const std::string& io_dir,
          const std::string& shell_script = "") {
    std::vector<std::string> argv = {VELTOCTL_PATH};
    if (!shell_script.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", shell_script});
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (io_dir + "/out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (io_dir + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The termination signals start with their default action, whatever this
    // test inherited (a background job, for one, ignores SIGINT).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    EXPECT_EQ(posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, pointers.data(), environ),
              0);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Running() {
    if (pid_ > 0 && !finished_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  bool finished() {
    if (finished_) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) finished_ = true;
    return finished_;
  }
  int wait() {
    while (!finished_) {
      if (::waitpid(pid_, &status_, 0) == pid_) finished_ = true;
    }
    return status_;
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool finished_ = false;
};

// Waits until `dir` holds a name that `wanted` accepts or `run` ends.
bool wait_for_entry(const std::string& dir, Running& run,
                    const std::function<bool(const std::string&)>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline && !run.finished()) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (wanted(entry.path().filename().string())) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

bool is_spill_dir_with_segment(const std::string& cache, const std::string& name) {
  if (name.rfind("velto-spill-", 0) != 0) return false;
  std::error_code ec;
  return fs::exists(fs::path(cache) / name / "segment_00000000.bin", ec);
}

class SignalTest : public RobustnessTest {
 protected:
  // Large enough that a 64 MB limit spills and the write takes a while.
  void SetUp() override {
    repo_ = std::make_unique<GitRepo>(at("repo"));
    fill_repo(*repo_, 2500, 500);
  }
  std::vector<std::string> args(const std::string& cache) {
    return {"build", "--worktree", repo_->dir(), "--cache-path", cache, "-M", "64"};
  }
  std::unique_ptr<GitRepo> repo_;
};

TEST_F(SignalTest, ATerminationSignalRemovesTheSpillAndStagingDirectories) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    // Once while spilling, once while the index is being written.
    for (const bool during_write : {false, true}) {
      SCOPED_TRACE(during_write ? "during the write" : "while indexing");
      bool caught = false;
      for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        const std::string cache = new_cache();
        Running run(args(cache), temp_.path());
        caught = wait_for_entry(cache, run, [&](const std::string& name) {
          return during_write ? name.find(".staging.") != std::string::npos
                              : is_spill_dir_with_segment(cache, name);
        });
        if (!caught) continue;
        run.signal(sig);
        const int status = run.wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_THAT(leftovers(cache), IsEmpty());
      }
      EXPECT_TRUE(caught) << "the run never reached that phase";
    }
  }
}

// A termination signal that the caller set to be ignored (nohup, trap '' TERM,
// a job in the background) stays ignored: the run goes on to its result line.
TEST_F(SignalTest, ASignalTheCallerIgnoresIsIgnored) {
  for (const auto& [sig, name] :
       {std::pair{SIGINT, "INT"}, std::pair{SIGTERM, "TERM"}, std::pair{SIGHUP, "HUP"}}) {
    SCOPED_TRACE(name);
    const std::string cache = new_cache();
    Running run(args(cache), temp_.path(),
                "trap '' " + std::string(name) + " && exec \"$0\" \"$@\"");
    ASSERT_TRUE(wait_for_entry(cache, run, [&](const std::string& entry) {
      return is_spill_dir_with_segment(cache, entry);
    })) << "the run never spilled";
    run.signal(sig);
    const int status = run.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const ResultLine line = parse_result(tandel::testing::read_file(temp_.path() + "/out"));
    EXPECT_TRUE(line.success) << line.error;
    EXPECT_EQ(line.count, 2500u);
    EXPECT_THAT(leftovers(cache), IsEmpty());
  }
}

// A run killed outright leaves its spill directory; the next run removes it,
// and the directories of runs that are still going are left alone.
TEST_F(SignalTest, TheNextRunRemovesWhatAKilledRunLeft) {
  const std::string cache = new_cache();
  {
    Running run(args(cache), temp_.path());
    ASSERT_TRUE(wait_for_entry(cache, run, [&](const std::string& name) {
      return is_spill_dir_with_segment(cache, name);
    }));
    run.signal(SIGKILL);
    run.wait();
  }
  ASSERT_THAT(leftovers(cache), ::testing::SizeIs(1));
  const std::vector<std::string> killed_runs = leftovers(cache);
  // Beside it: the staging directory and an entry moved aside of dead runs,
  // and a live run's spill directory, held by this process.
  const std::string hex = repo_->head();
  const std::vector<std::string> dead = {hex + ".staging.1.1f", hex + ".replaced.1.31"};
  for (const std::string& name : dead) fs::create_directories(cache + "/" + name + "/sub");
  const std::string live = cache + "/velto-spill-Live00";
  fs::create_directory(live);
  auto lock = tandel::platform::DirectoryLock::try_lock(live);
  ASSERT_TRUE(lock.ok() && lock->has_value());
  // And what is not this program's, whatever it is called: files, folders
  // whose names only resemble a run's, a link by a run's very name.
  const std::string outside = at("outside");
  fs::create_directories(outside);
  tandel::testing::write_file(outside + "/keep.txt", "the user's");
  const std::vector<std::string> files = {"notes.replaced.txt", hex + ".staging.2.2f",
                                          hex + ".replaced.2.2", "velto-spill-File00"};
  const std::vector<std::string> folders = {
      "backup.replaced.old",    "photos.staging.2024",           "velto-spill-mine",
      "velto-spill-Abcd123",    hex + ".staging.1.1F",           hex + ".staging.01.1f",
      hex + ".replaced.1.0x1f", hex.substr(1) + ".staging.1.1f", "x" + hex + ".replaced.1.1"};
  for (const std::string& name : files) tandel::testing::write_file(cache + "/" + name, "mine");
  for (const std::string& name : folders) {
    fs::create_directories(cache + "/" + name);
    tandel::testing::write_file(cache + "/" + name + "/data", "mine");
  }
  fs::create_directory_symlink(outside, cache + "/velto-spill-Link00");

  const auto next = run_veltoctl(args(cache));
  ASSERT_TRUE(parse_result(next.out).success) << next.out;
  for (const std::string& name : killed_runs) EXPECT_FALSE(fs::exists(cache + "/" + name)) << name;
  for (const std::string& name : dead) EXPECT_FALSE(fs::exists(cache + "/" + name)) << name;
  EXPECT_TRUE(fs::is_directory(live));
  for (const std::string& name : files) {
    EXPECT_EQ(tandel::testing::read_file(cache + "/" + name), "mine") << name;
  }
  for (const std::string& name : folders) {
    EXPECT_EQ(tandel::testing::read_file(cache + "/" + name + "/data"), "mine") << name;
  }
  EXPECT_TRUE(fs::is_symlink(cache + "/velto-spill-Link00"));
  EXPECT_EQ(tandel::testing::read_file(outside + "/keep.txt"), "the user's");
}

TEST_F(RobustnessTest, EveryRunEndsWithItsResultLine) {
  const GitRepo repo(at("repo"));
  fill_repo(repo, 5);

  {
    SCOPED_TRACE("a cache path that is not UTF-8");
    const std::string cache = at("cache-\xff");
    fs::create_directories(cache);
    const auto run = build(repo, cache);
    EXPECT_EQ(run.exit_status, 0);
    const ResultLine line = parse_result(run.out);
    EXPECT_FALSE(line.success);
    EXPECT_THAT(line.error, HasSubstr("not valid UTF-8"));
    EXPECT_EQ(run.err, "");  // refused before any work
    EXPECT_THAT(list_dir(cache), IsEmpty());
  }
  {
    SCOPED_TRACE("a worktree whose path is not UTF-8, with the default cache directory");
    const std::string dir = at("work-\xfe");
    fs::create_directories(dir);
    const GitRepo odd(dir + "/repo");
    fill_repo(odd, 3);
    const auto run = run_veltoctl({"build", "--worktree", odd.dir()});
    EXPECT_EQ(run.exit_status, 0);
    const ResultLine line = parse_result(run.out);
    EXPECT_FALSE(line.success);
    EXPECT_THAT(line.error, HasSubstr("not valid UTF-8"));
    EXPECT_EQ(run.err, "");
  }
  {
    SCOPED_TRACE("standard error closed");
    const std::string cache = new_cache();
    const auto run = run_command({"sh", "-c", "exec \"$0\" \"$@\" 2>&-", VELTOCTL_PATH, "build",
                                  "--worktree", repo.dir(), "--cache-path", cache});
    EXPECT_EQ(run.exit_status, 0);
    const ResultLine line = parse_result(run.out);
    EXPECT_TRUE(line.success) << line.error;
    EXPECT_EQ(line.count, 5u);
  }
  // FIFOs where the build would otherwise open them: a .gitmodules in the
  // worktree counts as absent, a shallow file is refused.
  struct Fifo {
    std::string path;
    const char* refused_with;  // null: the build succeeds
  };
  for (const Fifo& fifo :
       {Fifo{repo.dir() + "/.gitmodules", nullptr},
        Fifo{repo.git_dir() + "/shallow", "shallow file is not a regular file: "},
        Fifo{repo.git_dir() + "/index", "failed to read the git index "}}) {
    SCOPED_TRACE(fifo.path);
    const std::string kept = at("kept");
    const bool existed = fs::exists(fifo.path);
    if (existed) fs::rename(fifo.path, kept);
    ASSERT_EQ(::mkfifo(fifo.path.c_str(), 0600), 0);
    const auto run = run_veltoctl({"build", "--worktree", repo.dir(), "--cache-path", new_cache()},
                                  with_timeout(std::chrono::seconds(60)));
    fs::remove(fifo.path);
    if (existed) fs::rename(kept, fifo.path);
    EXPECT_EQ(run.exit_status, 0);
    const ResultLine line = parse_result(run.out);
    if (fifo.refused_with == nullptr) {
      EXPECT_TRUE(line.success) << line.error;
      EXPECT_EQ(line.count, 5u);
    } else {
      EXPECT_FALSE(line.success);
      EXPECT_THAT(line.error, StartsWith(fifo.refused_with));
    }
  }
}

// Commit-graph files that are a FIFO, or a link to /dev/zero, count as no
// graph: the run neither waits for a writer nor reads without end. Each run
// is bounded in time and address space, so that a regression fails here
// instead of waiting or filling the machine's memory.
TEST_F(RobustnessTest, GraphFilesThatAreNoRegularFilesCountAsNoGraph) {
  const GitRepo repo(at("repo"));
  for (int i = 0; i < 3; ++i) {
    repo.write("f.txt", file_text(i, 3));
    repo.commit_all("first " + std::to_string(i));
  }
  repo.run({"commit-graph", "write", "--reachable", "--split=no-merge"});
  for (int i = 0; i < 2; ++i) {
    repo.write("g.txt", file_text(i, 3));
    repo.commit_all("second " + std::to_string(i));
  }
  repo.run({"commit-graph", "write", "--reachable", "--split=no-merge"});
  const std::string info = repo.git_dir() + "/objects/info";
  const std::string chain = info + "/commit-graphs/commit-graph-chain";
  const std::string layers = tandel::testing::read_file(chain);
  ASSERT_EQ(layers.size(), 82u) << layers;
  const std::string base_layer = info + "/commit-graphs/graph-" + layers.substr(0, 40) + ".graph";
  const std::string top_layer = info + "/commit-graphs/graph-" + layers.substr(41, 40) + ".graph";

  struct Case {
    std::string path;
    bool fifo;  // else a link to /dev/zero
  };
  for (const Case& c :
       {Case{info + "/commit-graph", true}, Case{info + "/commit-graph", false}, Case{chain, true},
        Case{chain, false}, Case{base_layer, true}, Case{top_layer, false}}) {
    SCOPED_TRACE(c.path + (c.fifo ? " as a FIFO" : " as a link to /dev/zero"));
    const std::string kept = at("kept");
    const bool existed = fs::exists(c.path);
    if (existed) fs::rename(c.path, kept);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", c.path);
    }
    const std::string cache = new_cache();
    tandel::testing::CommandOptions options = with_timeout(std::chrono::seconds(60));
    const auto run =
        run_command({"sh", "-c", "ulimit -v 2000000 && exec \"$0\" \"$@\"", VELTOCTL_PATH, "build",
                     "--worktree", repo.dir(), "--cache-path", cache, "-M", "64"},
                    options);
    fs::remove(c.path);
    if (existed) fs::rename(kept, c.path);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    const ResultLine line = parse_result(run.out);
    EXPECT_TRUE(line.success) << line.error;
    if (!line.success) continue;
    EXPECT_EQ(line.count, 2u);
    EXPECT_EQ(read_index_or_fail(line.path).json.git_revision, 5u);
  }
}

// The process that starts is the one that builds, under its own name, also
// when a loader or a tool starts it: veltoctl never starts itself again. The
// git index is removed, as a large worktree's would be a reason for a
// program to pick its heap at start.
TEST_F(RobustnessTest, RunsAsTheProcessThatWasStarted) {
  const GitRepo repo(at("repo"));
  fill_repo(repo, 5);
  fs::remove(repo.git_dir() + "/index");
  const std::vector<std::string> build_args = {"build", "--worktree", repo.dir()};
  {
    SCOPED_TRACE("its name while it runs");
    // Standard output is a full pipe: the result line waits until it is read,
    // with the process still there to look at once it has named its memory
    // limit on standard error.
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK), 0);
    for (char block[4096] = {}; ::write(pipe_ends[1], block, sizeof block) > 0;) {
    }
    ::fcntl(pipe_ends[1], F_SETFL, 0);
    std::vector<std::string> argv = {VELTOCTL_PATH, "build",        "--worktree",
                                     repo.dir(),    "--cache-path", new_cache()};
    std::vector<char*> pointers;
    for (auto& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const std::string err_path = at("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    std::string name;
    for (int tries = 0; tries < 2400 && name.empty(); ++tries) {
      std::error_code ec;
      if (fs::file_size(err_path, ec) > 0) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, name);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    std::string out;
    char buffer[4096];
    ::fcntl(pipe_ends[0], F_SETFL, 0);
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(name, fs::path(VELTOCTL_PATH).filename().string().substr(0, 15));
    EXPECT_THAT(out, HasSubstr("{\"success\":[5,"));
  }
  struct Starter {
    std::string program;  // skipped where it is not installed
    std::vector<std::string> args;
  };
  for (const Starter& starter : {Starter{"/lib64/ld-linux-x86-64.so.2", {}},
                                 Starter{"/usr/bin/valgrind", {"--tool=none", "-q"}}}) {
    SCOPED_TRACE(starter.program);
    if (!fs::exists(starter.program)) continue;
    std::vector<std::string> argv = {starter.program};
    argv.insert(argv.end(), starter.args.begin(), starter.args.end());
    argv.push_back(VELTOCTL_PATH);
    argv.insert(argv.end(), build_args.begin(), build_args.end());
    argv.insert(argv.end(), {"--cache-path", new_cache()});
    const auto run = run_command(argv, with_threads(2));
    EXPECT_EQ(run.exit_status, 0) << run.err;
    const ResultLine line = parse_result(run.out);
    EXPECT_TRUE(line.success) << line.error;
    EXPECT_EQ(line.count, 5u);
  }
}

// Memory that cannot be had ends the build with an error line, not an abort.
// The second repository has enough distinct words that the postings tables
// run out of memory in the middle of growing their lists' storage, after
// which other workers go on inserting until they see the failure.
TEST_F(RobustnessTest, AnAllocationFailureIsAnErrorLine) {
  const GitRepo repo(at("repo"));
  fill_repo(repo, 200, 200);
  const GitRepo words(at("words"));
  std::uint32_t state = 1;
  const auto next_word = [&state] {
    std::string word;
    state = state * 1103515245u + 12345u;
    for (std::uint32_t n = 3 + (state >> 16) % 10, x = state; n > 0; --n, x = x * 69069u + 1u) {
      word += static_cast<char>('a' + (x >> 24) % 26);
    }
    return word;
  };
  for (int file = 0; file < 300; ++file) {
    std::string text;
    for (int line = 0; line < 300; ++line) {
      for (int w = 0; w < 8; ++w) text += next_word() + (w == 7 ? "\n" : " ");
    }
    words.write("w" + std::to_string(file) + ".txt", text);
  }
  words.commit_all();

  int failures = 0;
  const std::vector<std::pair<const GitRepo*, std::vector<int>>> runs = {
      {&repo, {50, 60, 80, 100, 150, 200, 300, 400, 600, 800}},
      {&words, {93, 96, 99, 102, 105, 108}},
  };
  for (const auto& [source, limits] : runs) {
    for (const int megabytes : limits) {
      SCOPED_TRACE(source->dir() + " under " + std::to_string(megabytes) + " MiB of address space");
      const std::string cache = new_cache();
      const auto run = run_command(
          {"sh", "-c", "ulimit -v " + std::to_string(megabytes * 1024) + " && exec \"$0\" \"$@\"",
           VELTOCTL_PATH, "build", "--worktree", source->dir(), "--cache-path", cache},
          with_threads(2));
      EXPECT_EQ(run.exit_status, 0) << run.err;
      const ResultLine line = parse_result(run.out);
      if (!line.success) {
        ++failures;
        EXPECT_FALSE(line.error.empty());
      }
      EXPECT_THAT(leftovers(cache), IsEmpty());
    }
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
