// Looking one path up in a git index file ("DIRC", versions 2 to 4) from the
// file's bytes, without I/O: one pass over the entries and the extensions'
// headers, where reading the index through libgit2 also hashes the whole
// file and makes and maps an object per entry.
//
// A split index (core.splitIndex) keeps most entries in a shared index file
// that its "link" extension names; the two are read together. A sparse index
// collapses directories outside the sparse cone into entries of their own
// ("sdir"): the entries of the paths left are read as ever. Optional
// extensions (cache tree, untracked cache, ...) are skipped.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <git2/oid.h>

#include "base/error.h"

namespace tandel::velto::git {

// The object ids of one path's entries.
struct IndexFileMatch {
  std::optional<git_oid> merged;  // stage 0
  std::optional<git_oid> ours;    // stage 2, one side of a conflict
};

// The bytes of the shared index file `name` ("sharedindex." and 40
// hexadecimal digits) that a split index names, or why they cannot be had.
using SharedIndexSource = std::function<tandel::Result<std::string>(const std::string& name)>;

// The entries of `path` in `bytes`, a git index file with SHA-1 ids, with
// those of the shared index that `shared_index` gives when `bytes` is a
// split index. An error where the file is not one this reader knows
// (signature, version, a mandatory extension other than "link" and
// "sdir"), is cut short, malformed or out of order, or is a split index
// whose shared index cannot be had (no `shared_index`, or its error) or
// does not fit it. The checksum is not checked.
tandel::Result<IndexFileMatch> find_index_file_entry(std::string_view bytes, std::string_view path,
                                                     const SharedIndexSource& shared_index = {});

}  // namespace tandel::velto::git
