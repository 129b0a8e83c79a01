// Which submodules of a superproject the index build reads.
//
// The definitions come from the first source that exists: the worktree's
// .gitmodules, else the index's .gitmodules entry (stage 0, or stage 2 in a
// conflict), else the .gitmodules at the top of HEAD's tree; a blob that a
// partial clone has not fetched counts as no .gitmodules. The repository's
// own configuration adds no names and changes no path. A name is selected when
// it has a valid UTF-8 path and HEAD's tree holds a gitlink at that path.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "velto/git/repository.h"

namespace tandel::velto {

struct SubmoduleTarget {
  // Relative to the worktree, '/'-separated, valid UTF-8.
  std::string path;
  // The commit that the superproject's HEAD records for the submodule.
  git::ObjectId id;
};

struct SubmoduleSelection {
  // In the order of first appearance of their names, each path once.
  std::vector<SubmoduleTarget> targets;
  // The .gitmodules blob of the index or of HEAD's tree when a partial clone
  // has not fetched it: the targets are chosen as if there were none, and
  // the blob's arrival changes the choice.
  std::optional<git::ObjectId> absent_definitions;
};

// The submodules to build. Fails when the chosen definitions cannot be read
// or parsed, or when HEAD cannot be resolved although its tree holds the
// only definitions to read. Names without a valid path, with a non-UTF-8
// path or without a gitlink at that path in HEAD's tree are skipped
// silently.
tandel::Result<SubmoduleSelection> select_submodule_targets(const git::Repository& repo);

}  // namespace tandel::velto
