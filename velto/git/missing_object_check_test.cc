#include "velto/git/missing_object_check.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/files.h"
#include "testing/support.h"
#include "velto/git/pack_index.h"

namespace tandel::velto::git {
namespace {

namespace fs = std::filesystem;
using tandel::testing::GitRepo;
using tandel::testing::TempDirTest;
using namespace std::chrono_literals;

git_oid oid_of(const std::string& hex) {
  git_oid oid;
  EXPECT_EQ(git_oid_fromstr(&oid, hex.c_str()), 0) << hex;
  return oid;
}

// Two packs of two commits, and the objects' ids.
struct TwoPacks {
  explicit TwoPacks(const std::string& dir) : repo(dir) {
    repo.write("a.txt", "first\n");
    repo.commit_all("one");
    repo.run({"repack", "-q"});
    repo.write("b.txt", "second\n");
    repo.commit_all("two");
    repo.run({"repack", "-q"});
    first = repo.run({"rev-parse", "HEAD:a.txt"});
    second = repo.run({"rev-parse", "HEAD:b.txt"});
    pack_dir = repo.git_dir() + "/objects/pack";
    for (const auto& entry : fs::directory_iterator(tandel::platform::fs_path(pack_dir))) {
      // '/' alone, as git, which gets these paths, reads them on every system.
      if (entry.path().extension() == ".pack") {
        packs.push_back(pack_dir + "/" + tandel::platform::path_text(entry.path().filename()));
      }
    }
  }
  // The pack that holds `hex`, found with git.
  std::string pack_of(const std::string& hex) const {
    for (const std::string& pack : packs) {
      const std::string idx = pack.substr(0, pack.size() - 5) + ".idx";
      tandel::testing::CommandOptions options;
      options.input = tandel::testing::read_file(idx);
      const auto listed = tandel::testing::run_command({"git", "show-index"}, options);
      if (listed.out.find(hex) != std::string::npos) return pack;
    }
    ADD_FAILURE() << "no pack holds " << hex;
    return "";
  }

