/*
 * Turns a MetadataRoot into one byte block, and defines the path hash that places paths in the
 * block's lookup table. archive_metadata drops repeated paths and sizes the buffer. It then
 * appends, in order: out-of-line text, the open-addressing path table from build_path_table, the
 * entry array written by put_string_repr, the id values and finally the 76-byte root record.
 * Positions recorded from BlockWriter along the way become the root's 32-bit offsets through
 * relative_offset. Every multi-byte integer is written little-endian byte by byte, whatever the
 * host order.
 */
#include "velto/format/metadata_archive.h"

#include <algorithm>
#include <bit>
#include <limits>

#include <absl/container/flat_hash_set.h>

namespace tandel::velto {
namespace {

// Multiplier applied after each rotate-and-xor step in mix; changing it or the rotation changes
// every archived hash and so every path's place in the table.
constexpr std::uint64_t kHashMultiplier = 0x517CC1B727220A95;
// Control bytes are scanned 16 at a time, so the probe range is rounded up to a multiple of this
// and 15 extra control bytes follow it.
constexpr std::size_t kGroupWidth = 16;
// An empty control byte has its high bit set; tags are h >> 57 and never do, so
// first_empty_in_group only needs to test that bit.
constexpr std::uint8_t kEmptyControl = 0xFF;

std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  return (std::rotl(h, 5) ^ word) * kHashMultiplier;
}

// Builds T from sizeof(T) bytes, least significant first, so the hash does not depend on host byte
// order; p must have sizeof(T) readable bytes.
template <typename T>
T load_le(const unsigned char* p) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value = static_cast<T>(value | (static_cast<T>(p[i]) << (8 * i)));
  return value;
}

// The block under construction; positions are offsets into `bytes`.
class BlockWriter {
 public:
  std::size_t pos() const { return bytes_.size(); }
  void reserve(std::size_t bytes) { bytes_.reserve(bytes); }
  // Rounds the size up to a multiple of 4 with zero bytes, e.g. 18 becomes 20 and 20 stays 20.
  void pad4() { bytes_.resize((bytes_.size() + 3) & ~std::size_t{3}, 0); }
  void put(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  void put_u32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 24)};
    put(b, 4);
  }
  void put_i32(std::int32_t v) { put_u32(static_cast<std::uint32_t>(v)); }
  void put_zeros(std::size_t n) { bytes_.resize(bytes_.size() + n, 0); }
  // Moves the bytes out; positions recorded earlier are offsets into the returned vector.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// `target` relative to the field at `field`, as the archive stores it.
tandel::Result<std::int32_t> relative_offset(std::size_t target, std::size_t field) {
  // The difference is taken in 64 bits so a target before the field gives a negative offset
  // instead of wrapping; a reader adds the stored value to the field's own position.
  const auto diff = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(field);
  if (diff < std::numeric_limits<std::int32_t>::min() ||
      diff > std::numeric_limits<std::int32_t>::max()) {
    return tandel::Error("relative offset does not fit in 32 bits");
  }
  return static_cast<std::int32_t>(diff);
}

// Appends the 8-byte representation of `text` at the writer's position;
// `out_of_line` is where the text's bytes were put when it is longer than 8.
tandel::Status put_string_repr(BlockWriter& block, std::string_view text, std::size_t out_of_line) {
  // Text of up to 8 bytes is stored in place and padded with 0xFF, so an exact 8-byte text has no
  // padding and an empty text is eight 0xFF bytes.
  if (text.size() <= kInlineTextLength) {
    block.put(text.data(), text.size());
    for (std::size_t i = text.size(); i < kInlineTextLength; ++i) block.put(&kInlineTextPadding, 1);
    return {};
  }
  // The offset is measured from the start of this representation, not from the offset word 4 bytes
  // later; e.g. README.md's bytes at 63 with its representation at 80 store -17.
  const std::size_t at = block.pos();
  // The low 6 bits of the length go in byte 0 under the 0x80 marker and the rest in bytes 1 to 3,
  // giving 30 bits, hence kMaxArchivedTextLength; length 9 gives 0x89 00 00 00.
  const auto length = static_cast<std::uint32_t>(text.size());
  // Byte 0 reads 0b10xxxxxx, which no inline text starts with.
  block.put_u32((length & 0x3F) | 0x80 | ((length >> 6) << 8));
  ASSIGN_OR_RETURN(offset, relative_offset(out_of_line, at));
  block.put_i32(offset);
  return {};
}

