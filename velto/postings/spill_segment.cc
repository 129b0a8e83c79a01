/*
 * Writes and reads spill segments. A segment is a u32 record count, then for each record a u32
 * key, a u32 id count and that many u32 ids, all little-endian. write_segment empties tables into
 * a file in key order. SegmentSource reads a file through its own buffer: open reads it whole from
 * its header, and open_range reads a count of records starting at a byte offset. split scans a
 * whole source's record heads once to cut it into consecutive per-shard ranges. read_spill_record
 * then pulls one record at a time, counting down the records left.
 */
#include "velto/postings/spill_segment.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/paths.h"
#include "platform/file_io.h"
#include "platform/platform.h"
#include "velto/exit_status.h"

namespace tandel::velto {
namespace {

static_assert(std::endian::native == std::endian::little,
              "segment ids are copied as little-endian u32 arrays");

// How far ahead of its use a slot (and then its heap ids) is prefetched.
constexpr std::size_t kSlotPrefetch = 16;
constexpr std::size_t kIdsPrefetch = 8;

// memcpy lets the bytes sit at any alignment without breaking aliasing rules.
void store_u32(std::uint8_t* out, std::uint32_t value) { std::memcpy(out, &value, 4); }

std::uint32_t load_u32(const std::uint8_t* in) {
  std::uint32_t value;
  std::memcpy(&value, in, 4);
  return value;
}

// Writes the used slots of one table in key order, emptying them.
tandel::Status write_table(platform::BufferedFileWriter& out, PostingTable& table,
                           std::vector<std::uint64_t>& entries, std::vector<std::uint64_t>& scratch,
                           std::vector<std::uint32_t>& gathered) {
  // After sort_by_high_word the entries are in key order, and the low word of each is the index of
  // its slot.
  entries.clear();
  table.collect_entries(entries);
  sort_by_high_word(entries, scratch);
  const std::span<PostingTable::Slot> slots = table.slots();
  const std::size_t n = entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kSlotPrefetch < n) __builtin_prefetch(&slots[entries[i + kSlotPrefetch] & 0xFFFFFFFF]);
    if (i + kIdsPrefetch < n) {
      const TableList& ahead = slots[entries[i + kIdsPrefetch] & 0xFFFFFFFF].ids;
      __builtin_prefetch(ahead.last_written());
    }
    PostingTable::Slot& slot = slots[entries[i] & 0xFFFFFFFF];
    if (slot.ids.empty()) tandel::fatal_invariant("key should exist in map", kInvariantExitStatus);
    // The span may lie in `gathered`, so it is sorted and written before the next slot reuses that
    // vector.
    const std::span<std::uint32_t> ids = slot.ids.ids(gathered);
    sort_ids(ids);
    std::uint8_t head[8];
    store_u32(head, slot.key);
    // The head is the key, then the id count, and the ids follow it directly, matching what
    // read_spill_record expects.
    store_u32(head + 4, static_cast<std::uint32_t>(ids.size()));
    RETURN_IF_ERROR(out.write(head));
    RETURN_IF_ERROR(out.write(
        {reinterpret_cast<const std::uint8_t*>(ids.data()), ids.size() * sizeof(std::uint32_t)}));
    slot.ids.clear();
  }
  // Each slot's ids are cleared as it is written, and the table drops its entries only after the
  // last one.
  table.forget_entries();
  return {};
}

}  // namespace

// For example, 7 gives "segment_00000007.bin". Numbers of more than 8 digits make a longer name.
std::string segment_file_name(std::uint64_t number) {
  return fmt::format("segment_{:08}.bin", number);
}

tandel::Status write_segment(const std::string& path, std::span<PostingTable> tables) {
  auto writer = platform::BufferedFileWriter::create(path, kSegmentBufferBytes);
  if (!writer.ok()) {
    return std::move(writer).error().context("failed to create spill file: " +
                                             base::quoted_path(path));
  }
  std::uint64_t record_count = 0;
  for (const PostingTable& table : tables) record_count += table.size();
  std::uint8_t head[4];
  // The count is the tables' sizes summed and written as the file's first u32, before any record.
  store_u32(head, static_cast<std::uint32_t>(record_count));
  RETURN_IF_ERROR(writer->write(head));
  std::vector<std::uint64_t> entries;
  std::vector<std::uint64_t> scratch;
  std::vector<std::uint32_t> gathered;
  for (PostingTable& table : tables) {
    RETURN_IF_ERROR(write_table(*writer, table, entries, scratch, gathered));
  }
  return writer->close();
}

