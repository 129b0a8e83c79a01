// The check that an index directory left by an earlier run is whole: its
// three files are there and agree with each other and with the commit. It
// reads only the fixed parts of the files (index.bin's header, its first and
// last table entries and its root record, the last postings record and
// metadata.json), never the whole table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velto/format/build_inputs.h"

namespace tandel::velto {

// Whether `dir` holds a complete index of the commit `commit_hex` (40
// lowercase hexadecimal digits):
// - index.bin, postings.bin and metadata.json are regular files (links
//   followed); nothing else is ever opened;
// - metadata.json reads as the current metadata version;
// - index.bin has the magic and version of this format, a metadata offset
//   that matches its entry count, room for the table and the root record,
//   and the commit in its root record;
// - the table's first record starts postings.bin and its last record ends it
//   exactly (an empty table goes with an empty postings.bin).
// Any failure to read only means "no".
bool is_complete_index(const std::string& dir, std::string_view commit_hex);

// The inputs recorded in `dir`'s inputs.json, when that is a regular file
// (links followed) that reads as such; nothing otherwise.
std::optional<BuildInputs> read_build_inputs(const std::string& dir);

// Whether `dir` holds a complete index of the commit `commit_hex` built from
// `inputs`: one that a run with these inputs may use as it stands.
bool is_index_of(const std::string& dir, std::string_view commit_hex, const BuildInputs& inputs);

namespace internal {

// The check's parsers, on the bytes that is_complete_index reads; they do no
// I/O and accept any bytes.

// Where index.bin's parts lie, from its header.
struct IndexLayout {
  std::uint64_t entries = 0;
  std::uint64_t first_entry_at = 0;  // meaningful only with entries
  std::uint64_t last_entry_at = 0;   // meaningful only with entries
  std::uint64_t root_at = 0;         // the root record, whose first 20 bytes are the commit
};

// The layout that index.bin's first 16 bytes promise for a file of
// `index_size` bytes; nothing when the magic, the version or the metadata
// offset is wrong or the file is too short for the table and the root record.
std::optional<IndexLayout> parse_index_header(std::string_view header, std::uint64_t index_size);

// A table entry's postings offset (its second u32); nothing unless `entry`
// is 8 bytes.
std::optional<std::uint32_t> entry_offset(std::string_view entry);

// Whether the postings record whose first bytes are `head` (up to 11), found
// at `offset`, ends exactly at `postings_size`.
bool record_ends_at(std::string_view head, std::uint64_t offset, std::uint64_t postings_size);

}  // namespace internal

}  // namespace tandel::velto
