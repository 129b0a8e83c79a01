// The per-worktree configuration file (config.worktree), which libgit2 does
// not read.
//
// git reads `<git dir>/config.worktree` after the repository's own
// configuration once that sets extensions.worktreeConfig, and git moves
// core.bare and core.worktree there when it turns the extension on (a
// sparse checkout does). Of what the file may hold, these decide how a
// repository is read here: core.bare and core.worktree (whether it has a
// worktree, and where), and a remote's promisor flag (whether objects may
// lawfully be absent). Include directives could bring any of them from
// elsewhere; a file that holds one is refused, never read in part.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <git2.h>

#include "base/error.h"

namespace tandel::velto::git {

struct WorktreeSettings {
  // The file the settings come from.
  std::string path;
  std::optional<bool> bare;
  // core.worktree as written: relative to the git directory unless absolute.
  std::optional<std::string> worktree;
  // Whether a remote is marked promisor = true.
  bool promisor_remote = false;
};

// The settings of `repo`'s config.worktree, or nothing when the repository's
// own configuration does not turn the file on or there is no such file. The
// file is read only when it is a regular file, without waiting. Errors, each
// naming the file or the setting: "cannot read \"<path>\": <cause>";
// libgit2's parse message; a value of extensions.worktreeConfig or core.bare
// that is no boolean; an include directive.
tandel::Result<std::optional<WorktreeSettings>> read_worktree_settings(git_repository* repo);

// The settings that config.worktree's `text` holds, read from `path`
// (named in errors). Errors: libgit2's parse message; a core.bare that is no
// boolean; an include directive.
tandel::Result<WorktreeSettings> parse_worktree_settings(std::string_view text,
                                                         const std::string& path);

// Whether `entry` marks a remote as a promisor (remote.<name>.promisor set
// to true), as git reads the flag from any configuration file.
bool is_promisor_entry(const git_config_entry& entry);

}  // namespace tandel::velto::git
