// The byte formats of an index directory's files.
//
// postings.bin: one record per gram hash, in ascending gram-hash order, no
// header. A record is a lead byte 0x00, the body's length as unsigned LEB128,
// then the body: the list's ids ascending, each as the LEB128 of its
// difference from the previous id (the first from 0).
//
// index.bin: the header ("VLT2", version 6, entry count, metadata offset =
// 16 + 8 x entries), the table of (gram hash, postings offset) pairs in
// ascending gram-hash order, then the metadata block (metadata_archive.h) up
// to the end of the file. All integers little-endian.
//
// metadata.json: {"version":4,"git_revision":N}.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/leb128.h"
#include "platform/file_io.h"

namespace tandel::velto {

inline constexpr std::array<char, 4> kIndexMagic = {'V', 'L', 'T', '2'};
inline constexpr std::uint32_t kIndexVersion = 6;
inline constexpr std::uint32_t kIndexHeaderSize = 16;
inline constexpr std::uint32_t kIndexEntrySize = 8;
inline constexpr std::uint32_t kMetadataVersion = 4;

inline constexpr const char kIndexFileName[] = "index.bin";
inline constexpr const char kPostingsFileName[] = "postings.bin";
inline constexpr const char kMetadataFileName[] = "metadata.json";

// The longest record a list of `count` ids can take.
constexpr std::size_t max_posting_record_size(std::size_t count) {
  return 1 + base::leb128::kMaxBytes64 + count * base::leb128::kMaxBytes32;
}

// Encodes the record of `sorted_ids` (ascending) at `out`, which has room for
// max_posting_record_size(sorted_ids.size()) bytes, and returns its length.
std::size_t encode_posting_list(std::span<const std::uint32_t> sorted_ids, std::uint8_t* out);

tandel::Status write_index_header(std::span<const char, 4> magic, std::uint32_t version,
                                  std::uint32_t entry_count, std::uint32_t metadata_offset,
                                  platform::BufferedFileWriter& writer);

// Writes table entries given as (gram hash, postings offset) pairs, flattened,
// in one go.
tandel::Status write_index_entries(std::span<const std::uint32_t> hash_offset_pairs,
                                   platform::BufferedFileWriter& writer);

struct IndexMetadata {
  std::uint32_t version = kMetadataVersion;
  std::uint64_t git_revision = 0;
};

// The compact JSON form, "version" first, no white space, no line end.
std::string index_metadata_to_json(const IndexMetadata& metadata);

// Reads metadata.json strictly: one JSON object (white space around it only),
// both keys present as non-negative integers in range; other keys are ignored
// and a repeated key keeps its last value. Any other input, text that is not
// valid UTF-8 included, is kInvalidArgument saying what is wrong.
tandel::Result<IndexMetadata> parse_index_metadata(std::string_view text);

}  // namespace tandel::velto
