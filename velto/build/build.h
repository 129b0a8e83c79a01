// The whole index build of one commit once start-up is done: the main
// repository, then every checked-out submodule that the superproject's HEAD
// records, then the revision count, the merge of the postings and the write of
// the index directory.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "base/error.h"
#include "velto/build/index_builder.h"
#include "velto/format/disk_index.h"
#include "velto/git/repository.h"
#include "velto/git/revision.h"

namespace tandel::base {
class WorkerPool;
}  // namespace tandel::base

namespace tandel::velto {

class IndexFilter;

// Builds and writes the index of `commit` (the builder's commit) and returns
// the number of tree entries the filter accepted, over the main repository
// and every submodule whose build succeeded, with the index directory.
//
// `repo` is the main repository opened at `worktree`; worker threads open
// their own handles of it. A submodule whose build fails is left out of the
// count and its already indexed files stay, unless the failure was a spill of
// the shared postings store: that loses postings of other files too, so it
// fails the whole build. The spill directory is gone when this returns.
//
// A complete index of the commit in `output_dir` is kept, and only the trees
// are walked for the count, when it records the inputs the repository gives
// now (the filter's name, each submodule's commit, whether it is checked out
// and whether its build succeeds, and absent objects that are still absent);
// otherwise the index is built again and replaces it.
//
// The revision count is set up by `prepare_count` on a handle of its own and
// runs beside the build. A set-up that fails ends the build with its error;
// one that runs out of memory, with the out-of-memory error; any other
// exception it throws leaves this function.
tandel::Result<std::pair<std::uint64_t, DiskIndex>> build_with_git(
    std::unique_ptr<IndexBuilder> builder, const git::Repository& repo, const std::string& worktree,
    const git::ObjectId& commit, const std::string& output_dir, const IndexFilter& filter,
    base::WorkerPool& pool, const PrepareRevisionCount& prepare_count = prepare_revision_count);

}  // namespace tandel::velto
