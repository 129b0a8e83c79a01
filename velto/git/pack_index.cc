/*
 * Parses the fixed parts of git pack files from bytes already read, with no I/O. An index's head,
 * checked against the file's size, becomes a PackIndexLayout that tells the caller where the ids
 * and the pack checksum lie. A pack's 12-byte header gives its object count.
 */
#include "velto/git/pack_index.h"

#include <cstring>
#include <string>

#include "velto/git/big_endian.h"

namespace tandel::velto::git {
namespace {

constexpr unsigned char kIndexSignature[4] = {0xFF, 't', 'O', 'c'};
constexpr std::size_t kFanoutBytes = 256 * 4;
// Version 1: each id after its 4-byte offset.
constexpr std::uint64_t kVersion1EntryBytes = 4 + kPackIdBytes;
// Version 2: per object its id, a CRC-32 and a 4-byte offset; offsets past
// 2^31 take 8 bytes more each, for all but one object at most.
constexpr std::uint64_t kVersion2EntryBytes = kPackIdBytes + 4 + 4;
constexpr std::uint64_t kLargeOffsetBytes = 8;
constexpr std::size_t kTrailerBytes = 2 * kPackIdBytes;

tandel::Error damaged(const std::string& what) { return tandel::Error("pack index " + what); }

}  // namespace

tandel::Result<PackIndexLayout> parse_pack_index_head(std::string_view head,
                                                      std::uint64_t file_size) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(head.data());
  if (file_size < kFanoutBytes + kTrailerBytes || head.size() < kFanoutBytes) {
    return damaged("is too small");
  }
  // A file without the version 2 signature is taken as version 1, whose first bytes are the
  // fan-out table itself.
  const bool version_2 = std::memcmp(bytes, kIndexSignature, sizeof kIndexSignature) == 0;
  if (version_2 && (head.size() < kPackIndexHeadBytes || be32(bytes + 4) != 2)) {
    return damaged("has an unsupported version");
  }
  PackIndexLayout layout;
  // Version 2 puts the fan-out table after an 8-byte signature and version.
  const std::uint8_t* fanout = bytes + (version_2 ? 8 : 0);
  for (std::size_t b = 0; b < layout.fanout.size(); ++b) {
    layout.fanout[b] = be32(fanout + 4 * b);
    if (b > 0 && layout.fanout[b] < layout.fanout[b - 1]) {
      return damaged("has a fan-out table that decreases");
    }
  }
  // The last fan-out entry counts every id, so it is the object count.
  layout.objects = layout.fanout.back();
  const std::uint64_t n = layout.objects;
  if (version_2) {
    layout.ids_offset = 8 + kFanoutBytes;
    layout.id_stride = kPackIdBytes;
    const std::uint64_t least = layout.ids_offset + n * kVersion2EntryBytes + kTrailerBytes;
    // For example, with 3 objects, least is 8 + 1024 + 3 * 28 + 40 = 1156, and most adds 2 * 8 to
    // give 1172.
    const std::uint64_t most = least + (n > 0 ? (n - 1) * kLargeOffsetBytes : 0);
    if (file_size < least || file_size > most) {
      return damaged("size does not fit its " + std::to_string(n) + " objects");
    }
  } else {
    // Each version 1 entry puts its id after a 4-byte offset, so the first id lies 4 bytes past
    // the table.
    layout.ids_offset = kFanoutBytes + 4;
    layout.id_stride = kVersion1EntryBytes;
    if (file_size != kFanoutBytes + n * kVersion1EntryBytes + kTrailerBytes) {
      return damaged("size does not fit its " + std::to_string(n) + " objects");
    }
  }
  // The trailer holds the pack's checksum and then the index's own, so the pack's checksum starts
  // 40 bytes before the end.
  layout.pack_checksum_offset = file_size - kTrailerBytes;
  return layout;
}

tandel::Result<std::uint32_t> parse_pack_header(std::string_view header) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(header.data());
  if (header.size() < kPackHeaderBytes || std::memcmp(bytes, "PACK", 4) != 0) {
    return tandel::Error("no pack signature");
  }
  const std::uint32_t version = be32(bytes + 4);
  if (version != 2 && version != 3) return tandel::Error("unsupported pack version");
  return be32(bytes + 8);
}

}  // namespace tandel::velto::git
