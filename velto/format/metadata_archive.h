// The metadata block at the end of index.bin: an archive of `MetadataRoot`
// with 32-bit relative pointers, read in place by the index's consumers.
//
// Layout, positions counted from the start of the block (which lies at a
// multiple of 8 in index.bin):
//   hasher_id bytes when longer than 8; the path hash table (padded to 4: the
//   slot array in reverse slot order, then the control bytes); the bytes of
//   every path longer than 8; padded to 4, the entry array of 8-byte string
//   representations; `id_list`'s u32 values; the 76-byte root record, which
//   ends the block.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tandel::velto {

using CommitId = std::array<std::uint8_t, 20>;

struct MetadataRoot {
  CommitId commit{};
  std::string hasher_id;
  // In file-id order; a text that occurs again keeps only its first position.
  std::vector<std::string> paths;
  std::optional<CommitId> parent;
  std::vector<std::uint32_t> id_list;
};

inline constexpr std::size_t kMetadataRootSize = 76;
// A string representation is 8 bytes: a text of up to 8 bytes inline, padded
// with 0xFF, or a length and an offset to the text.
inline constexpr std::size_t kInlineTextLength = 8;
inline constexpr std::uint8_t kInlineTextPadding = 0xFF;
// Texts longer than this cannot be archived.
inline constexpr std::size_t kMaxArchivedTextLength = 0x3FFFFFFF;

// The archived block. Fails when a text is longer than kMaxArchivedTextLength
// or a relative offset does not fit in an i32.
tandel::Result<std::vector<std::uint8_t>> archive_metadata(const MetadataRoot& root);

// The 64-bit hash that places a path in the archived hash table.
std::uint64_t archived_path_hash(std::string_view path);

}  // namespace tandel::velto
