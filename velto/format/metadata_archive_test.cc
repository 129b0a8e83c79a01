/*
 * Tests archive_metadata and archived_path_hash. The first tests compare whole blocks against
 * expected bytes built with the append helpers. The later tests read blocks back with BlockReader,
 * which follows the root record's relative offsets and probes the hash table. append_root writes
 * the root field by field, so each test's expected offsets are the positions traced through the
 * writer.
 */
#include "velto/format/metadata_archive.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tandel::velto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 18 bytes, longer than 8, so the hasher id is stored out of line at the block's start and its
// representation word is 18 | 0x80 = 0x92.
constexpr char kHasher[] = "vezora-sparse-freq";

// Bytes 0xC0 to 0xD3, all distinct and nonzero, so a misplaced or shifted commit shows in the
// comparison.
CommitId test_commit() {
  CommitId id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xC0 + i);
  return id;
}

void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void append_u32(Bytes& out, std::uint32_t v) {
  append(out, {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
}

// The root record as the block's consumers read it, with a parent-less commit.
void append_root(Bytes& out, std::uint32_t hasher_word, std::int32_t hasher_offset,
                 std::int32_t table_offset, std::uint32_t paths, std::uint32_t capacity,
                 std::int32_t entries_offset, std::int32_t values_offset) {
  // Field order: commit, hasher representation at 20, table offset 28, path count 32, capacity 36,
  // entries offset 40, then a zero has_parent byte, 20 parent bytes and 3 pad bytes, values offset
  // 68 and a value count of 0 at 72.
  const CommitId commit = test_commit();
  out.insert(out.end(), commit.begin(), commit.end());
  append_u32(out, hasher_word);
  append_u32(out, static_cast<std::uint32_t>(hasher_offset));
  append_u32(out, static_cast<std::uint32_t>(table_offset));
  append_u32(out, paths);
  append_u32(out, capacity);
  append_u32(out, static_cast<std::uint32_t>(entries_offset));
  out.insert(out.end(), 1 + 20 + 3, 0);
  append_u32(out, static_cast<std::uint32_t>(values_offset));
  append_u32(out, 0);
}

// Pins the hash bit for bit, since a change moves paths in every archived table; the top 7 bits,
// 0x9B >> 1 = 0x4D and 0xF7 >> 1 = 0x7B, are the tags expected in InlineAndOutOfLinePaths.
TEST(ArchivedPathHash, KnownValues) {
  EXPECT_EQ(archived_path_hash("a.txt"), 0x9B4B9F9DED3A784Bu);
  EXPECT_EQ(archived_path_hash("README.md"), 0xF77BBAA4214E02BDu);
}

TEST(ArchiveMetadata, NoPaths) {
  MetadataRoot root;
  root.commit = test_commit();
  root.hasher_id = kHasher;
  auto block = archive_metadata(root);
  ASSERT_TRUE(block.ok());

  Bytes expected;
  append(expected, kHasher);
  // Two zero bytes pad the 18-byte hasher to 20; with no paths, entries, values and root all start
  // at 20.
  append(expected, {0, 0});
  // With the root at 20: hasher 0 - 40, entries 20 - 60 = -40, values 20 - 88 = -68; the table
  // offset is the fixed 1 and capacity 0.
  append_root(expected, 0x92, -40, 1, 0, 0, -40, -68);
  ASSERT_EQ(expected.size(), 96u);
  EXPECT_EQ(*block, expected);
}

TEST(ArchiveMetadata, InlineAndOutOfLinePaths) {
  MetadataRoot root;
  root.commit = test_commit();
  root.hasher_id = kHasher;
  root.paths = {"a.txt", "README.md"};
  auto block = archive_metadata(root);
  ASSERT_TRUE(block.ok());

  Bytes expected;
  append(expected, kHasher);
  append(expected, {0, 0});
  // Two paths give capacity 3, written slot 2 first; a.txt (index 0) is in slot 1, README.md
  // (index 1) in slot 2, and empty slot 0 holds 0.
  append_u32(expected, 1);  // slot 2
  append_u32(expected, 0);  // slot 1
  append_u32(expected, 0);  // slot 0
  // Control bytes for slots 0 to 2, their mirrors at 3 to 5, then 25 empty bytes: 31 in all for
  // probe_capacity 16.
  append(expected, {0xFF, 0x4D, 0x7B, 0xFF, 0x4D, 0x7B});
  expected.insert(expected.end(), 25, 0xFF);
  // The only out-of-line path, at 63, right after the control bytes that end at 62.
  append(expected, "README.md");
  // Entries start at 72: a.txt inline with three 0xFF pads, then README.md's word 0x89 and offset
  // 63 - 80 = -17.
  append(expected, "a.txt");
  append(expected, {0xFF, 0xFF, 0xFF});
  append(expected, {0x89, 0x00, 0x00, 0x00, 0xEF, 0xFF, 0xFF, 0xFF});
  // With the root at 88: hasher 0 - 108, table 32 - 116 = -84, entries 72 - 128 = -56, values 88 -
  // 156 = -68.
  append_root(expected, 0x92, -108, -84, 2, 3, -56, -68);
  ASSERT_EQ(expected.size(), 164u);
  EXPECT_EQ(*block, expected);
}

TEST(ArchiveMetadata, ShortHasherParentAndValues) {
  MetadataRoot root;
  root.commit = test_commit();
  root.hasher_id = "12345678";  // exactly 8 bytes: inline, no 0xFF
  root.parent = CommitId{};
  root.parent->fill(0xAB);
  root.id_list = {7, 0x01020304};
  auto block = archive_metadata(root);
  ASSERT_TRUE(block.ok());
  // No text out of line, no table, no entries: the values, then the root.
  ASSERT_EQ(block->size(), 8u + 76u);
  // Within the root, 20 is the hasher representation, 44 the has_parent byte and 45 to 64 the
  // parent.
  const std::uint8_t* r = block->data() + 8;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 20), 8), "12345678");
  EXPECT_EQ(r[44], 1);
  EXPECT_EQ(Bytes(r + 45, r + 65), Bytes(20, 0xAB));
  std::int32_t values_offset;
  std::memcpy(&values_offset, r + 68, 4);
  // The values start at 0 and the field is at 8 + 68, hence -76.
  EXPECT_EQ(values_offset, -(8 + 68));
  // 7 and 0x01020304 as little-endian u32s.
  EXPECT_EQ(Bytes(block->begin(), block->begin() + 8), (Bytes{7, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}));
}

