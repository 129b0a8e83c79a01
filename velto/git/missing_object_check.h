// Whether an object that libgit2 reports as not found is lawfully absent.
//
// libgit2 passes over what it cannot use as if it held nothing: an
// alternates line that names a folder that is gone or cannot be read, and a
// pack that it cannot open or read (out of file descriptors, no permission,
// a missing or damaged index, a pack whose size or trailing checksum differs
// from what its index records). It then reports the object not found. A
// build must not take such an object for one a partial clone left out: it
// checks the object folders and their packs itself, through the platform's
// file reads, before it skips one, and only a partial clone may lack an
// object at all.
//
// The checks run only once an object is not found, so that a build whose
// objects are all there pays nothing for them. They read every index whole,
// and keep of each the ids that the lookups after them need: all of them
// while the ids of all indexes fit in a budget, else every n-th, which
// leaves a short run of ids to read from the index for each lookup. No file
// stays open between lookups.
//
// An ObjectLookup looks objects up in one object database without listing
// its pack folders after every object it does not find.
//
// Threading: one MissingObjectCheck is shared by every worker of a build;
// its methods may be called from any number of threads at once. An
// ObjectLookup is used by the one thread that uses its object database.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <git2.h>

#include "base/error.h"
#include "velto/git/pack_index.h"
#include "velto/git/repository.h"

namespace tandel::velto::git {

class MissingObjectCheck {
 public:
  // What the ids kept of all indexes take at most, by default: those of
  // 800,000 objects, all of them in most repositories.
  static constexpr std::uint64_t kKeptIdBytes = std::uint64_t{16} << 20;

  // The object folders `folders` (each with its "pack" folder), whose
  // alternates and packs are checked on the first call of `find`, of a
  // repository that is a partial clone or not; the ids kept of the indexes
  // take at most `kept_id_bytes`.
  MissingObjectCheck(ObjectFolders folders, bool partial_clone,
                     std::uint64_t kept_id_bytes = kKeptIdBytes);
  // The object folders of `repo` and its alternates, and whether it is a
  // partial clone (is_partial_clone).
  static std::shared_ptr<MissingObjectCheck> for_repository(git_repository* repo);
  MissingObjectCheck(const MissingObjectCheck&) = delete;
  MissingObjectCheck& operator=(const MissingObjectCheck&) = delete;

  // The path of a pack whose index lists `id`; nothing when no pack does and
  // every alternates line and every pack could be used. Errors, each naming
  // what failed and why: an alternates line whose folder does not exist or
  // cannot be read (or an alternates file that cannot be read); a pack folder
  // that cannot be listed; a pack without its index; an index or a pack that
  // cannot be opened or read, a damaged index (its trailing checksum
  // included), a pack that is no pack or whose object count or checksum
  // differs from its index's. A failure is found once, on the first call,
  // and given by every later one.
  tandel::Result<std::optional<std::string>> find(const git_oid& id);

  // Whether objects of the repository may be missing: only a partial
  // clone's may.
  bool partial_clone() const { return partial_clone_; }

  // The object folders checked.
  const ObjectFolders& folders() const { return folders_; }

 private:
  using PackId = std::array<unsigned char, kPackIdBytes>;
  struct Pack {
    std::string pack_path;
    std::string index_path;
    PackIndexLayout layout;
    // The ids at positions 0, kept_every_, 2 kept_every_, ... of the index.
    std::vector<PackId> kept_ids;
  };

  // Checks the alternates and every pack, once.
  tandel::Status check_folders();
  // Fills listed_starts_ and listed_start_bounds_ from packs_.
  void index_listed_starts();
  // False when no pack can list `id`: every id is kept, and none starts
  // as it does.
  bool may_be_listed(const git_oid& id) const;
  // Whether the index of `pack` lists `id`.
  tandel::Result<bool> lists(const Pack& pack, const PackId& id) const;

