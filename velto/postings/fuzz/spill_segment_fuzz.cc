// The spill segment reader on arbitrary bytes: records up to the count, then
// the end, or an error for a short or damaged segment; never a read past the
// file, and splitting the same bytes into ranges agrees with reading them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <unistd.h>

#include "velto/postings/spill_segment.h"

namespace velto = tandel::velto;

namespace {

// The reader takes a path: each input goes into this process's own file.
const std::string& segment_path() {
  static const std::string path =
      "/dev/shm/spill-segment-fuzz-" + std::to_string(::getpid()) + ".bin";
  return path;
}

bool write_input(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(segment_path().c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

constexpr unsigned kKeyShift = 30;  // four ranges over the key space
constexpr std::size_t kRanges = 4;
// Small buffers: reads cross refills often, and each input stays cheap.
constexpr std::size_t kBufferBytes = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!write_input(data, size)) std::abort();

  std::uint64_t records = 0;
  bool failed = false;
  if (auto source = velto::SegmentSource::open(segment_path(), kBufferBytes); source.ok()) {
    velto::MergeItem item;
    for (;;) {
      auto read = velto::read_spill_record(**source, item);
      if (!read.ok()) {
        failed = true;
        break;
      }
      if (!*read) break;
      ++records;
    }
  } else {
    failed = true;
  }

  if (auto source = velto::SegmentSource::open(segment_path(), kBufferBytes); source.ok()) {
    velto::MergeItem first;
    auto read = velto::read_spill_record(**source, first);
    if (read.ok()) {
      const velto::SegmentSplit split =
          (*source)->split(kKeyShift, kRanges, *read ? std::optional(first.key) : std::nullopt);
      std::uint64_t split_records = 0;
      for (const velto::SegmentRange& range : split.ranges) split_records += range.count;
      // A whole segment splits into as many records as it reads.
      if (!failed && !split.error && split_records != records) std::abort();
    }
  }
  return 0;
}