// capacity counts real slots; probe_capacity is capacity rounded up to 16, the range a group may
// start in; control has probe_capacity + 15 bytes so a group at any such start stays in bounds.
struct PathTable {
  std::size_t capacity = 0;
  std::size_t probe_capacity = 0;
  std::vector<std::uint32_t> slots;
  std::vector<std::uint8_t> control;
};

// The slots of the path table for `n` paths.
std::size_t path_table_capacity(std::size_t n) { return std::max(8 * n / 7, n + 1); }

// Index within the 16-byte group at pos of the first empty byte, or kGroupWidth when the group is
// full; pos + 15 must lie inside control.
std::size_t first_empty_in_group(const std::vector<std::uint8_t>& control, std::size_t pos) {
  for (std::size_t i = 0; i < kGroupWidth; ++i) {
    if (control[pos + i] & 0x80) return i;
  }
  return kGroupWidth;
}

// Places every path in an open-addressing table whose control bytes hold the
// top 7 bits of the hash, with the first group's bytes mirrored past the end
// so that a 16-byte group read near the end sees the wrapped slots.
PathTable build_path_table(const std::vector<std::string_view>& paths) {
  const std::size_t n = paths.size();
  PathTable table;
  // For 2 paths: capacity max(2, 3) = 3, probe_capacity 16, 31 control bytes and mask 31; for 14
  // paths: 16, 16, 31 and 31.
  table.capacity = path_table_capacity(n);
  table.probe_capacity = (table.capacity + kGroupWidth - 1) / kGroupWidth * kGroupWidth;
  const std::size_t control_count = table.probe_capacity + kGroupWidth - 1;
  // Probe positions wrap within this mask; positions at or past probe_capacity are skipped in the
  // loop because their group would read past the control array.
  const std::size_t probe_mask = std::bit_ceil(control_count) - 1;
  table.slots.assign(table.capacity, 0);
  table.control.assign(control_count, kEmptyControl);

  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t h = archived_path_hash(paths[i]);
    // Probing starts at h % capacity, below probe_capacity, so the first group is in bounds; each
    // miss moves on by a stride that grows by 16, giving offsets 16, 48, 96 from the start before
    // masking.
    std::size_t pos = h % table.capacity;
    std::size_t found = first_empty_in_group(table.control, pos);
    std::size_t stride = kGroupWidth;
    while (found == kGroupWidth) {
      pos = (pos + stride) & probe_mask;
      if (pos < table.probe_capacity) found = first_empty_in_group(table.control, pos);
      stride += kGroupWidth;
    }
    // The empty byte found may lie past capacity, in the mirrored region, so the modulo maps it
    // back to its slot; with capacity 3, control index 4 is slot 1.
    const std::size_t slot = (pos + found) % table.capacity;
    const auto tag = static_cast<std::uint8_t>(h >> 57);
    table.control[slot] = tag;
    // A slot gets a mirror only if its mirror index is still inside the control array; with
    // capacity 3 and 31 control bytes, slots 0 to 2 are mirrored at 3 to 5.
    if (slot < control_count - table.capacity) table.control[slot + table.capacity] = tag;
    // The slot holds the path's index in the deduplicated list, which is also its position in the
    // entry array.
    table.slots[slot] = static_cast<std::uint32_t>(i);
  }
  return table;
}

}  // namespace

// Mixes in 8-byte words, then a 4-, 2- and 1-byte tail selected by the length's low bits; for a
// 7-byte path that is a u32 at 0, a u16 at 4 and byte 6.
std::uint64_t archived_path_hash(std::string_view path) {
  const auto* p = reinterpret_cast<const unsigned char*>(path.data());
  const std::size_t n = path.size();
  std::uint64_t h = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) h = mix(h, load_le<std::uint64_t>(p + i));
  if (n & 4) h = mix(h, load_le<std::uint32_t>(p + (n & ~std::size_t{7})));
  if (n & 2) h = mix(h, load_le<std::uint16_t>(p + (n & ~std::size_t{3})));
  if (n & 1) h = mix(h, p[n - 1]);
  return mix(h, 0xFF);
}

