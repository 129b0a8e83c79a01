// Whether objects that a build found absent and skipped have arrived since:
// the check by which a later run learns that an index left out files it
// could now read.
#pragma once

#include <span>

#include "base/error.h"
#include "velto/format/build_inputs.h"
#include "velto/git/repository.h"

namespace tandel::velto {

// Whether any of `ids` is in the object store of `repo` now. The store's
// list of packs is read again once, then every id is looked up without
// reading it again. `repo` is used by this thread alone meanwhile. Errors:
// the object store's, when it cannot be opened.
tandel::Result<bool> any_object_present(const git::Repository& repo,
                                        std::span<const RawObjectId> ids);

}  // namespace tandel::velto