  GitRepo repo;
  std::string first;
  std::string second;
  std::string pack_dir;
  std::vector<std::string> packs;
};

// The file name of a pack path (separators differ between systems), or
// what went wrong.
std::string name_of(const std::string& pack) {
  return std::string(tandel::base::last_path_name(pack));
}
std::string name_of(const tandel::Result<std::optional<std::string>>& found) {
  if (!found.ok()) return found.error().message();
  return found->has_value() ? name_of(**found) : "nothing";
}

// The object folder `path` alone, of a repository that is no partial clone.
MissingObjectCheck check_of(const std::string& path) {
  return MissingObjectCheck(ObjectFolders{{{path, 0}}, {}}, false);
}

// Changes the byte at `offset` of `file`.
void flip_byte(const std::string& file, std::uintmax_t offset) {
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  stream.seekg(static_cast<std::streamoff>(offset));
  const char byte = static_cast<char>(stream.get() ^ 0x01);
  stream.seekp(static_cast<std::streamoff>(offset));
  stream.put(byte);
}

// Moves the first object of the version 2 index `idx` into the fan-out
// bucket before its own, as one changed fan-out entry would: the table still
// ascends, and the object can no longer be found.
void hide_first_object(const std::string& idx) {
  std::string bytes = tandel::testing::read_file(idx);
  const auto entry = [&](std::size_t bucket) { return 8 + 4 * bucket; };
  std::size_t bucket = 1;
  while (bucket < 256 && bytes[entry(bucket) + 3] == 0) ++bucket;
  ASSERT_LT(bucket, 256u);
  bytes.replace(entry(bucket - 1), 4, bytes.substr(entry(bucket), 4));
  fs::permissions(idx, fs::perms::owner_write, fs::perm_options::add);
  tandel::testing::write_file(idx, bytes);
}

using MissingObjectCheckTest = TempDirTest;

TEST_F(MissingObjectCheckTest, FindsTheObjectsOfReadablePacksAndNothingElse) {
  const TwoPacks fixture(temp_.join("repo"));
  ASSERT_EQ(fixture.packs.size(), 2u);
  MissingObjectCheck check = check_of(fixture.repo.git_dir() + "/objects");
  EXPECT_EQ(name_of(check.find(oid_of(fixture.first))), name_of(fixture.pack_of(fixture.first)));
  EXPECT_EQ(name_of(check.find(oid_of(fixture.second))), name_of(fixture.pack_of(fixture.second)));
  EXPECT_EQ(check.find(oid_of(std::string(40, '0'))).value(), std::nullopt);
  EXPECT_EQ(check.find(oid_of(std::string(40, 'f'))).value(), std::nullopt);
  // No pack folder at all: nothing is in a pack.
  MissingObjectCheck none = check_of(temp_.join("no-objects"));
  EXPECT_EQ(none.find(oid_of(fixture.first)).value(), std::nullopt);
}

// Each way a pack cannot be used is an error that names the pack and says
// why, for an object in any pack or in none.
TEST_F(MissingObjectCheckTest, APackThatCannotBeUsedIsAnErrorNamingIt) {
  const auto cut = [](const std::string& file, std::uintmax_t bytes) {
    fs::resize_file(file, fs::file_size(file) - bytes);
  };
  const auto idx_of = [](const std::string& pack) {
    return pack.substr(0, pack.size() - 5) + ".idx";
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& pack)> damage;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no index", [&](const std::string& p) { fs::remove(idx_of(p)); },
       "cannot open the index of pack"},
      {"an index cut short", [&](const std::string& p) { cut(idx_of(p), 7); },
       "damaged index of pack"},
      {"a pack cut short", [&](const std::string& p) { cut(p, 30); }, "damaged pack"},
      {"a damaged checksum", tandel::testing::flip_last_byte,
       "its checksum differs from the one its index records"},
      // What the index's own checksum alone finds: a fan-out entry (of
      // version 2, after the 8-byte header) or an object id changed.
      {"a changed fan-out entry in the index",
       [&](const std::string& p) { hide_first_object(idx_of(p)); },
       "its checksum does not match its content"},
      {"a flipped object id in the index",
       [&](const std::string& p) { flip_byte(idx_of(p), 8 + 256 * 4 + 5); },
       "its checksum does not match its content"},
      {"a pack that is a folder",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoPacks fixture(temp_.join(std::string("repo-") + c.name));
    const std::string victim = fixture.pack_of(fixture.first);
    fs::permissions(victim, fs::perms::owner_write, fs::perm_options::add);
    if (fs::exists(idx_of(victim))) {
      fs::permissions(idx_of(victim), fs::perms::owner_write, fs::perm_options::add);
    }
    c.damage(victim);
    MissingObjectCheck check = check_of(fixture.repo.git_dir() + "/objects");
    for (const std::string& hex : {fixture.first, fixture.second, std::string(40, '0')}) {
      const auto found = check.find(oid_of(hex));
      ASSERT_FALSE(found.ok());
      EXPECT_NE(found.error().message().find(c.message), std::string::npos)
          << found.error().message();
      EXPECT_NE(found.error().message().find(name_of(victim)), std::string::npos)
          << found.error().message();
    }
  }
}

// An alternates line that cannot be used fails every lookup, before any
// pack is read, with the error that names it.
TEST_F(MissingObjectCheckTest, AnUnusableAlternatesLineIsTheError) {
  const TwoPacks fixture(temp_.join("repo"));
  MissingObjectCheck check(
      ObjectFolders{{{fixture.repo.git_dir() + "/objects", 0}}, {tandel::Error("line 2 of it")}},
      true);
  const auto found = check.find(oid_of(fixture.first));
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(), "line 2 of it");
}

// A partial clone as git recognises one: extensions.partialClone in the
// repository's own configuration, or a remote with promisor = true.
TEST_F(MissingObjectCheckTest, PartialClonesAreThoseGitRecognises) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> config;
    bool partial;
  };
  const Case cases[] = {
      {"an ordinary repository", {{"remote.origin.url", "/x"}}, false},
      {"extensions.partialClone", {{"extensions.partialClone", "origin"}}, true},
      {"a promisor remote", {{"remote.origin.promisor", "true"}}, true},
      {"a promisor remote of another name", {{"remote.Up-Stream.promisor", "yes"}}, true},
      {"promisor = false", {{"remote.origin.promisor", "false"}}, false},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GitRepo repo(temp_.join("repo-" + std::to_string(number++)));
    repo.commit_all("empty");
    for (const auto& setting : c.config) repo.run({"config", setting[0], setting[1]});
    auto opened = Repository::open(repo.dir());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(is_partial_clone(opened->raw()), c.partial);
  }
}

