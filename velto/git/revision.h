// The revision number stored with an index: how many commits the indexed
// commit's ancestry holds, the commit itself included.
#pragma once

#include <cstdint>
#include <functional>

#include <git2/types.h>

#include "base/error.h"

namespace tandel::velto {

// Counts every commit reachable from `commit` through parent links, each
// once. Parent links come from the commit-graph files when they exist; in a
// shallow repository the parents of the commits in its shallow list are not
// walked. A commit that cannot be read still counts (its parents are lost to
// the walk). Fails only when the walk cannot be set up.
tandel::Result<std::uint64_t> count_git_revision(git_repository* repo, const git_oid& commit);

// count_git_revision in two steps: what can fail (reading the shallow list;
// the commit-graph files, whose damage only makes the walk read commits) is
// done here, and the walk that the result runs cannot fail. `repo` must
// outlive that walk, which uses it from whichever thread calls it.
tandel::Result<std::function<std::uint64_t()>> prepare_revision_count(git_repository* repo,
                                                                      const git_oid& commit);

// What prepare_revision_count is, for callers that take it as a parameter.
using PrepareRevisionCount = std::function<tandel::Result<std::function<std::uint64_t()>>(
    git_repository* repo, const git_oid& commit)>;

}  // namespace tandel::velto
