// The postings store of one index build: for every gram hash, the ids of the
// files that contain it, bounded in memory by spilling to segment files.
//
// Workers call `insert_postings` and then `maybe_spill` for every document,
// or every batch of small documents, concurrently. The store keeps a running
// estimate of its memory; once the estimate reaches the limit, the next
// `maybe_spill` takes the whole map out and writes it as one sorted segment
// file ("segment_00000000.bin", ...) into the spill directory, without
// holding any lock while writing. At the end `finalize_postings` turns the
// store into the merge of all segments and the in-memory rest.
//
// The estimate charges 76 bytes for a new key, 32 for a list's fifth id (the
// move out of four inline ids that it was defined with; the tables keep two
// inline), and 4 for every id after that. It is added after a
// document's inserts, reset when the map is taken out, and read without a lock,
// so a delta may land after a reset and count toward the next spill.
//
// The limit bounds the whole process, not the tables alone. So the store also
// counts what its tables really occupy (slot arrays and list buffers, less
// the first slots of every table, which no spill gives back) and spills when
// that reaches the limit less a reserve for the rest of the process (256 MiB,
// or half the limit when that is less), even before the estimate says so.
// Where the store is given a probe of the process's resident memory (the
// build gives it one; tests may not), it also spills once that reaches the
// limit, provided its tables hold at least a quarter of their spill size (so
// that a process whose rest alone outgrows the limit does not spill for every
// document): the arenas' free buffers and the untouched ends of their blocks
// show there, and nowhere in the counts.
// One spill is written at a time. While it is, a worker waits for the write
// to end once its document brings the tables in use and those being written a
// quarter of the reserve past that mark, or, with the probe, the resident
// memory to the limit (without it, the tables in use to that quarter); so a
// spill that writes slower than workers fill the map cannot double the
// memory. After a spill the freed heap goes back to the system, and before
// the merge a crowded process that has spilled a few times spills the rest
// too (`merge_needs_room`).
//
// The map is sharded by the top bits of the gram hash, each shard behind its
// own lock, so workers insert in parallel; a spill takes every shard's table
// at once. All ids of one document for one key land in one shard and one hold
// of its lock, so they never straddle two segments.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "velto/grams/ngrams.h"
#include "velto/postings/posting_table.h"
#include "velto/postings/spill_dir.h"
#include "velto/postings/spill_merge.h"

namespace tandel::velto {

// One document's distinct grams, grouped by shard, shards ascending
// (ascending grams are).
struct DocumentGrams {
  std::uint32_t file_id;
  std::span<const std::uint32_t> grams;
};

// Documents whose postings wait to enter the store together: a worker of
// many small documents takes each shard's lock once for all of them instead
// of once for each. The grams are copied in; the documents get their ids
// when they go in, one after another.
class PostingBatch {
 public:
  void add(std::span<const std::uint32_t> grams);
  bool empty() const { return ends_.empty(); }
  std::size_t size() const { return ends_.size(); }
  // The grams of all documents together.
  std::size_t gram_count() const { return grams_.size(); }
  // The documents in the order they were added, with the ids from `first_id` on.
  std::vector<DocumentGrams> documents(std::uint32_t first_id) const;
  // Forgets the documents and keeps the room.
  void clear();

 private:
  std::vector<std::uint32_t> grams_;
  // Where each document's grams end.
  std::vector<std::size_t> ends_;
};

class SpillableIndex {
 public:
  static constexpr unsigned kShardBits = 6;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;

  // `limit_bytes` is the spill threshold of the estimate. `hasher` is kept for
  // the indexing step and the writer; the store never calls it.
  // `resident_bytes`, when given, reads the process's resident memory.
  using ResidentProbe = std::uint64_t (*)();
  SpillableIndex(std::unique_ptr<NgramHasher> hasher, std::uint64_t limit_bytes, SpillDir spill_dir,
                 ResidentProbe resident_bytes = nullptr);
  SpillableIndex(const SpillableIndex&) = delete;
  SpillableIndex& operator=(const SpillableIndex&) = delete;
  ~SpillableIndex();

  const NgramHasher& hasher() const { return *hasher_; }

  // Adds `file_id` to the list of every gram of `grams`, which must be free
  // of repeats (each id enters a list at most once) and grouped by shard,
  // shards ascending (ascending grams are).
  void insert_postings(std::uint32_t file_id, std::span<const std::uint32_t> grams) {
    const DocumentGrams document{file_id, grams};
    insert_postings(std::span<const DocumentGrams>(&document, 1));
  }
  // The same for several documents, each shard's lock taken once for all of
  // them; each document's ids of one shard still land in one hold of it.
  void insert_postings(std::span<const DocumentGrams> documents);

  // Spills the map when the estimate is at or above the limit. An error means
  // the postings that were taken out are lost: the build must fail with it.
  // `finalize_postings` fails with the first such error too, so a build
  // cannot end in success after one, whoever saw it.
  tandel::Status maybe_spill() ABSL_LOCKS_EXCLUDED(writing_mutex_);

