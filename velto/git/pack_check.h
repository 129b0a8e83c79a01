// Whether an object that libgit2 reports as not found is really absent.
//
// libgit2 passes over a pack that it cannot open or read (out of file
// descriptors, no permission, a missing or damaged index, a pack whose size
// or trailing checksum differs from what its index records) as one that
// does not hold the object, and reports the object not found. A build must
// not take such an object for one a partial clone left out: it checks the
// packs itself, through the platform's file reads, before it skips one.
//
// Threading: one PackCheck is shared by every worker of a build; its
// methods may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <git2.h>

#include "base/error.h"
#include "base/mutex.h"
#include "velto/git/pack_index.h"

namespace tandel::velto::git {

class PackCheck {
 public:
  // The packs of `object_folders` (each with its "pack" folder), listed and
  // checked on the first call of `find`.
  explicit PackCheck(std::vector<std::string> object_folders);
  // The packs of `repo`'s object folders and its alternates'.
  static std::shared_ptr<PackCheck> for_repository(git_repository* repo);
  PackCheck(const PackCheck&) = delete;
  PackCheck& operator=(const PackCheck&) = delete;

  // The path of a pack whose index lists `id`; nothing when no pack does and
  // every pack could be read. Errors, each naming the pack or its index and
  // the cause: a pack folder that cannot be listed; a pack without its
  // index; an index or a pack that cannot be opened or read, a damaged index,
  // a pack that is no pack or whose object count or checksum differs from
  // its index's. A pack's failure is found once, on the first call, and
  // given by every later one.
  tandel::Result<std::optional<std::string>> find(const git_oid& id);

 private:
  struct Pack {
    std::string pack_path;
    std::string index_path;
    PackIndexLayout layout;
  };

  // Lists and checks every pack, once.
  tandel::Status check_packs();
  // Whether the index of `pack` lists `id`.
  tandel::Result<bool> lists(const Pack& pack, const git_oid& id) const;

  const std::vector<std::string> object_folders_;
  base::Mutex mutex_;
  std::optional<tandel::Status> checked_ ABSL_GUARDED_BY(mutex_);
  // Written once, under the mutex, before checked_ is set; read-only after.
  std::vector<Pack> packs_;
};

}  // namespace tandel::velto::git