// Version 1 indexes, which old git wrote, are read too.
TEST_F(MissingObjectCheckTest, VersionOneIndexesAreRead) {
  const TwoPacks fixture(temp_.join("repo"));
  for (const std::string& pack : fixture.packs) {
    const std::string idx = pack.substr(0, pack.size() - 5) + ".idx";
    fs::permissions(idx, fs::perms::owner_write, fs::perm_options::add);
    fs::remove(idx);
    fixture.repo.run({"index-pack", "--index-version=1", "-o", idx, pack});
    const std::string head = tandel::testing::read_file(idx);
    const auto layout = parse_pack_index_head(head.substr(0, kPackIndexHeadBytes), head.size());
    ASSERT_TRUE(layout.ok()) << layout.error().message();
    EXPECT_EQ(layout->id_stride, 24u);
  }
  MissingObjectCheck check = check_of(fixture.repo.git_dir() + "/objects");
  EXPECT_EQ(name_of(check.find(oid_of(fixture.first))), name_of(fixture.pack_of(fixture.first)));
  EXPECT_EQ(check.find(oid_of(std::string(40, '0'))).value(), std::nullopt);
}

// However few of an index's ids are kept, each id it lists is found and
// the ids beside them are not: all kept, every 16th (the rest read from the
// index), the first alone; in indexes of either version.
TEST_F(MissingObjectCheckTest, FindsEveryListedIdHoweverFewIdsAreKept) {
  const GitRepo repo(temp_.join("repo"));
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) repo.write(std::to_string(i) + ".txt", std::to_string(i) + "\n");
  repo.commit_all("many");
  repo.run({"repack", "-adq"});
  const std::string pack_dir = repo.git_dir() + "/objects/pack";
  std::string pack;
  for (const std::string& name : tandel::testing::list_dir(pack_dir)) {
    if (name.ends_with(".pack")) pack = pack_dir + "/" + name;
  }
  const std::string idx = pack.substr(0, pack.size() - 5) + ".idx";
  std::vector<std::string> listed;
  std::istringstream lines(repo.run({"show-index"}, tandel::testing::read_file(idx)));
  for (std::string offset, hex, crc; lines >> offset >> hex >> crc;) listed.push_back(hex);
  ASSERT_EQ(listed.size(), kFiles + 2u);  // the blobs, a tree and a commit
  // Each listed id with its last digit changed, where that names no object.
  std::vector<std::string> beside;
  for (const std::string& hex : listed) {
    for (const char digit : {'0', 'f'}) {
      std::string near = hex.substr(0, 39) + digit;
      if (std::find(listed.begin(), listed.end(), near) == listed.end()) beside.push_back(near);
    }
  }

  for (const int version : {2, 1}) {
    if (version == 1) {
      fs::permissions(idx, fs::perms::owner_write, fs::perm_options::add);
      fs::remove(idx);
      repo.run({"index-pack", "--index-version=1", "-o", idx, pack});
    }
    // The index's size bounds its ids at 93 (86 in version 1): 120 bytes keep
    // every 16th of them, none the first alone.
    for (const std::uint64_t budget :
         {MissingObjectCheck::kKeptIdBytes, std::uint64_t{120}, std::uint64_t{0}}) {
      SCOPED_TRACE("version " + std::to_string(version) + ", " + std::to_string(budget) + " bytes");
      MissingObjectCheck check(ObjectFolders{{{repo.git_dir() + "/objects", 0}}, {}}, false,
                               budget);
      for (const std::string& hex : listed)
        EXPECT_EQ(name_of(check.find(oid_of(hex))), name_of(pack));
      for (const std::string& hex : beside) EXPECT_EQ(name_of(check.find(oid_of(hex))), "nothing");
    }
  }
}

// A packed repository, and a blob it lacks that `add_pack` brings in a pack
// of its own, as an on-demand fetch of a partial clone does.
struct ArrivingPack {
  explicit ArrivingPack(const std::string& dir) : repo(dir + "/repo"), source(dir + "/source") {
    repo.write("a.txt", "first\n");
    repo.commit_all("one");
    repo.run({"repack", "-adq"});
    present = repo.run({"rev-parse", "HEAD:a.txt"});
    arriving = source.run({"hash-object", "-w", "--stdin"}, "arriving\n");
  }
  void add_pack() const {
    source.run({"pack-objects", "-q", repo.git_dir() + "/objects/pack/pack"}, arriving + "\n");
  }

  GitRepo repo;
  GitRepo source;
  std::string present;
  std::string arriving;
};

