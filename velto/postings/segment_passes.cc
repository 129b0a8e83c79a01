/*
 * Merges spill segments in passes. merge_in_passes cuts the list into consecutive groups of fan_in
 * and merges each group of two or more into a newly numbered segment through merge_group. It
 * repeats on the shorter list until at most fan_in paths are left. merge_group keeps one peeked
 * record per open source and a min-heap ordered by key, then by source index. It gathers the ids
 * of every source holding the smallest key, sorts them and writes one record per key behind a
 * record count that is patched at the end.
 */
#include "velto/postings/segment_passes.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "base/paths.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "velto/format/posting_list.h"
#include "velto/postings/spill_segment.h"

namespace tandel::velto {
namespace {

// Copies the four bytes of value in the machine's own byte order, to a place that need not be
// aligned.
void store_u32(std::uint8_t* out, std::uint32_t value) { std::memcpy(out, &value, 4); }

// Merges `inputs` into one segment at `path`.
tandel::Status merge_group(std::span<const std::string> inputs, const std::string& path,
                           std::size_t buffer_bytes) {
  std::vector<std::unique_ptr<SegmentSource>> sources;
  // peeked[i] is the record last read from source i and not yet written out; the heap holds an
  // entry for source i exactly while that record is pending.
  std::vector<MergeItem> peeked(inputs.size());
  // Min-heap of (key << 32 | source): smaller keys first, then earlier sources.
  std::vector<std::uint64_t> heap;
  sources.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ASSIGN_OR_RETURN(source, SegmentSource::open(inputs[i], buffer_bytes));
    sources.push_back(std::move(source));
    ASSIGN_OR_RETURN(ready, read_spill_record(*sources[i], peeked[i]));
    // A source with no records never enters the heap. With the key in the high 32 bits and the
    // index in the low ones, one 64-bit compare orders by key, then by source: key 5 from source 2
    // is 5 << 32 | 2.
    if (ready) heap.push_back(std::uint64_t{peeked[i].key} << 32 | i);
  }
  // std::greater turns the standard max-heap into a min-heap, so front() is always the smallest
  // pending key.
  std::make_heap(heap.begin(), heap.end(), std::greater<>());

  auto writer = platform::BufferedFileWriter::create(path, buffer_bytes);
  if (!writer.ok()) {
    return std::move(writer).error().context("failed to create spill file: " +
                                             base::quoted_path(path));
  }
  // The record count is written over this placeholder at the end.
  std::uint8_t head[8] = {};
  // Only four bytes are written here; the whole eight bytes of head are used later for each
  // record's key and id count.
  RETURN_IF_ERROR(writer->write({head, 4}));
  std::uint32_t records = 0;
  PostingList merged;
  while (!heap.empty()) {
    const auto key = static_cast<std::uint32_t>(heap.front() >> 32);
    merged.clear();
    // Takes every source's entry for this key. A segment's keys ascend, so the record that is read
    // next for a source has a larger key and never rejoins this inner loop.
    while (!heap.empty() && static_cast<std::uint32_t>(heap.front() >> 32) == key) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      const auto source = static_cast<std::uint32_t>(heap.back());
      heap.pop_back();
      merged.insert(merged.end(), peeked[source].ids.begin(), peeked[source].ids.end());
      ASSIGN_OR_RETURN(ready, read_spill_record(*sources[source], peeked[source]));
      if (ready) {
        heap.push_back(std::uint64_t{peeked[source].key} << 32 | source);
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
      }
    }
    // Ids from several sources can interleave and repeat, e.g. {1, 4} and {2, 4}, so they are
    // sorted and made distinct before they are written.
    sort_unique_ids(merged);
    store_u32(head, key);
    store_u32(head + 4, static_cast<std::uint32_t>(merged.size()));
    RETURN_IF_ERROR(writer->write(head));
    RETURN_IF_ERROR(writer->write({reinterpret_cast<const std::uint8_t*>(merged.data()),
                                   merged.size() * sizeof(std::uint32_t)}));
    ++records;
  }
  // The record count is known only once the heap is empty, so the writer goes back to offset 0 and
  // overwrites the placeholder.
  RETURN_IF_ERROR(writer->seek(0));
  store_u32(head, records);
  RETURN_IF_ERROR(writer->write({head, 4}));
  return writer->close();
}

}  // namespace

tandel::Result<std::vector<std::string>> merge_in_passes(std::vector<std::string> segments,
                                                         const std::string& dir,
                                                         std::uint64_t& next_number,
                                                         std::size_t fan_in,
                                                         std::size_t buffer_bytes) {
  // With a fan-in of 0 or 1, every group would be a single segment carried over unchanged and the
  // loop would never end, so it is raised to 2.
  fan_in = std::max<std::size_t>(fan_in, 2);
  while (segments.size() > fan_in) {
    std::vector<std::string> merged;
    // For example, 23 segments with a fan-in of 7 form groups of 7, 7, 7 and 2, which gives four
    // outputs, and 4 ≤ 7 ends the loop; with a fan-in of 2 the counts go 23, 12, 6, 3, 2.
    for (std::size_t begin = 0; begin < segments.size(); begin += fan_in) {
      const std::size_t end = std::min(segments.size(), begin + fan_in);
      const std::span<const std::string> group(segments.data() + begin, end - begin);
      // A lone trailing segment is kept as it is, without a copy, and stays last in the list.
      if (group.size() == 1) {
        merged.push_back(group.front());
        continue;
      }
      std::string path = base::join_path(dir, segment_file_name(next_number++));
      // next_number has already advanced, so a failed merge does not reuse its number, and it
      // leaves every input in place because inputs are removed only after this call succeeds.
      RETURN_IF_ERROR(merge_group(group, path, buffer_bytes));
      for (const std::string& input : group) {
        (void)platform::remove_file(input);  // the directory goes at the end anyway
      }
      merged.push_back(std::move(path));
    }
    segments = std::move(merged);
  }
  return segments;
}

}  // namespace tandel::velto