  std::uint64_t estimated_bytes() const { return estimated_bytes_.load(std::memory_order_relaxed); }
  // What the tables in use occupy beyond their first slots.
  std::uint64_t table_bytes() const { return table_bytes_.load(std::memory_order_relaxed); }
  std::uint64_t limit_bytes() const { return limit_bytes_; }
  const std::string& spill_dir() const { return spill_dir_.path(); }
  // The paths of the segments written so far, in the order their writes ended.
  std::vector<std::string> segments() const ABSL_LOCKS_EXCLUDED(segments_mutex_);

 private:
  friend tandel::Result<std::unique_ptr<SpillMerge>> finalize_postings(
      std::unique_ptr<SpillableIndex> index);

  struct alignas(64) Shard {
    base::Mutex mutex;
    PostingTable table ABSL_GUARDED_BY(mutex);
    // Whether a worker is allocating the table's next slot array; the end of
    // that is announced through `grown`.
    bool growing ABSL_GUARDED_BY(mutex) = false;
    base::CondVar grown;
  };

  static std::size_t shard_of(std::uint32_t gram) { return gram >> (32 - kShardBits); }

  bool over_limit() const;
  // Whether the process's resident memory calls for a spill; reads it only
  // when the tables have grown a step since the last reading, unless `now`.
  bool resident_over_limit(bool now);
  // Whether the tables in memory should join the segments before the merge:
  // the merge reads every segment and encodes parts side by side, and needs
  // half the process reserve for it under the limit. Only once there are a
  // few segments, so that the rest is a small share of the postings.
  bool merge_needs_room() ABSL_LOCKS_EXCLUDED(segments_mutex_);
  // Takes every shard's table out, leaving empty tables in their place.
  // Locks every shard at once, which the analysis cannot follow through a
  // loop; the shards' fields are only touched while all are held.
  std::vector<PostingTable> take_tables() ABSL_NO_THREAD_SAFETY_ANALYSIS;
  // Takes the tables out and writes them as the next segment, then hands the
  // freed memory back to the system. An empty map writes nothing and uses no
  // segment number. A failed write is recorded for `finalize_postings`.
  tandel::Status spill() ABSL_LOCKS_EXCLUDED(segments_mutex_, failure_mutex_);
  void record_failure(const tandel::Error& error) ABSL_LOCKS_EXCLUDED(failure_mutex_);

  mutable base::Mutex segments_mutex_;
  std::vector<std::string> segments_ ABSL_GUARDED_BY(segments_mutex_);
  std::unique_ptr<NgramHasher> hasher_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<std::uint64_t> estimated_bytes_{0};
  std::atomic<std::uint64_t> table_bytes_{0};
  const std::uint64_t limit_bytes_;
  // The tables' real size at which they are spilled.
  const std::uint64_t table_spill_bytes_;
  const ResidentProbe resident_bytes_;
  // The table size below which the resident size is not looked at.
  const std::uint64_t resident_floor_bytes_;
  // table_bytes() when the resident size was last read.
  std::atomic<std::uint64_t> resident_read_at_{0};
  std::atomic<std::uint64_t> next_segment_{0};
  SpillDir spill_dir_;
  const std::uint64_t hash_multiplier_;
  // Whether a worker is spilling, and what the tables it writes occupy (0
  // between spills). Both change under writing_mutex_, and the end of a spill
  // is announced through writing_done_; writing_bytes_ is also read without
  // the lock, by workers deciding whether to wait.
  base::Mutex writing_mutex_;
  base::CondVar writing_done_;
  bool spilling_ ABSL_GUARDED_BY(writing_mutex_) = false;
  std::atomic<std::uint64_t> writing_bytes_{0};
  base::Mutex failure_mutex_;
  std::optional<tandel::Error> spill_failure_ ABSL_GUARDED_BY(failure_mutex_);
};

// Consumes the store: the in-memory rest sorted by key, and every segment
// opened with its first record read ahead. Errors: "failed to open spill
// file: " + quoted path over the system's error, a read error, or the error of
// an earlier failed spill; the spill directory is removed on error.
// More segments than the merge may read at once (`MergePlan::fan_in`) are
// merged in passes first.
tandel::Result<std::unique_ptr<SpillMerge>> finalize_postings(
    std::unique_ptr<SpillableIndex> index);

// How the merge stays within the memory limit and the descriptors the
// process may open: a quarter of the limit for its buffers, and no more
// segments read at once, by all parts in flight together, than descriptors
// are left beside a reserve.
struct MergePlan {
  std::uint64_t budget_bytes = 0;
  std::uint64_t descriptors = 0;
  std::size_t fan_in = 2;
  MergeBuffers buffers;
};
// `open_file_limit` 0 means the system does not say.
MergePlan plan_merge(std::uint64_t limit_bytes, std::uint64_t open_file_limit,
                     std::size_t segments);
// The parts to merge at once, given the segments left after the passes and
// what the tables of the in-memory rest occupy.
std::size_t parts_in_flight(const MergePlan& plan, const std::vector<std::string>& segments,
                            std::uint64_t table_bytes);

}  // namespace tandel::velto