// The object database of the repository at `dir`, and its object folders.
struct Odb {
  explicit Odb(const std::string& dir) : repo(Repository::open(dir).value()) {
    git_odb* raw = nullptr;
    EXPECT_EQ(git_repository_odb(&raw, repo.raw()), 0);
    odb.reset(raw);
    folders = object_folders(repo.raw());
  }
  Repository repo;
  OdbPtr odb;
  ObjectFolders folders;
};

using ObjectLookupTest = TempDirTest;

// With the file system's own times: a pack that arrives after an object was
// not found is read on the next lookup.
TEST_F(ObjectLookupTest, APackThatArrivesAfterAMissIsRead) {
  const ArrivingPack fixture(temp_.path());
  Odb odb(fixture.repo.dir());
  ObjectLookup lookup(odb.odb.get(), odb.folders);
  EXPECT_TRUE(lookup.contains(oid_of(fixture.present)).value());
  EXPECT_EQ(lookup.refreshes(), 0u);
  EXPECT_FALSE(lookup.contains(oid_of(fixture.arriving)).value());
  EXPECT_EQ(lookup.refreshes(), 1u);
  fixture.add_pack();
  EXPECT_TRUE(lookup.contains(oid_of(fixture.arriving)).value());
  EXPECT_EQ(lookup.refreshes(), 2u);
}

// When a miss refreshes the pack list: the first time, then only after the
// pack folder's time moved, or while the time last read could still hide a
// change (too close to the clock, ahead of it, unknown).
TEST_F(ObjectLookupTest, RefreshesOnlyWhenAPackFolderMayHaveChanged) {
  using Time = ObjectLookup::Time;
  using Reading = tandel::Result<std::optional<Time>>;
  const ArrivingPack fixture(temp_.path());
  Odb odb(fixture.repo.dir());
  const Time old = std::chrono::system_clock::now() - 1h;
  const Time ahead = std::chrono::system_clock::now() + 1h;
  std::function<Reading()> reading;
  std::vector<std::string> asked;
  ObjectLookup lookup(odb.odb.get(), odb.folders, [&](const std::string& path) {
    asked.push_back(path);
    return reading();
  });
  const auto at = [](Time time) { return [time] { return Reading(std::optional<Time>(time)); }; };
  const auto recent = [] {
    return Reading(std::optional<Time>(std::chrono::system_clock::now() - 1s));
  };
  const auto gone = [] { return Reading(std::optional<Time>()); };
  const auto failing = [] { return Reading(tandel::Error("denied (os error 5)")); };
  const std::string absent(40, 'e');

  struct Step {
    const char* what;
    std::function<Reading()> reading;
    bool add_pack;
    const std::string& id;
    bool found;
    std::uint64_t refreshes;
  };
  const Step steps[] = {
      {"the first miss", at(old), false, fixture.arriving, false, 1},
      {"an old time that stays", at(old), false, fixture.arriving, false, 1},
      // A folder does not take a pack without its time moving: while it
      // stays, the pack goes unseen.
      {"a pack, the time kept", at(old), true, fixture.arriving, false, 1},
      {"the time moved", at(old + 1s), false, fixture.arriving, true, 2},
      {"found, no refresh", at(ahead), false, fixture.arriving, true, 2},
      {"a time close to the clock", recent, false, absent, false, 3},
      {"that could hide a change", recent, false, absent, false, 4},
      {"a time ahead of the clock", at(ahead), false, absent, false, 5},
      {"that the clock has not reached", at(ahead), false, absent, false, 6},
      {"no folder", gone, false, absent, false, 7},
      {"still none", gone, false, absent, false, 7},
      {"a time that cannot be read", failing, false, absent, false, 8},
      {"nor now", failing, false, absent, false, 9},
      {"an old time again", at(old), false, absent, false, 10},
      {"and it stays", at(old), false, absent, false, 10},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    reading = step.reading;
    if (step.add_pack) fixture.add_pack();
    EXPECT_EQ(lookup.contains(oid_of(step.id)).value(), step.found);
    EXPECT_EQ(lookup.refreshes(), step.refreshes);
  }
  // Only the pack folder is watched: one object folder, one pack folder.
  ASSERT_EQ(odb.folders.usable.size(), 1u);
  for (const std::string& path : asked) {
    EXPECT_EQ(path, tandel::base::join_path(odb.folders.usable[0].path, "pack"));
  }
}

}  // namespace
}  // namespace tandel::velto::git