// Reads the block the way its consumers do: the root at the end, relative
// offsets from each field, and hash-table lookups by probing.
class BlockReader {
 public:
  // The root is the last 76 bytes, so the block must be at least that long.
  explicit BlockReader(const Bytes& block) : b_(block), r_(block.size() - kMetadataRootSize) {}

  std::uint32_t path_count() const { return u32(r_ + 32); }
  std::string path(std::uint32_t i) const { return text(entries() + 8 * i); }
  std::string hasher_id() const { return text(r_ + 20); }

  // The entry index of `path`, or -1.
  std::int64_t find(std::string_view path) const {
    const std::size_t capacity = u32(r_ + 36);
    // The table offset points at the control bytes; slot indices are read backwards from there.
    const std::size_t table = r_ + 28 + static_cast<std::int64_t>(i32(r_ + 28));
    const std::size_t probe_capacity = (capacity + 15) / 16 * 16;
    std::size_t mask = 1;
    while (mask < probe_capacity + 15) mask <<= 1;
    --mask;
    const std::uint64_t h = archived_path_hash(path);
    const auto tag = static_cast<std::uint8_t>(h >> 57);
    std::size_t pos = h % capacity;
    for (std::size_t stride = 16, probes = 0; probes < 1000; ++probes) {
      // Starts at or past probe_capacity are skipped as in the writer, while the stride keeps
      // growing.
      if (pos < probe_capacity) {
        bool saw_empty = false;
        for (std::size_t j = 0; j < 16; ++j) {
          const std::uint8_t c = b_[table + pos + j];
          if (c == tag) {
            // A tag match is only a candidate; the entry's text is compared to rule out another
            // path with the same 7-bit tag.
            const std::size_t slot = (pos + j) % capacity;
            const std::uint32_t index = u32(table - 4 * (slot + 1));
            if (this->path(index) == path) return index;
          }
          saw_empty |= (c & 0x80) != 0;
        }
        // A group holding an empty byte ends the search, since the writer would have placed the
        // path in the first group that had room.
        if (saw_empty) return -1;
      }
      pos = (pos + stride) & mask;
      stride += 16;
    }
    // At most 1000 probes, so a malformed table fails the lookup instead of looping.
    return -1;
  }

