// Whether the user may work in a repository that git found, decided as git
// decides it: the repository's worktree, its `.git` file and its git
// directory must belong to the user (platform::owned_by_current_user), unless
// the user's own git configuration (system and global, as git reads them)
// allows the repository through `safe.directory`: its worktree's path (its
// git directory's when it has no worktree), or "*" for every repository; an
// empty value forgets the values before it.
#pragma once

#include <string>
#include <vector>

#include <git2.h>

#include "base/error.h"

namespace tandel::velto::git {

// Ok when `repo` may be used. Error: "detected dubious ownership in
// repository at '<path>'" with the path that belongs to another user and the
// command that allows the repository.
tandel::Status check_repository_owner(git_repository* repo);

// Whether the `safe.directory` values `values`, in the order git reads them,
// allow the repository whose canonical path is `repository`; each value is
// made canonical by `canonical` (which gives it back unchanged when it names
// nothing).
bool safe_directory_allows(const std::vector<std::string>& values, const std::string& repository,
                           std::string (*canonical)(const std::string&));

}  // namespace tandel::velto::git
