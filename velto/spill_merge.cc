/*
 * Produces the merged posting stream by keeping one look-ahead record per source and a min-heap of
 * 64-bit words that pack a key above a source index, so plain integer comparison orders by key,
 * then by source. create opens the segments, adds the memory rest as the last source and enters
 * each source that has a first record. next takes every source whose look-ahead holds the top key,
 * joins their ids, sorts and dedups them, and advances each such source in place. A read error is
 * kept and returned by that call and every later one.
 */
#include "velto/spill_merge.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "velto/posting_list.h"

namespace velto {

SpillMerge::SpillMerge(std::vector<MergeItem> memory_rest, SpillDir spill_dir)
    : spill_dir_(std::move(spill_dir)), memory_rest_(std::move(memory_rest)) {}

tandel::Result<std::unique_ptr<SpillMerge>> SpillMerge::create(
    const std::vector<std::string>& segment_paths, std::vector<MergeItem> memory_rest,
    SpillDir spill_dir) {
  // A failure in the loop below returns early and drops this object, and the spill directory goes
  // with it.
  std::unique_ptr<SpillMerge> merge(new SpillMerge(std::move(memory_rest), std::move(spill_dir)));
  merge->sources_.reserve(segment_paths.size() + 1);
  merge->heap_.reserve(segment_paths.size() + 1);
  for (const std::string& path : segment_paths) {
    TANDEL_TRY(segment, SegmentSource::open(path));
    merge->sources_.push_back(Source{std::move(segment), MergeItem{}});
    TANDEL_CHECK(merge->enter(static_cast<std::uint32_t>(merge->sources_.size() - 1)));
  }
  // The memory rest gets the highest index, so of equal keys it is taken last; an empty segment or
  // an empty rest never enters the heap.
  merge->sources_.push_back(Source{});
  TANDEL_CHECK(merge->enter(static_cast<std::uint32_t>(merge->sources_.size() - 1)));
  return merge;
}

tandel::Result<bool> SpillMerge::read_ahead(std::uint32_t index) {
  Source& source = sources_[index];
  if (source.segment) return read_spill_record(*source.segment, source.peeked);
  if (memory_next_ == memory_rest_.size()) return false;
  source.peeked = std::move(memory_rest_[memory_next_++]);
  return true;
}

tandel::Status SpillMerge::enter(std::uint32_t index) {
  TANDEL_TRY(ready, read_ahead(index));
  if (!ready) return {};
  heap_.push_back(entry(sources_[index].peeked.key, index));
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  return {};
}

void SpillMerge::sift_down_top() {
  const std::size_t n = heap_.size();
  const std::uint64_t moving = heap_[0];
  std::size_t at = 0;
  while (true) {
    std::size_t child = 2 * at + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_[child + 1] < heap_[child]) ++child;
    // Each source has at most one heap word, so two words never tie and stopping on equal never
    // leaves the order broken.
    if (moving <= heap_[child]) break;
    heap_[at] = heap_[child];
    at = child;
  }
  heap_[at] = moving;
}

tandel::Status SpillMerge::advance_top() {
  // The low 32 bits of a heap word are the source index.
  const auto index = static_cast<std::uint32_t>(heap_[0]);
  TANDEL_TRY(ready, read_ahead(index));
  if (ready) {
    heap_[0] = entry(sources_[index].peeked.key, index);
  } else {
    // The last word fills the hole and sifts down; with a single word this removes it and leaves
    // the heap empty.
    heap_[0] = heap_.back();
    heap_.pop_back();
    if (heap_.empty()) return {};
  }
  sift_down_top();
  return {};
}

std::optional<tandel::Result<MergeItem>> SpillMerge::next() {
  if (failure_) return tandel::Result<MergeItem>(*failure_);
  if (heap_.empty()) return std::nullopt;
  MergeItem merged;
  merged.key = static_cast<std::uint32_t>(heap_[0] >> 32);
  bool first = true;
  do {
    PostingList& ids = sources_[static_cast<std::uint32_t>(heap_[0])].peeked.ids;
    if (first) {
      merged.ids = std::move(ids);
      first = false;
    } else {
      merged.ids.insert(merged.ids.end(), ids.begin(), ids.end());
    }
    // Leaves the look-ahead with no ids before read_ahead refills it or the source leaves the
    // heap.
    ids.clear();
    // The top's source moves on to its next record (or leaves the heap), so
    // one sift replaces a pop and a push.
    tandel::Status advanced = advance_top();
    if (!advanced.ok()) {
      failure_ = std::move(advanced).error();
      return tandel::Result<MergeItem>(*failure_);
    }
  } while (!heap_.empty() && (heap_[0] >> 32) == merged.key);
  // Sources may repeat ids, and the memory rest may hold them unsorted: for key 3 with {1, 9}, {9}
  // and {3, 1}, the joined {1, 9, 9, 3, 1} becomes {1, 3, 9}.
  sort_unique_ids(merged.ids);
  return tandel::Result<MergeItem>(std::move(merged));
}

}  // namespace velto
