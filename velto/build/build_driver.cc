#include "velto/build/build_driver.h"

#include <atomic>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "base/channel.h"
#include "base/worker_pool.h"
#include "velto/build/index_builder.h"
#include "velto/exit_status.h"

namespace tandel::velto {
namespace {

// Build workers that read blobs through one set of pack handles. Each set
// maps and faults in the packs apart; two workers seldom wait on each other's
// lookups, where all of them on one set did much of the time.
constexpr std::size_t kWorkersPerHandles = 2;

// Entries go from the walk to the workers this many at a time. Sent one by
// one, they woke a waiting worker each whenever the workers kept up with the
// walk, as they do with the blobs that a partial clone lacks (a few
// microseconds each), and the walk spent its time handing entries over and
// waiting for the channel's lock: 61,000 entries, most of them such blobs,
// took 1.4 s to build where the walk alone takes 0.2 s.
constexpr std::size_t kEntriesPerBatch = 16;
using EntryBatch = absl::InlinedVector<TreeBlobEntry, kEntriesPerBatch>;

// One worker's consumer and how its share of the build has gone so far.
struct ConsumerSlot {
  std::unique_ptr<EntryConsumer> consumer;
  tandel::Status status;
};

// What all workers of one build share; lives until the join has ended.
struct BuildContext {
  BuildContext(const EntryConsumerFactory& make, base::Receiver<EntryBatch> rx, std::size_t workers)
      : make_consumer(make), receiver(std::move(rx)), slots(workers) {}

  const EntryConsumerFactory& make_consumer;
  std::atomic<std::uint64_t> accepted{0};
  // Kept open until the join has ended, so the walk's sends never fail.
  base::Receiver<EntryBatch> receiver;
  // Slot i belongs to worker i alone.
  std::vector<ConsumerSlot> slots;
};

// What `f` returns, or the out-of-memory error when it runs out of memory.
template <typename F>
tandel::Status unless_out_of_memory(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return out_of_memory_error();
  }
}

// Hands `entry` to the slot's consumer, made on first use. Once the slot has
// failed, entries are dropped: the build fails anyway, and taking them keeps
// the walk from waiting on a full channel.
void handle_entry(BuildContext& context, ConsumerSlot& slot, TreeBlobEntry entry) {
  if (!slot.status.ok()) return;
  if (!slot.consumer) {
    auto made = context.make_consumer(context.accepted);
    if (!made.ok()) {
      slot.status = std::move(made).error();
      return;
    }
    slot.consumer = std::move(made).value();
  }
  if (tandel::Status consumed = slot.consumer->consume(std::move(entry)); !consumed.ok()) {
    slot.status = std::move(consumed);
  }
}

// Finishes the slot's consumer, if it has one, and lets it go.
void finish_consumer(ConsumerSlot& slot) {
  if (!slot.consumer) return;
  if (slot.status.ok()) slot.status = unless_out_of_memory([&] { return slot.consumer->finish(); });
  slot.consumer.reset();
}

void handle_batch(BuildContext& context, ConsumerSlot& slot, EntryBatch batch) {
  for (TreeBlobEntry& entry : batch) handle_entry(context, slot, std::move(entry));
}

tandel::Status stream_consumer(BuildContext& context, std::size_t worker) {
  ConsumerSlot& slot = context.slots[worker];
  while (std::optional<EntryBatch> batch = context.receiver.receive()) {
    handle_batch(context, slot, std::move(*batch));
  }
  finish_consumer(slot);
  return std::move(slot.status);
}

// Walks `commit` of `repo` and sends its entries into the channel in
// batches, the last one short, whether or not the walk completes; the sender
// is closed when the walk ends. A full channel has the walking worker
// (`walker`) take a batch off it and handle it rather than wait: it then
// consumes during the walk too, and a walk that no other worker consumes for
// (a pool of one) still completes. A send that finds every receiver gone
// stops the walk.
tandel::Status walk_in_batches(base::Sender<EntryBatch> sender, const git::Repository& repo,
                               const git::ObjectId& commit, BuildContext& context,
                               std::size_t walker) {
  EntryBatch batch;
  const auto send = [&] {
    for (;;) {
      switch (sender.try_send(batch)) {
        case base::TrySend::kSent:
          batch = EntryBatch();
          return true;
        case base::TrySend::kDisconnected:
          return false;
        case base::TrySend::kFull:
          // Empty only when consumers emptied the channel meanwhile.
          if (std::optional<EntryBatch> queued = context.receiver.try_receive()) {
            handle_batch(context, context.slots[walker], std::move(*queued));
          }
          break;
      }
    }
  };
  tandel::Status status = walk_commit_tree(repo, commit, TreeWalkDelegate([&](TreeBlobEntry entry) {
                                             batch.push_back(std::move(entry));
                                             if (batch.size() < kEntriesPerBatch || send())
                                               return WalkControl::kContinue;
                                             return WalkControl::kStop;
                                           }));
  if (!batch.empty()) send();
  sender.close();
  return status;
}

// The per-entry step of an index build, with the worker's own repository
// handle and reusable buffers.
class IndexingConsumer final : public EntryConsumer {
 public:
  IndexingConsumer(git::Repository repo, std::unique_ptr<IndexWorkerState> state,
                   IndexBuilder& builder, std::optional<std::string_view> prefix,
                   const IndexFilter& filter, std::atomic<std::uint64_t>& accepted)
      : repo_(std::move(repo)),
        state_(std::move(state)),
        builder_(builder),
        prefix_(prefix),
        filter_(filter),
        accepted_(accepted) {}

