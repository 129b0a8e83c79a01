// The fixed parts of git's pack files, read from their bytes without I/O: a
// pack index's head (version, fan-out table, where its ids and checksums
// lie) and a pack's header. What is checked is what libgit2 checks before it
// reads from a pack, so that a pack it would pass over is found here too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tandel::velto::git {

inline constexpr std::size_t kPackIdBytes = 20;  // SHA-1 ids and checksums
// What parse_pack_index_head needs of the file's start: a version 2 header
// and the fan-out table (a version 1 file starts with the table).
inline constexpr std::size_t kPackIndexHeadBytes = 8 + 256 * 4;
inline constexpr std::size_t kPackHeaderBytes = 12;

// Where the parts of one pack index file lie.
struct PackIndexLayout {
  std::uint32_t objects = 0;
  // fanout[b]: how many ids start with a byte up to b.
  std::array<std::uint32_t, 256> fanout{};
  // The k-th id (ascending) is at ids_offset + k * id_stride.
  std::uint64_t ids_offset = 0;
  std::uint64_t id_stride = 0;
  // The checksum of the pack the index describes; the index's own follows it.
  std::uint64_t pack_checksum_offset = 0;
};

// The layout of a pack index of `file_size` bytes from its first bytes
// (`head`: kPackIndexHeadBytes of them, or the whole file when it is
// shorter). Errors: a file too small, an unknown version, a fan-out table
// that decreases, a size that does not fit the object count.
tandel::Result<PackIndexLayout> parse_pack_index_head(std::string_view head,
                                                      std::uint64_t file_size);

// The object count of a pack from its first kPackHeaderBytes bytes ("PACK",
// version 2 or 3, the count). Errors: another signature or version, or
// fewer bytes.
tandel::Result<std::uint32_t> parse_pack_header(std::string_view header);

}  // namespace tandel::velto::git