tandel::Result<std::vector<std::uint8_t>> archive_metadata(const MetadataRoot& root) {
  // Checked before anything is written, because the representation word holds only 30 bits of
  // length.
  if (root.hasher_id.size() > kMaxArchivedTextLength) {
    return tandel::Error("hasher id too long to archive");
  }
  std::vector<std::string_view> paths;
  paths.reserve(root.paths.size());
  {
    // The set holds views into root.paths, so each repeat is dropped and the first occurrence
    // kept; the surviving order fixes entry indices, e.g. x, x, y archives as x, y.
    absl::flat_hash_set<std::string_view> seen;
    seen.reserve(root.paths.size());
    for (const std::string& path : root.paths) {
      if (path.size() > kMaxArchivedTextLength) return tandel::Error("path too long to archive");
      if (seen.insert(path).second) paths.push_back(path);
    }
  }

  // The block is sized before it is written: grown by doubling, a large
  // block was copied several times into memory faulted in afresh each time.
  std::size_t long_path_bytes = 0;
  for (const std::string_view path : paths) {
    if (path.size() > kInlineTextLength) long_path_bytes += path.size();
  }
  // Per slot, 4 bytes of slot index plus one control byte; the 2 groups' worth covers rounding up
  // to a group and the 15 trailing control bytes.
  const std::size_t table_bytes =
      paths.empty() ? 0 : path_table_capacity(paths.size()) * 5 + 2 * kGroupWidth;
  BlockWriter block;
  // 3 * 3 covers the three pad4 calls, each adding at most 3 bytes.
  block.reserve(root.hasher_id.size() + table_bytes + long_path_bytes +
                paths.size() * kInlineTextLength + root.id_list.size() * 4 + 3 * 3 +
                kMetadataRootSize);
  // A hasher id longer than 8 bytes is put at position 0 and the root's representation points back
  // here; a shorter one is inline and this position goes unused.
  const std::size_t hasher_bytes = block.pos();
  if (root.hasher_id.size() > kInlineTextLength) {
    block.put(root.hasher_id.data(), root.hasher_id.size());
  }

  PathTable table;
  std::size_t table_pos = 0;
  if (!paths.empty()) {
    table = build_path_table(paths);
    block.pad4();
    // Slots are written from the last down, so slot s lies at table_pos - 4 * (s + 1), just before
    // the control bytes that table_pos marks.
    for (std::size_t s = table.capacity; s-- > 0;) block.put_u32(table.slots[s]);
    table_pos = block.pos();
    block.put(table.control.data(), table.control.size());
  }

  // Inline paths keep 0 here, which put_string_repr does not use.
  std::vector<std::size_t> path_bytes(paths.size(), 0);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].size() <= kInlineTextLength) continue;
    path_bytes[i] = block.pos();
    block.put(paths[i].data(), paths[i].size());
  }

  // Aligns the entry array to 4; with no table and no long paths it starts right after the hasher
  // bytes, e.g. at 20 after an 18-byte id.
  block.pad4();
  const std::size_t entries_pos = block.pos();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    RETURN_IF_ERROR(put_string_repr(block, paths[i], path_bytes[i]));
  }

  block.pad4();
  const std::size_t values_pos = block.pos();
  for (std::uint32_t value : root.id_list) block.put_u32(value);

  // r is the root's start; the offset fields lie at r + 28, r + 40 and r + 68, and each offset is
  // computed from its own field's position.
  const std::size_t r = block.pos();
  block.put(root.commit.data(), root.commit.size());
  RETURN_IF_ERROR(put_string_repr(block, root.hasher_id, hasher_bytes));
  if (paths.empty()) {
    // Nothing to point at; an empty table stores this fixed value.
    block.put_i32(1);
  } else {
    ASSIGN_OR_RETURN(to_table, relative_offset(table_pos, r + 28));
    block.put_i32(to_table);
  }
  // With no paths the capacity written is the default-constructed table's 0.
  block.put_u32(static_cast<std::uint32_t>(paths.size()));
  block.put_u32(static_cast<std::uint32_t>(table.capacity));
  ASSIGN_OR_RETURN(to_entries, relative_offset(entries_pos, r + 40));
  block.put_i32(to_entries);
  // Byte 44 flags a parent; the 20 parent bytes follow, all zero without one, and then 3 zero
  // bytes put the values offset at 68.
  const std::uint8_t has_parent = root.parent ? 1 : 0;
  block.put(&has_parent, 1);
  if (root.parent) {
    block.put(root.parent->data(), root.parent->size());
  } else {
    block.put_zeros(20);
  }
  block.put_zeros(3);
  ASSIGN_OR_RETURN(to_values, relative_offset(values_pos, r + 68));
  block.put_i32(to_values);
  // The id count at r + 72 ends the 76-byte root.
  block.put_u32(static_cast<std::uint32_t>(root.id_list.size()));
  return block.take();
}

}  // namespace tandel::velto