  tandel::Status consume(TreeBlobEntry entry) override {
    return failing_fatally_without_memory([&] {
      return index_tree_entry(std::move(entry), *state_, prefix_, filter_, accepted_, builder_);
    });
  }
  tandel::Status finish() override {
    return failing_fatally_without_memory([&] { return flush_postings(builder_, *state_); });
  }

 private:
  // What `f` returns; memory that runs out ends the build with an error line
  // rather than the process (a document's buffers can be large), and the
  // postings already taken are lost with it, so that is fatal to the run.
  template <typename F>
  tandel::Status failing_fatally_without_memory(F&& f) {
    try {
      return f();
    } catch (const std::bad_alloc&) {
      tandel::Error error = out_of_memory_error();
      builder_.record_fatal_failure(error);
      return error;
    }
  }

  git::Repository repo_;  // outlives state_, which reads through it
  std::unique_ptr<IndexWorkerState> state_;
  IndexBuilder& builder_;
  std::optional<std::string_view> prefix_;
  const IndexFilter& filter_;
  std::atomic<std::uint64_t>& accepted_;
};

}  // namespace

tandel::Result<std::uint64_t> stream_build(const git::Repository& repo, const git::ObjectId& commit,
                                           const EntryConsumerFactory& make_consumer,
                                           base::WorkerPool& pool) {
  auto channel = base::make_channel<EntryBatch>(kEntryChannelCapacity / kEntriesPerBatch);
  base::Sender<EntryBatch> sender = std::move(channel.first);
  BuildContext context(make_consumer, std::move(channel.second), pool.size());

  // Pool jobs must not throw. Memory that runs out in the walk (paths, trees)
  // or in a consumer's set-up fails the build like any other failure; the
  // channel closes as the walk's sender goes, so the consumers still end.
  std::atomic<bool> broadcast_failed{false};
  auto [walked, consumed] = pool.install([&] {
    const std::size_t walker = *pool.current_thread_index();
    return pool.join(
        [&] {
          return unless_out_of_memory(
              [&] { return walk_in_batches(std::move(sender), repo, commit, context, walker); });
        },
        [&]() -> std::vector<tandel::Status> {
          try {
            return pool.broadcast([&](std::size_t worker) {
              return unless_out_of_memory([&] { return stream_consumer(context, worker); });
            });
          } catch (const std::bad_alloc&) {
            // No consumer started: the walk consumes what it sends itself.
            broadcast_failed.store(true, std::memory_order_relaxed);
            return {};
          }
        });
  });

  if (!walked.ok()) return std::move(walked).error();
  if (broadcast_failed.load(std::memory_order_relaxed)) {
    return out_of_memory_error();
  }
  for (tandel::Status& status : consumed) {
    if (!status.ok()) return std::move(status).error();
  }
  return context.accepted.load(std::memory_order_acquire);
}

tandel::Result<std::uint64_t> build_from_repo(IndexBuilder& builder, const git::Repository& repo,
                                              const git::ObjectId& commit,
                                              std::optional<std::string_view> path_prefix,
                                              const IndexFilter& filter, base::WorkerPool& pool) {
  // Workers read blobs through pack handles of their own, two to a set,
  // where the limit has room for the sets' windows beside the walk's and the
  // revision count's: through shared ones, workers of many small files spent
  // much of their time waiting on each other's lookups.
  const std::size_t handle_sets = (pool.size() + kWorkersPerHandles - 1) / kWorkersPerHandles;
  const bool own_handles = git::packs_fit_mapped_limit(repo.raw(), handle_sets + 2);
  std::atomic<unsigned> workers{0};
  const std::shared_ptr<git::MissingObjectCheck> missing_objects =
      git::MissingObjectCheck::for_repository(repo.raw());
  const EntryConsumerFactory make_consumer =
      [&](std::atomic<std::uint64_t>& accepted) -> tandel::Result<std::unique_ptr<EntryConsumer>> {
    ASSIGN_OR_RETURN(own_repo, repo.reopen());
    std::optional<unsigned> handles;
    if (own_handles) handles = git::kWorkerHandles + workers.fetch_add(1) / kWorkersPerHandles;
    ASSIGN_OR_RETURN(state, IndexWorkerState::create(own_repo.raw(), /*batched=*/true, handles,
                                                     missing_objects));
    return std::unique_ptr<EntryConsumer>(new IndexingConsumer(
        std::move(own_repo), std::move(state), builder, path_prefix, filter, accepted));
  };
  return stream_build(repo, commit, make_consumer, pool);
}

tandel::Result<std::uint64_t> count_accepted_entries(const git::Repository& repo,
                                                     const git::ObjectId& commit,
                                                     std::optional<std::string_view> path_prefix,
                                                     const IndexFilter& filter,
                                                     std::vector<git::ObjectId>* gitlinks) {
  std::uint64_t count = 0;
  std::string joined;
  RETURN_IF_ERROR(
      walk_commit_tree(repo, commit, TreeWalkDelegate([&](TreeBlobEntry entry) {
                         if (filter_entry_path(entry.path, path_prefix, filter, joined)) {
                           ++count;
                           if (gitlinks != nullptr && entry.is_gitlink()) {
                             gitlinks->push_back(entry.id);
                           }
                         }
                         return WalkControl::kContinue;
                       })));
  return count;
}

}  // namespace tandel::velto