 private:
  std::uint32_t u32(std::size_t at) const {
    return b_[at] | b_[at + 1] << 8 | b_[at + 2] << 16 |
           static_cast<std::uint32_t>(b_[at + 3]) << 24;
  }
  std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }
  std::size_t entries() const { return r_ + 40 + static_cast<std::int64_t>(i32(r_ + 40)); }
  std::string text(std::size_t at) const {
    // Out-of-line representations have 0b10 in the top bits of byte 0; the length is the low 6
    // bits plus bytes 1 to 3 shifted up by 6.
    if ((b_[at] & 0xC0) == 0x80) {
      const std::uint32_t word = u32(at);
      const std::size_t length = (word & 0x3F) | (word >> 8) << 6;
      const std::size_t start = at + static_cast<std::int64_t>(i32(at + 4));
      return std::string(b_.begin() + start, b_.begin() + start + length);
    }
    std::size_t length = 0;
    while (length < 8 && b_[at + length] != 0xFF) ++length;
    return std::string(b_.begin() + at, b_.begin() + at + length);
  }

  const Bytes& b_;
  std::size_t r_;
};

TEST(ArchiveMetadata, EveryPathIsFoundAtItsFileId) {
  // Counts around 7 and 14 to 17 cross the points where capacity or probe_capacity change; 15
  // paths give capacity 17 and a second group.
  for (std::size_t count : {1u, 2u, 7u, 14u, 15u, 16u, 17u, 100u, 1000u, 5000u}) {
    MetadataRoot root;
    root.hasher_id = kHasher;
    for (std::size_t i = 0; i < count; ++i) {
      // Lengths 1 to 23 mix inline and out-of-line texts.
      root.paths.push_back(std::string(i % 23, 'd') + "/" + std::to_string(i));
    }
    auto block = archive_metadata(root);
    ASSERT_TRUE(block.ok());
    const BlockReader reader(*block);
    EXPECT_EQ(reader.hasher_id(), kHasher);
    ASSERT_EQ(reader.path_count(), count);
    for (std::uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(reader.path(i), root.paths[i]) << count;
      ASSERT_EQ(reader.find(root.paths[i]), i) << count << " " << root.paths[i];
    }
    // A path not in the set must end at a group with an empty byte, not at the probe limit.
    EXPECT_EQ(reader.find("not/a/path/in/the/set"), -1);
  }
}

TEST(ArchiveMetadata, RepeatedPathKeepsItsFirstPosition) {
  MetadataRoot root;
  root.hasher_id = kHasher;
  // The repeated x and empty path are dropped, leaving 4 entries in first-seen order, the empty
  // one inline as eight 0xFF bytes.
  root.paths = {"x", "", "long/path/name.txt", "x", "y", ""};
  auto block = archive_metadata(root);
  ASSERT_TRUE(block.ok());
  const BlockReader reader(*block);
  ASSERT_EQ(reader.path_count(), 4u);
  EXPECT_EQ(reader.path(0), "x");
  EXPECT_EQ(reader.path(1), "");
  EXPECT_EQ(reader.path(2), "long/path/name.txt");
  EXPECT_EQ(reader.path(3), "y");
  EXPECT_EQ(reader.find(""), 1);
  EXPECT_EQ(reader.find("y"), 3);
}

}  // namespace
}  // namespace tandel::velto
