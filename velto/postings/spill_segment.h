// Spill segment files: one sorted dump of the in-memory postings.
//
// Layout, every integer a little-endian u32, no magic and no checksum:
//   record_count
//   record_count records in ascending key order, each:
//     key, count, then `count` file ids in ascending order
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "velto/format/disk_index.h"
#include "velto/format/posting_list.h"
#include "velto/postings/posting_table.h"

namespace tandel::velto {

// Segment files are written and read through buffers of this size.
inline constexpr std::size_t kSegmentBufferBytes = 1 << 20;

// "segment_" + `number` in decimal, zero-padded to at least 8 digits, + ".bin".
std::string segment_file_name(std::uint64_t number);

// Writes the postings of `tables` as one segment at `path` and leaves the
// tables empty (their slots stay allocated for reuse). The tables must hold
// keys of disjoint, increasing ranges: every key of tables[i] is below every
// key of tables[i + 1]. On failure the tables' postings are lost: errors are
// "failed to create spill file: " + quoted path over the system's error, or
// the system's error of a failed write, flush or close.
tandel::Status write_segment(const std::string& path, std::span<PostingTable> tables);

// Where a run of consecutive records of a segment starts, and how many.
struct SegmentRange {
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
};

// A segment cut into ranges by key: range p holds the records whose key >>
// `key_shift` is p (records are ascending, so the ranges are consecutive).
// When reading fails, the range where it failed holds the records before the
// failure, `error` says why, and the later ranges are empty.
struct SegmentSplit {
  std::vector<SegmentRange> ranges;
  std::optional<tandel::Error> error;
  std::size_t error_range = 0;
};

// One open segment inside the merge.
class SegmentSource {
 public:
  // Opens the segment and reads its record count, through a buffer of
  // `buffer_bytes`. Errors: "failed to open spill file: " + quoted path over
  // the system's error, or the read error.
  static tandel::Result<std::unique_ptr<SegmentSource>> open(
      const std::string& path, std::size_t buffer_bytes = kSegmentBufferBytes);
  // Opens the segment to read `range` of it, through a buffer of
  // `buffer_bytes`. Errors as for `open`.
  static tandel::Result<std::unique_ptr<SegmentSource>> open_range(const std::string& path,
                                                                   SegmentRange range,
                                                                   std::size_t buffer_bytes);

  // Reads the rest of a segment, up to its record count, and cuts the whole
  // segment into `range_count` ranges; `first_key` is the key of the one
  // record already read, if any. Drops the buffer afterwards.
  SegmentSplit split(unsigned key_shift, std::size_t range_count,
                     std::optional<std::uint32_t> first_key);

  SegmentSource(const SegmentSource&) = delete;
  SegmentSource& operator=(const SegmentSource&) = delete;
  ~SegmentSource();

  std::uint32_t remaining() const { return remaining_; }

 private:
  friend tandel::Result<bool> read_spill_record(SegmentSource& source, MergeItem& record);

  SegmentSource(std::FILE* file, std::size_t buffer_bytes);
  tandel::Status read_exact(void* out, std::size_t size);
  // Passes over `bytes` bytes without keeping them.
  tandel::Status skip(std::uint64_t bytes);
  tandel::Status read_ids(std::uint32_t count, PostingList& ids);
  // Moves the unread bytes to the front and reads more; false at end of file.
  tandel::Result<bool> refill();

  std::FILE* file_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t buffer_bytes_;
  // The file position of buffer_[begin_].
  std::uint64_t position_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint32_t remaining_ = 0;
};

// Reads the next record of `source` into `record`: true when one was read,
// false when the segment has no more. A short read (a truncated segment) or a
// read failure is an error, and `remaining` stays as it was.
tandel::Result<bool> read_spill_record(SegmentSource& source, MergeItem& record);

}  // namespace tandel::velto
