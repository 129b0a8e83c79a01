// The revision number stored with an index: how many commits the indexed
// commit's ancestry holds, the commit itself included.
#pragma once

#include <cstdint>

#include <git2/types.h>

#include "base/error.h"

namespace tandel::velto {

// Counts every commit reachable from `commit` through parent links, each
// once. Parent links come from the commit-graph files when they exist; in a
// shallow repository the parents of the commits in its shallow list are not
// walked. A commit that cannot be read still counts (its parents are lost to
// the walk). Fails only when the walk cannot be set up.
tandel::Result<std::uint64_t> count_git_revision(git_repository* repo, const git_oid& commit);

}  // namespace tandel::velto