  const ObjectFolders folders_;
  const bool partial_clone_;
  const std::uint64_t kept_id_bytes_;
  // The outcome of check_folders, and what it found: the packs, and how far
  // apart the kept ids of an index lie (a power of two). Written once, by the
  // first call of `find`; read-only after. Every worker calls `find` for
  // every absent object: a lock held for each call kept them waiting on
  // each other.
  std::once_flag checked_once_;
  tandel::Status checked_;
  std::vector<Pack> packs_;
  std::uint64_t kept_every_ = 1;
  // When every id is kept: the first 8 bytes of the ids of all packs
  // together, read as big-endian numbers and sorted, and where those of each
  // 16-bit start begin. An id whose start is not among them is listed by no
  // pack, which one search tells where a search per pack took as long as
  // the rest of an absent blob's handling together.
  std::vector<std::uint64_t> listed_starts_;
  std::vector<std::uint32_t> listed_start_bounds_;
};

// Whether objects are in one object database. libgit2 lists every pack
// folder again after each lookup that finds nothing, to see packs that
// arrived meanwhile; in a partial clone, where most blobs are lawfully
// absent, those listings cost more than the reads. Here a lookup that finds
// nothing refreshes the database's pack list only when a pack folder's
// modification time moved since the last refresh (a pack added, removed or
// renamed moves it), or was too recent then to be trusted: a change within
// the file system's granularity of that reading may have left the time as
// it was. The times are read before each refresh, so that a change during
// one moves them past what was kept.
//
// Threading: used by the one thread that uses the object database.
class ObjectLookup {
 public:
  // How close to the clock a folder's time may be and still not show every
  // later change: FAT keeps times to 2 s, other file systems finer.
  static constexpr std::chrono::seconds kTimeGranularity{2};

  using Time = std::chrono::system_clock::time_point;
  // How a folder's modification time is read: nothing where there is no
  // folder. platform::modification_time, unless a test stands in for it.
  using FolderTime = std::function<tandel::Result<std::optional<Time>>(const std::string& path)>;

  // `odb` reads the object folders `folders` (their usable ones) and must
  // outlive this.
  ObjectLookup(git_odb* odb, const ObjectFolders& folders);
  ObjectLookup(git_odb* odb, const ObjectFolders& folders, FolderTime folder_time);
  ObjectLookup(const ObjectLookup&) = delete;
  ObjectLookup& operator=(const ObjectLookup&) = delete;

  // Whether `id` is in the database: looked up as the pack list stands,
  // then, when it is not there and a pack folder may have changed, once more
  // after a refresh of the list. Errors: libgit2's, of a lookup or a refresh.
  tandel::Result<bool> contains(const git_oid& id);

  // How many times `contains` refreshed the pack list.
  std::uint64_t refreshes() const { return refreshes_; }

 private:
  git_odb* const odb_;
  const std::vector<std::string> pack_folders_;
  const FolderTime folder_time_;
  // Each pack folder's time at the last refresh; nothing where there was no
  // folder or its time could not be read.
  std::vector<std::optional<Time>> times_;
  // Whether every time in times_ would show a later change; false before
  // the first refresh.
  bool times_trusted_ = false;
  std::uint64_t refreshes_ = 0;
};

// Whether `repo` is a partial clone as git recognises one: its own
// configuration sets extensions.partialClone, or any configuration names a
// remote with promisor = true. A configuration that cannot be read counts as
// none.
bool is_partial_clone(git_repository* repo);

// lookup_error's, except for an object that is lawfully absent: `repo` is a
// partial clone, every alternates line and every pack can be used, and no
// pack lists `id`; then nothing.
std::optional<tandel::Error> lookup_error_unless_absent(int rc, const ObjectId& id,
                                                        git_repository* repo);

// The error of a lookup of `id` in `repo` that failed with libgit2's code
// `rc`: for "not found", the alternates' or the packs' failure, or that a
// pack lists the object but it could not be read from it, or else "An object
// with id <hex> could not be found"; libgit2's message for any other code.
tandel::Error lookup_error(int rc, const ObjectId& id, git_repository* repo);

}  // namespace tandel::velto::git
