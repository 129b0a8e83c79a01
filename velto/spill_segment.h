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
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "velto/disk_index.h"
#include "velto/posting_table.h"

namespace velto {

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

// One open segment inside the merge.
class SegmentSource {
 public:
  // Opens the segment and reads its record count. Errors: "failed to open
  // spill file: " + quoted path over the system's error, or the read error.
  static tandel::Result<std::unique_ptr<SegmentSource>> open(const std::string& path);

  SegmentSource(const SegmentSource&) = delete;
  SegmentSource& operator=(const SegmentSource&) = delete;
  ~SegmentSource();

  std::uint32_t remaining() const { return remaining_; }

 private:
  friend tandel::Result<bool> read_spill_record(SegmentSource& source, MergeItem& record);

  explicit SegmentSource(std::FILE* file);
  tandel::Status read_exact(void* out, std::size_t size);
  tandel::Status read_ids(std::uint32_t count, PostingList& ids);
  // Moves the unread bytes to the front and reads more; false at end of file.
  tandel::Result<bool> refill();

  std::FILE* file_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint32_t remaining_ = 0;
};

// Reads the next record of `source` into `record`: true when one was read,
// false when the segment has no more. A short read (a truncated segment) or a
// read failure is an error, and `remaining` stays as it was.
tandel::Result<bool> read_spill_record(SegmentSource& source, MergeItem& record);

}  // namespace velto
