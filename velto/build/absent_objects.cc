#include "velto/build/absent_objects.h"

#include <algorithm>

#include <git2.h>

namespace tandel::velto {

tandel::Result<bool> any_object_present(const git::Repository& repo,
                                        std::span<const RawObjectId> ids) {
  if (ids.empty()) return false;
  git_odb* raw = nullptr;
  if (const int rc = git_repository_odb(&raw, repo.raw()); rc != 0) return git::last_error(rc);
  const git::OdbPtr odb(raw);
  // Looking up an absent object reads the pack folder again each time
  // unless told not to; once for all of them is enough.
  if (const int rc = git_odb_refresh(odb.get()); rc != 0) return git::last_error(rc);
  for (const RawObjectId& id : ids) {
    git_oid oid;
    std::copy(id.begin(), id.end(), oid.id);
    if (git_odb_exists_ext(odb.get(), &oid, GIT_ODB_LOOKUP_NO_REFRESH) == 1) return true;
  }
  return false;
}

}  // namespace tandel::velto
