/*
 * Decides cheaply whether an index directory can be reused. is_complete_index checks the three
 * files' kinds and metadata.json, then reads only small slices of index.bin and postings.bin: the
 * header, the commit in the root record, the first and last table entries, and the head of the
 * last record. It hands each slice to the parsers in internal, which do no I/O. is_index_of adds a
 * comparison of inputs.json with the caller's inputs. Any failed check, open, seek, read or parse
 * becomes false or nothing.
 */
#include "velto/format/index_check.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/leb128.h"
#include "base/paths.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "velto/format/metadata_archive.h"
#include "velto/format/serialization.h"

namespace tandel::velto {
namespace {

// Lets File own a stream; unique_ptr never calls its deleter on null, so a failed open leaves
// nothing to close.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The size of `path` when it is a regular file.
std::optional<std::uint64_t> regular_file_size(const std::string& path) {
  // A missing path, another kind of file or a failing size query all give nothing, so later reads
  // only ever see regular files.
  const auto kind = platform::file_kind(path, true);
  if (!kind.ok() || *kind != platform::FileKind::kRegular) return std::nullopt;
  const auto size = platform::file_size(path);
  if (!size.ok()) return std::nullopt;
  return *size;
}

File open(const std::string& path) {
  auto file = platform::open_for_reading(path);
  return File(file.ok() ? *file : nullptr);
}

// Up to `size` bytes at `position`; fewer at the end of the file.
std::string read_at(std::FILE* file, std::uint64_t position, std::size_t size) {
  // The string is shrunk to what fread returned, so a short file gives a shorter string that the
  // parsers reject by length; a failed seek gives an empty one.
  std::string out(size, '\0');
  if (!platform::seek_file(file, position).ok()) return {};
  out.resize(std::fread(out.data(), 1, size, file));
  return out;
}

// Assembles four bytes little-endian; the caller must already know that at + 4 lies within
// `bytes`, as parse_index_header and entry_offset do.
std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + i]));
  };
  return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

bool metadata_is_current(const std::string& path) {
  if (!regular_file_size(path)) return false;
  const auto text = platform::read_file(path);
  if (!text.ok()) return false;
  const auto metadata = parse_index_metadata(*text);
  return metadata && metadata->version == kMetadataVersion;
}

}  // namespace

bool is_complete_index(const std::string& dir, std::string_view commit_hex) {
  const auto commit = object_id_from_hex(commit_hex);
  const auto index_size = regular_file_size(base::join_path(dir, kIndexFileName));
  const auto postings_size = regular_file_size(base::join_path(dir, kPostingsFileName));
  if (!commit || !index_size || !postings_size) return false;
  if (!metadata_is_current(base::join_path(dir, kMetadataFileName))) return false;

  const File index = open(base::join_path(dir, kIndexFileName));
  if (!index) return false;
  const auto layout =
      internal::parse_index_header(read_at(index.get(), 0, kIndexHeaderSize), *index_size);
  if (!layout) return false;
  // The root record sits at the end of index.bin; a file shorter than expected makes read_at
  // return fewer bytes, which the size test rejects before comparing.
  const std::string stored_commit = read_at(index.get(), layout->root_at, commit->size());
  if (stored_commit.size() != commit->size() ||
      std::memcmp(stored_commit.data(), commit->data(), commit->size()) != 0) {
    return false;
  }

  if (layout->entries == 0) return *postings_size == 0;
  const auto first = internal::entry_offset(read_at(index.get(), layout->first_entry_at, 8));
  const auto last = internal::entry_offset(read_at(index.get(), layout->last_entry_at, 8));
  // A first offset other than zero means postings.bin does not start with the table's first
  // record.
  if (!first || *first != 0 || !last) return false;
  const File postings = open(base::join_path(dir, kPostingsFileName));
  // Reads the lead byte plus the longest LEB128 length a u64 can take; near the end of the file
  // fewer bytes come back, which is enough as long as the length decodes.
  return postings &&
         internal::record_ends_at(read_at(postings.get(), *last, 1 + base::leb128::kMaxBytes64),
                                  *last, *postings_size);
}

std::optional<BuildInputs> read_build_inputs(const std::string& dir) {
  const std::string path = base::join_path(dir, kInputsFileName);
  if (!regular_file_size(path)) return std::nullopt;
  const auto text = platform::read_file(path);
  if (!text.ok()) return std::nullopt;
  auto inputs = parse_build_inputs(*text);
  if (!inputs.ok()) return std::nullopt;
  return std::move(inputs).value();
}

bool is_index_of(const std::string& dir, std::string_view commit_hex, const BuildInputs& inputs) {
  if (!is_complete_index(dir, commit_hex)) return false;
  const auto recorded = read_build_inputs(dir);
  return recorded && *recorded == inputs;
}

namespace internal {

std::optional<IndexLayout> parse_index_header(std::string_view header, std::uint64_t index_size) {
  if (header.size() != kIndexHeaderSize) return std::nullopt;
  if (header.substr(0, kIndexMagic.size()) !=
      std::string_view(kIndexMagic.data(), kIndexMagic.size())) {
    return std::nullopt;
  }
  if (u32_at(header, 4) != kIndexVersion) return std::nullopt;
  IndexLayout layout;
  layout.entries = u32_at(header, 8);
  const std::uint64_t metadata_offset = u32_at(header, 12);
  // The offset must sit right after the table: for three entries, kIndexHeaderSize + 3 *
  // kIndexEntrySize, computed in 64 bits so a large count cannot wrap to a match.
  if (metadata_offset != kIndexHeaderSize + kIndexEntrySize * layout.entries) return std::nullopt;
  if (index_size < metadata_offset + kMetadataRootSize) return std::nullopt;
  layout.first_entry_at = kIndexHeaderSize;
  // With three entries the last starts at kIndexHeaderSize + 2 * kIndexEntrySize; with none this
  // value points before the table and callers do not use it.
  layout.last_entry_at = metadata_offset - kIndexEntrySize;
  layout.root_at = index_size - kMetadataRootSize;
  return layout;
}

std::optional<std::uint32_t> entry_offset(std::string_view entry) {
  if (entry.size() != kIndexEntrySize) return std::nullopt;
  return u32_at(entry, 4);
}

bool record_ends_at(std::string_view head, std::uint64_t offset, std::uint64_t postings_size) {
  // A head needs the zero lead byte and at least one length byte.
  if (head.size() < 2 || head[0] != 0) return false;
  std::uint64_t body = 0;
  const std::size_t length_bytes = base::leb128::decode_u64(
      reinterpret_cast<const std::uint8_t*>(head.data()) + 1, head.size() - 1, &body);
  if (length_bytes == 0) return false;
  const std::uint64_t start = offset + 1 + length_bytes;
  // Example: a record at offset 100 whose length takes 2 bytes starts its body at 103, so a body
  // length of 50 ends it exactly at a postings size of 153; a start past the size fails before the
  // subtraction could wrap.
  return start <= postings_size && body == postings_size - start;
}

}  // namespace internal
}  // namespace tandel::velto
