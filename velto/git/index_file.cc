#include "velto/git/index_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "velto/git/big_endian.h"

namespace tandel::velto::git {
namespace {

constexpr std::size_t kHeaderBytes = 12;
// ctime, mtime, dev, ino, mode, uid, gid, size: ten 32-bit fields.
constexpr std::size_t kStatBytes = 40;
constexpr std::size_t kIdBytes = 20;
constexpr std::size_t kFlagsBytes = 2;
constexpr std::uint16_t kExtendedFlag = 0x4000;
constexpr unsigned kStageShift = 12;
constexpr std::uint16_t kStageMask = 0x3000;
// A name length field of this value means "this long or longer".
constexpr std::size_t kNameLengthMask = 0xFFF;

// Git's order of entry paths: bytewise, a path before its extensions.
int compare_paths(std::string_view a, std::string_view b) {
  const int by_bytes = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (by_bytes != 0) return by_bytes;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Git's variable-length number of version 4 (each continuation adds one
// before the shift, so that every value has one spelling). Nothing when it
// runs past `end` or overflows.
std::optional<std::size_t> read_varint(const unsigned char*& at, const unsigned char* end) {
  if (at == end) return std::nullopt;
  unsigned char c = *at++;
  std::uint64_t value = c & 127;
  while (c & 128) {
    if (at == end || value >= (std::uint64_t{1} << 56)) return std::nullopt;
    c = *at++;
    value = ((value + 1) << 7) | (c & 127);
  }
  return static_cast<std::size_t>(value);
}

tandel::Error malformed(std::string_view what) {
  return tandel::Error("git index file: " + std::string(what));
}

}  // namespace

tandel::Result<IndexFileMatch> find_index_file_entry(std::string_view bytes,
                                                     std::string_view path) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = begin + bytes.size();
  if (bytes.size() < kHeaderBytes || std::memcmp(begin, "DIRC", 4) != 0) {
    return malformed("no index signature");
  }
  const std::uint32_t version = be32(begin + 4);
  if (version < 2 || version > 4) return malformed("unknown version");
  const std::uint32_t entries = be32(begin + 8);

  IndexFileMatch match;
  std::string name;      // the current entry's path
  std::string previous;  // the one before, in version 4 the base of the next
  int previous_stage = -1;
  const unsigned char* at = begin + kHeaderBytes;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const unsigned char* const entry = at;
    const std::size_t fixed = kStatBytes + kIdBytes + kFlagsBytes;
    if (static_cast<std::size_t>(end - at) < fixed) return malformed("entry cut short");
    const std::uint16_t flags = be16(at + kStatBytes + kIdBytes);
    at += fixed;
    if (flags & kExtendedFlag) {
      if (version < 3) return malformed("extended flags before version 3");
      if (end - at < 2) return malformed("entry cut short");
      at += 2;
    }
    const std::size_t length_field = flags & kNameLengthMask;
    if (version == 4) {
      const std::optional<std::size_t> strip = read_varint(at, end);
      if (!strip || *strip > previous.size()) return malformed("bad path prefix");
      const auto* nul = static_cast<const unsigned char*>(std::memchr(at, 0, end - at));
      if (nul == nullptr) return malformed("entry cut short");
      name.assign(previous, 0, previous.size() - *strip);
      name.append(reinterpret_cast<const char*>(at), nul - at);
      at = nul + 1;
    } else {
      const auto* nul = static_cast<const unsigned char*>(std::memchr(at, 0, end - at));
      if (nul == nullptr) return malformed("entry cut short");
      name.assign(reinterpret_cast<const char*>(at), nul - at);
      // The entry is padded with one to eight NULs to a multiple of 8 bytes.
      const std::size_t padded = (static_cast<std::size_t>(at - entry) + name.size() + 8) & ~7u;
      if (static_cast<std::size_t>(end - entry) < padded) return malformed("entry cut short");
      at = entry + padded;
    }
    if (length_field < kNameLengthMask ? name.size() != length_field
                                       : name.size() < kNameLengthMask) {
      return malformed("path length differs from its field");
    }
    const int stage = (flags & kStageMask) >> kStageShift;
    const int order = compare_paths(previous, name);
    if (i > 0 && (order > 0 || (order == 0 && stage <= previous_stage))) {
      return malformed("entries out of order");
    }
    if ((stage == 0 || stage == 2) && name == path) {
      git_oid id;
      std::memcpy(id.id, entry + kStatBytes, kIdBytes);
      (stage == 0 ? match.merged : match.ours) = id;
    }
    previous.swap(name);
    previous_stage = stage;
  }
  // Extensions, up to the checksum: a signature, a big-endian size, the
  // data. One whose signature does not start with A-Z must be understood to
  // read the index right (a split or sparse index), and this reader
  // understands none.
  if (static_cast<std::size_t>(end - at) < kIdBytes) return malformed("checksum cut short");
  const unsigned char* const extensions_end = end - kIdBytes;
  while (at < extensions_end) {
    if (extensions_end - at < 8) return malformed("extension cut short");
    if (at[0] < 'A' || at[0] > 'Z') return malformed("extension this reader does not know");
    const std::uint32_t size = be32(at + 4);
    if (static_cast<std::size_t>(extensions_end - at) - 8 < size) {
      return malformed("extension cut short");
    }
    at += 8 + std::size_t{size};
  }
  return match;
}

}  // namespace tandel::velto::git