SegmentSource::SegmentSource(std::FILE* file, std::size_t buffer_bytes)
    // Left uninitialised: only the part that reads fill is ever touched.
    : file_(file), buffer_(new std::uint8_t[buffer_bytes]), buffer_bytes_(buffer_bytes) {}

SegmentSource::~SegmentSource() { std::fclose(file_); }

namespace {

tandel::Result<std::FILE*> open_segment_file(const std::string& path) {
  auto file = platform::open_for_reading(path);
  if (!file.ok()) {
    return std::move(file).error().context("failed to open spill file: " + base::quoted_path(path));
  }
  // Our own buffer does the buffering; a second one in stdio would only copy.
  std::setvbuf(*file, nullptr, _IONBF, 0);
  return *file;
}

}  // namespace

// The 4-byte header becomes remaining_. A file shorter than that fails with "unexpected end of
// file".
tandel::Result<std::unique_ptr<SegmentSource>> SegmentSource::open(const std::string& path,
                                                                   std::size_t buffer_bytes) {
  ASSIGN_OR_RETURN(file, open_segment_file(path));
  std::unique_ptr<SegmentSource> source(new SegmentSource(file, buffer_bytes));
  std::uint8_t head[4];
  RETURN_IF_ERROR(source->read_exact(head, sizeof head));
  source->remaining_ = load_u32(head);
  return source;
}

// No header is read. The range's offset and count, as computed by split, stand in for it.
tandel::Result<std::unique_ptr<SegmentSource>> SegmentSource::open_range(const std::string& path,
                                                                         SegmentRange range,
                                                                         std::size_t buffer_bytes) {
  ASSIGN_OR_RETURN(file, open_segment_file(path));
  std::unique_ptr<SegmentSource> source(new SegmentSource(file, buffer_bytes));
  RETURN_IF_ERROR(platform::seek_file(file, range.offset));
  source->position_ = range.offset;
  source->remaining_ = range.count;
  return source;
}

// Walks record heads only, skipping ids, and puts each record in range key >> key_shift, clamped
// to the last range. For example, with key_shift 30 the key 0xC0000000 goes to range 3. The first
// record was already taken by read_spill_record, so it is counted from `first_key` and range 0
// starts just past the header, at offset 4.
SegmentSplit SegmentSource::split(unsigned key_shift, std::size_t range_count,
                                  std::optional<std::uint32_t> first_key) {
  const auto range_of = [&](std::uint32_t key) {
    // A shift of 32 is not defined for a u32, so one range takes every key.
    return key_shift >= 32 ? 0 : std::min<std::size_t>(key >> key_shift, range_count - 1);
  };
  SegmentSplit split;
  split.ranges.assign(range_count, SegmentRange{});
  std::size_t range = 0;
  split.ranges[0].offset = sizeof(std::uint32_t);
  if (first_key) {
    while (range < range_of(*first_key)) split.ranges[++range].offset = sizeof(std::uint32_t);
    split.ranges[range].count = 1;
  }
  for (; remaining_ > 0; --remaining_) {
    const std::uint64_t at = position_;
    std::uint8_t head[8];
    tandel::Status read = read_exact(head, sizeof head);
    // The count is widened to 64 bits before multiplying, so a count near 2^32 cannot wrap and
    // instead fails at the end of the file.
    if (read.ok()) read = skip(std::uint64_t{load_u32(head + 4)} * 4);
    if (!read.ok()) {
      split.error = std::move(read).error();
      split.error_range = range;
      // The error stays with the range of the last record read. Later ranges start at the failed
      // record and hold nothing.
      for (std::size_t r = range + 1; r < range_count; ++r) split.ranges[r].offset = at;
      break;
    }
    const std::size_t key_range = range_of(load_u32(head));
    // A record below the current range (a segment out of order) stays in it,
    // so that the ranges stay consecutive.
    while (range < key_range) split.ranges[++range].offset = at;
    ++split.ranges[range].count;
  }
  // Ranges after the last record start at the end of the file, with a count of 0.
  for (std::size_t r = range + 1; r < range_count && !split.error; ++r) {
    split.ranges[r].offset = position_;
  }
  // The buffer is released, so the source is not read again after splitting.
  buffer_.reset();
  return split;
}

