// The k-way merge of the spill segments and the in-memory rest of the
// postings store into one stream of (gram hash, file ids).
//
// Every gram hash comes out once, in strictly ascending order, with the union
// of its ids from all sources, ascending and distinct. A failed read ends the
// stream with an error: that call and every later one return it, so a writer
// can never mistake a broken merge for a finished one.
//
// The merge is one part per shard of the store: the shards split the key
// space by its top bits, and every segment is cut at the same bounds (read
// once, on first use), so each part merges its own ranges with its own file
// handles, in parallel with the others. Each shard's table is freed as soon as
// its part is done, on a thread of the merge's own, so that no part waits
// while a table's memory goes back to the system.
//
// Dropping the merge, consumed or not, closes the segments and removes the
// spill directory with its contents.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "velto/format/disk_index.h"
#include "velto/postings/posting_table.h"
#include "velto/postings/spill_dir.h"
#include "velto/postings/spill_segment.h"

namespace tandel::velto {

// The buffers of a merge, sized by the caller to its memory limit.
struct MergeBuffers {
  // Each segment read whole, to find where its parts begin.
  std::size_t segment_bytes = kSegmentBufferBytes;
  // Each part's range of each segment.
  std::size_t range_bytes = std::size_t{256} << 10;
  // The most parts merged and held encoded at once.
  std::size_t parts_in_flight = SIZE_MAX;
  // Whether the heap that freed tables leave is handed back to the system as
  // the merge goes. Each time walks the heap and stops every thread to
  // flush its address translations, which a process far below its memory
  // limit can spare.
  bool give_back_heap = true;
};

class SpillMerge final : public PostingStream {
 public:
  // Opens the segments in order and reads each one's first record. The
  // memory rest is in `shard_tables`, 2^shard_bits of them: table s holds the
  // keys whose top `shard_bits` bits are s, with ids in any order. Part s is
  // shard s. Of equal keys the segments come in the given order and the
  // memory rest last. On error the spill directory is removed at once.
  static tandel::Result<std::unique_ptr<SpillMerge>> create_sharded(
      const std::vector<std::string>& segment_paths, std::vector<PostingTable> shard_tables,
      unsigned shard_bits, SpillDir spill_dir, MergeBuffers buffers = {});

  ~SpillMerge() override;

  std::optional<tandel::Result<MergeItem>> next() override;
  std::size_t part_count() const override { return part_count_; }
  std::size_t max_parts_in_flight() const override { return buffers_.parts_in_flight; }
  tandel::Status visit_part(std::size_t part, PostingVisitor& visitor) override;

 private:
  class PartMerge;
  class TableReclaimer;
  struct Segment {
    std::string path;
    // Open from `create_sharded`, its first record read ahead into `first`,
    // until the segment is split or read by the only part.
    std::unique_ptr<SegmentSource> whole;
    MergeItem first;
    bool has_first = false;
    std::once_flag split_once;
    SegmentSplit split;
  };
  // Sorting space for a shard's entries, reused by the parts.
  struct Scratch {
    std::vector<std::uint64_t> entries;
    std::vector<std::uint64_t> spare;
    // The ids of chunked memory lists, copied together: two, so that the
    // list handed out stays while the next one is read ahead.
    std::array<std::vector<std::uint32_t>, 2> gathered;
  };

  SpillMerge(std::vector<PostingTable> shard_tables, unsigned shard_bits, SpillDir spill_dir,
             MergeBuffers buffers);
  static tandel::Result<std::unique_ptr<SpillMerge>> open_segments(
      std::unique_ptr<SpillMerge> merge, const std::vector<std::string>& segment_paths);
  const SegmentSplit& split_of(Segment& segment);
  std::unique_ptr<Scratch> take_scratch();
  void give_back_scratch(std::unique_ptr<Scratch> scratch);

  // Declared first so that it is destroyed last, after the files are closed.
  SpillDir spill_dir_;
  std::vector<PostingTable> shard_tables_;
  std::unique_ptr<TableReclaimer> reclaimer_;
  unsigned shard_bits_;
  std::size_t part_count_;
  MergeBuffers buffers_;
  std::vector<std::unique_ptr<Segment>> segments_;
  base::Mutex scratch_mutex_;
  std::vector<std::unique_ptr<Scratch>> scratch_ ABSL_GUARDED_BY(scratch_mutex_);
  // The part that `next` reads.
  std::size_t next_part_ = 0;
  std::unique_ptr<PartMerge> current_;
  std::optional<tandel::Error> failure_;
};

}  // namespace tandel::velto
