// The k-way merge of the spill segments and the in-memory rest of the
// postings store into one stream of (gram hash, file ids).
//
// Every gram hash comes out once, in strictly ascending order, with the union
// of its ids from all sources, ascending and distinct. A failed read ends the
// stream with an error: that call and every later one return it, so a writer
// can never mistake a broken merge for a finished one.
//
// Dropping the merge, consumed or not, closes the segments and removes the
// spill directory with its contents.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "velto/disk_index.h"
#include "velto/spill_dir.h"
#include "velto/spill_segment.h"

namespace velto {

class SpillMerge final : public PostingStream {
 public:
  // Opens the segments in order and reads each one's first record ahead.
  // `memory_rest` is sorted by key with unique keys. The segments are sources
  // 0 to S-1 in the given order and the memory rest is source S: of equal keys
  // the smaller source is taken first. On error the spill directory is
  // removed at once.
  static tandel::Result<std::unique_ptr<SpillMerge>> create(
      const std::vector<std::string>& segment_paths, std::vector<MergeItem> memory_rest,
      SpillDir spill_dir);

  std::optional<tandel::Result<MergeItem>> next() override;

 private:
  // A source is on the heap exactly while `peeked` holds its next record.
  struct Source {
    std::unique_ptr<SegmentSource> segment;  // null for the memory rest
    MergeItem peeked;
  };

  SpillMerge(std::vector<MergeItem> memory_rest, SpillDir spill_dir);
  static std::uint64_t entry(std::uint32_t key, std::uint32_t source) {
    return std::uint64_t{key} << 32 | source;
  }
  // Reads the next record of source `index` into its look-ahead; false when
  // the source is used up.
  tandel::Result<bool> read_ahead(std::uint32_t index);
  // Reads the first record of source `index` and puts the source on the heap
  // unless it is empty.
  tandel::Status enter(std::uint32_t index);
  // Moves the heap's top source on to its next record, or drops it when used
  // up, and restores the heap order.
  tandel::Status advance_top();
  void sift_down_top();

  // Declared first so that it is destroyed last, after the files are closed.
  SpillDir spill_dir_;
  std::vector<MergeItem> memory_rest_;
  std::size_t memory_next_ = 0;
  // Min-heap of (key << 32 | source index): smaller keys first, then smaller
  // sources.
  std::vector<std::uint64_t> heap_;
  std::vector<Source> sources_;
  std::optional<tandel::Error> failure_;
};

}  // namespace velto
