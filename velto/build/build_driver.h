// The parallel build of one repository's commit: one pool worker walks the
// commit's tree and sends every non-tree entry through a bounded channel, a
// batch of entries at a time; every pool worker, the walking one included
// once its walk is over, takes batches from the channel and indexes their
// entries until it is closed and empty.
//
// Whenever the channel is full the walking worker handles a queued batch
// itself instead of waiting, so it consumes during its walk too and the build
// completes for every pool size, a single thread included. A consumer that
// fails keeps taking entries and drops them, so the walk is never left waiting
// on a full channel.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "velto/git/repository.h"
#include "velto/git/tree_walk.h"

namespace tandel::base {
class WorkerPool;
}  // namespace tandel::base

namespace tandel::velto {

class IndexBuilder;
class IndexFilter;

// How many walked entries wait in the channel at most.
inline constexpr std::size_t kEntryChannelCapacity = 256;

// One worker's share of the per-entry work of one build, made at most once per
// worker and build and handed every entry that worker takes.
class EntryConsumer {
 public:
  virtual ~EntryConsumer() = default;
  // Handles one entry. An error ends this worker's share: the build fails
  // with it and the entries this worker takes afterwards are dropped.
  virtual tandel::Status consume(TreeBlobEntry entry) = 0;
  // Ends the share once its last entry is consumed: what the consumer holds
  // back goes where it belongs. Not called after an error.
  virtual tandel::Status finish() { return {}; }
};

// Makes a worker's consumer; `accepted` is the build's counter of accepted
// entries, which consumers add to. May be called from every pool worker at once.
using EntryConsumerFactory = std::function<tandel::Result<std::unique_ptr<EntryConsumer>>(
    std::atomic<std::uint64_t>& accepted)>;

// Walks `commit` of `repo` on the pool and feeds every entry to the consumers
// that `make_consumer` makes; blocks until all of the build's work has ended.
// Returns the accepted-entries count, else the walk's error, else the error of
// the first failed consumer in worker order. Called on a pool worker, the work
// runs there.
tandel::Result<std::uint64_t> stream_build(const git::Repository& repo, const git::ObjectId& commit,
                                           const EntryConsumerFactory& make_consumer,
                                           base::WorkerPool& pool);

// Indexes `commit` of `repo` into `builder` and returns how many entries the
// filter accepted. `path_prefix` (a submodule's path; absent for the main
// repository) is put in front of every entry's path. Errors: the walk's, else
// the first failed spill. What was indexed stays in `builder` either way.
tandel::Result<std::uint64_t> build_from_repo(IndexBuilder& builder, const git::Repository& repo,
                                              const git::ObjectId& commit,
                                              std::optional<std::string_view> path_prefix,
                                              const IndexFilter& filter, base::WorkerPool& pool);

// The count that build_from_repo would return for `commit` of `repo`, from a
// walk of its trees alone: no object but the commit and its trees is read.
// `gitlinks`, when given, receives the ids of the gitlinks counted. Runs on
// the calling thread. Errors: the walk's.
tandel::Result<std::uint64_t> count_accepted_entries(
    const git::Repository& repo, const git::ObjectId& commit,
    std::optional<std::string_view> path_prefix, const IndexFilter& filter,
    std::vector<git::ObjectId>* gitlinks = nullptr);

}  // namespace tandel::velto
