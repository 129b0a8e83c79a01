#include "velto/git/index_file.h"

#include <optional>
#include <string>
#include <vector>

#include <git2/oid.h>
#include <gtest/gtest.h>

#include "platform/test_folder.h"
#include "testing/support.h"

namespace tandel::velto::git {
namespace {

using tandel::testing::GitRepo;
using tandel::testing::read_file;

std::string hex_of(const std::optional<git_oid>& id) {
  if (!id) return "none";
  char text[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(text, sizeof text, &*id);
  return text;
}

// The id git gives the index entry `name` (":path", ":2:path"), or "none".
std::string git_id(const GitRepo& repo, const std::string& name) {
  const tandel::testing::CommandResult run =
      tandel::testing::run_command({"git", "-C", repo.dir(), "rev-parse", "-q", "--verify", name});
  if (run.exit_status != 0) return "none";
  return run.out.substr(0, run.out.find('\n'));
}

class IndexFileTest : public platform::TestFolder {
 protected:
  static std::string index_bytes(const GitRepo& repo) {
    return read_file(repo.git_dir() + "/index");
  }
};

TEST_F(IndexFileTest, FindsThePathInEveryVersionAmongPathsAroundIt) {
  const GitRepo repo(path("repo"));
  // Paths that sort before, around and after the one looked up; a long one
  // gives version 4 a prefix to strip.
  for (const std::string& name :
       std::vector<std::string>{"!first", ".a", ".gitattributes", ".gitmodules", ".gitmodules.d/x",
                                ".gitmodulesz", "a.c", "a/b", "z"}) {
    repo.write(name, "content of " + name + "\n");
  }
  repo.commit_all();
  // A path longer than its length field can say, entered without a file.
  std::string long_path = "dir";
  while (long_path.size() < 4200) long_path += "/" + std::string(99, 'n');
  const std::string blob = repo.run({"hash-object", "-w", "--stdin"}, "long\n");
  repo.run({"update-index", "--add", "--cacheinfo",
            "100644," + blob.substr(0, blob.find('\n')) + "," + long_path});
  // An intent-to-add entry carries the extended flags that version 3 has.
  repo.write("new file", "not yet added\n");
  repo.run({"add", "-N", "new file"});
  for (const char* version : {"2", "3", "4"}) {
    SCOPED_TRACE(std::string("version ") + version);
    if (std::string(version) == "2") {
      // Version 2 cannot hold the intent-to-add entry.
      repo.run({"rm", "-q", "--cached", "new file"});
    } else {
      repo.run({"add", "-N", "new file"});
    }
    repo.run({"update-index", "--index-version", version});
    const std::string bytes = index_bytes(repo);
    ASSERT_EQ(bytes[7], version[0] - '0');
    for (const std::string& path :
         std::vector<std::string>{".gitmodules", "a.c", "a/b", "z", "!first", long_path}) {
      SCOPED_TRACE(path);
      const auto match = find_index_file_entry(bytes, path);
      ASSERT_TRUE(match.ok()) << match.error().message();
      EXPECT_EQ(hex_of(match->merged), git_id(repo, ":" + path));
      EXPECT_FALSE(match->ours.has_value());
    }
    for (const char* absent : {"", ".git", ".gitmodule", "dir", "zz", "a/", "a"}) {
      SCOPED_TRACE(absent);
      const auto match = find_index_file_entry(bytes, absent);
      ASSERT_TRUE(match.ok()) << match.error().message();
      EXPECT_FALSE(match->merged || match->ours);
    }
  }
}

TEST_F(IndexFileTest, AConflictGivesOursAndNoMergedEntry) {
  const GitRepo repo(path("conflict"));
  repo.write(".gitmodules", "base\n");
  repo.write("b", "b\n");
  repo.commit_all("base");
  repo.run({"checkout", "-q", "-b", "theirs"});
  repo.write(".gitmodules", "theirs\n");
  repo.commit_all("theirs");
  repo.run({"checkout", "-q", "main"});
  repo.write(".gitmodules", "ours\n");
  repo.commit_all("ours");
  tandel::testing::run_command({"git", "-C", repo.dir(), "merge", "-q", "theirs"});
  const auto match = find_index_file_entry(index_bytes(repo), ".gitmodules");
  ASSERT_TRUE(match.ok()) << match.error().message();
  EXPECT_FALSE(match->merged.has_value());
  EXPECT_EQ(hex_of(match->ours), git_id(repo, ":2:.gitmodules"));
  EXPECT_NE(hex_of(match->ours), git_id(repo, ":3:.gitmodules"));
}

TEST_F(IndexFileTest, FilesThisReaderDoesNotKnowAreErrors) {
  const GitRepo repo(path("odd"));
  repo.write(".gitmodules", "x\n");
  repo.write("a/b", "y\n");
  repo.commit_all();
  const std::string good = index_bytes(repo);
  ASSERT_TRUE(find_index_file_entry(good, ".gitmodules").ok());

  // Cut anywhere, the file is an error, or (cut after its entries, as the
  // checksum is not checked) gives the same entry; nothing is read past its
  // end.
  const std::string whole = hex_of(find_index_file_entry(good, ".gitmodules")->merged);
  for (std::size_t size = 0; size + 1 < good.size(); ++size) {
    const std::string cut(good.data(), size);  // its own buffer, for the sanitizers
    const auto match = find_index_file_entry(cut, ".gitmodules");
    if (match.ok()) {
      EXPECT_EQ(hex_of(match->merged), whole) << size;
    }
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string signature = good;
  signature[0] = 'X';
  std::string version_1 = good;
  version_1[7] = 1;
  std::string version_5 = good;
  version_5[7] = 5;
  // Two entries more than the file holds: the checksum is read as an entry.
  std::string count = good;
  count[11] = static_cast<char>(count[11] + 2);
  for (const Case& c : {Case{"signature", signature}, Case{"version 1", version_1},
                        Case{"version 5", version_5}, Case{"entry count", count}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(find_index_file_entry(c.bytes, ".gitmodules").ok());
  }

  // A split index keeps most entries in a shared file, named by a mandatory
  // extension: without the file it cannot be read.
  repo.run({"update-index", "--split-index"});
  EXPECT_FALSE(find_index_file_entry(index_bytes(repo), ".gitmodules").ok());
  const auto unknown = [&](const std::string&) -> tandel::Result<std::string> {
    return tandel::Error("no shared index here");
  };
  const auto without_shared = find_index_file_entry(index_bytes(repo), ".gitmodules", unknown);
  ASSERT_FALSE(without_shared.ok());
  EXPECT_EQ(without_shared.error().message(), "no shared index here");
}

// The shared index files of `repo`'s git directory, by name.
SharedIndexSource shared_files(const GitRepo& repo) {
  return [dir = repo.git_dir()](const std::string& name) -> tandel::Result<std::string> {
    return read_file(dir + "/" + name);
  };
}

// Split and sparse indexes of every version give each path the entry git
// gives it, whatever git put in the split file and what in the shared one:
// entries kept, replaced, deleted and added since the shared index was
// written. (Git makes no index that is both.)
TEST_F(IndexFileTest, SplitAndSparseIndexesGiveGitsEntries) {
  struct Case {
    const char* name;
    const char* version;
    bool split;
    bool sparse;
  };
  for (const Case& c :
       {Case{"split, version 2", "2", true, false}, Case{"split, version 4", "4", true, false},
        Case{"sparse, version 3", "3", false, true}, Case{"sparse, version 4", "4", false, true}}) {
    SCOPED_TRACE(c.name);
    const GitRepo repo(path(std::string("repo-") + c.version + (c.split ? "-split" : "") +
                            (c.sparse ? "-sparse" : "")));
    for (const std::string& name : std::vector<std::string>{".gitmodules", "a/b/x", "a/c", "kept",
                                                            "removed", "top/in/cone", "z"}) {
      repo.write(name, "first " + name + "\n");
    }
    repo.commit_all();
    repo.run({"update-index", "--index-version", c.version});
    if (c.sparse) repo.run({"sparse-checkout", "set", "--sparse-index", "top"});
    if (c.split) repo.run({"update-index", "--split-index"});
    // Changes after the shared index was written go into the split file.
    repo.write(".gitmodules", "changed\n");
    repo.write("added", "new\n");
    repo.run({"add", ".gitmodules", "added"});
    repo.run({"rm", "-q", "--cached", "removed"});
    const std::string bytes = index_bytes(repo);
    if (c.split) {
      ASSERT_NE(bytes.find("link"), std::string::npos);
    }
    if (c.sparse) {
      ASSERT_NE(bytes.find("sdir"), std::string::npos);
    }
    for (const std::string& name : std::vector<std::string>{
             ".gitmodules", "added", "kept", "removed", "top/in/cone", "z", "nothing"}) {
      SCOPED_TRACE(name);
      const auto match = find_index_file_entry(bytes, name, shared_files(repo));
      ASSERT_TRUE(match.ok()) << match.error().message();
      EXPECT_EQ(hex_of(match->merged), git_id(repo, ":" + name));
    }
  }
}

// A mandatory extension this reader does not know still fails the read, as
// it fails git's.
TEST_F(IndexFileTest, AnUnknownMandatoryExtensionIsAnError) {
  const GitRepo repo(path("unknown"));
  repo.write(".gitmodules", "x\n");
  repo.commit_all();
  std::string bytes = index_bytes(repo);
  // An extension "zzzz" of 4 bytes before the checksum.
  bytes.insert(bytes.size() - 20, std::string("zzzz\0\0\0\4data", 12));
  const auto match = find_index_file_entry(bytes, ".gitmodules");
  ASSERT_FALSE(match.ok());
  EXPECT_EQ(match.error().message(), "git index file: extension this reader does not know");
  bytes[bytes.size() - 32] = 'Z';  // optional now
  EXPECT_TRUE(find_index_file_entry(bytes, ".gitmodules").ok());
}

}  // namespace
}  // namespace tandel::velto::git