tandel::Result<bool> SegmentSource::refill() {
  const std::size_t unread = end_ - begin_;
  // The unread tail is moved to the front so that a read can span two fills.
  std::memmove(buffer_.get(), buffer_.get() + begin_, unread);
  begin_ = 0;
  end_ = unread;
  // errno is cleared so that a failed fread does not report an earlier call's error.
  errno = 0;
  const std::size_t n = std::fread(buffer_.get() + end_, 1, buffer_bytes_ - end_, file_);
  end_ += n;
  // Zero bytes without ferror means the end of the file, and the caller decides whether that is an
  // error.
  if (n == 0) {
    if (std::ferror(file_)) return tandel::Error(tandel::platform::errno_text(errno));
    return false;
  }
  return true;
}

tandel::Status SegmentSource::read_exact(void* out, std::size_t size) {
  // Refills until `size` bytes are buffered. Reaching the end first fails, as a 2-byte file does
  // when the 4-byte header is read.
  while (end_ - begin_ < size) {
    ASSIGN_OR_RETURN(more, refill());
    if (!more) return tandel::Error("unexpected end of file");
  }
  std::memcpy(out, buffer_.get() + begin_, size);
  begin_ += size;
  position_ += size;
  return {};
}

tandel::Status SegmentSource::skip(std::uint64_t bytes) {
  // The bytes are consumed from the buffer fill by fill, so a long list of ids never has to fit in
  // the buffer at once.
  while (bytes > 0) {
    if (begin_ == end_) {
      ASSIGN_OR_RETURN(more, refill());
      if (!more) return tandel::Error("unexpected end of file");
    }
    const std::size_t step =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes, end_ - begin_));
    begin_ += step;
    position_ += step;
    bytes -= step;
  }
  return {};
}

tandel::Status SegmentSource::read_ids(std::uint32_t count, PostingList& ids) {
  // Ids are appended as they arrive rather than reserved from `count`, so a
  // corrupt count fails at the end of the file instead of allocating it.
  ids.clear();
  std::size_t left = count;
  while (left > 0) {
    // Only whole u32s are copied. Leftover bytes, such as 3 of a cut id, count as none, so they
    // are kept and refilled or end in an error.
    std::size_t whole = (end_ - begin_) / 4;
    if (whole == 0) {
      ASSIGN_OR_RETURN(more, refill());
      if (!more) return tandel::Error("unexpected end of file");
      continue;
    }
    whole = std::min(whole, left);
    const std::size_t at = ids.size();
    ids.resize(at + whole);
    std::memcpy(ids.data() + at, buffer_.get() + begin_, whole * 4);
    begin_ += whole * 4;
    position_ += whole * 4;
    left -= whole;
  }
  return {};
}

tandel::Result<bool> read_spill_record(SegmentSource& source, MergeItem& record) {
  // When no records are left, this returns false without touching the file.
  if (source.remaining_ == 0) return false;
  std::uint8_t head[8];
  RETURN_IF_ERROR(source.read_exact(head, sizeof head));
  const std::uint32_t count = load_u32(head + 4);
  // The reserve is capped at a buffer's worth of ids, so a corrupt count cannot allocate far
  // beyond the file.
  if (count > 4) record.ids.reserve(std::min<std::size_t>(count, kSegmentBufferBytes / 4));
  RETURN_IF_ERROR(source.read_ids(count, record.ids));
  // The key is set and the count decremented only once the ids are read in full.
  record.key = load_u32(head);
  --source.remaining_;
  return true;
}

}  // namespace tandel::velto
