// Looking one path up in a git index file ("DIRC", versions 2 to 4) from the
// file's bytes, without I/O: one pass over the entries and the extensions'
// headers, where reading the index through libgit2 also hashes the whole
// file and makes and maps an object per entry.
#pragma once

#include <optional>
#include <string_view>

#include <git2/oid.h>

#include "base/error.h"

namespace tandel::velto::git {

// The object ids of one path's entries.
struct IndexFileMatch {
  std::optional<git_oid> merged;  // stage 0
  std::optional<git_oid> ours;    // stage 2, one side of a conflict
};

// The entries of `path` in `bytes`, a git index file with SHA-1 ids. An
// error where the file is not one this reader knows (signature, version, an
// extension that must be understood) or is cut short, malformed or out of
// order. The checksum is not checked.
tandel::Result<IndexFileMatch> find_index_file_entry(std::string_view bytes, std::string_view path);

}  // namespace tandel::velto::git
