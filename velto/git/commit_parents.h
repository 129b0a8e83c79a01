// The parent ids of a commit object, read from its raw bytes (the object's
// content without git's type-and-size header). No I/O.
#pragma once

#include <string_view>
#include <vector>

#include <git2/oid.h>

#include "base/error.h"

namespace tandel::velto::git {

// Appends the commit's parent ids, first parent first, to `parents` (cleared
// first). The commit must open with its "tree" line and name its parents in
// the "parent" lines that follow, as git writes them; anything else is an
// error. The lines after the parents are not read.
tandel::Status parse_commit_parents(std::string_view raw, std::vector<git_oid>& parents);

}  // namespace tandel::velto::git
