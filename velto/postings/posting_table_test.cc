#include "velto/postings/posting_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace tandel::velto {
namespace {

// Buffers of every size class, many of them given back and taken again, must
// never overlap: each live buffer keeps the pattern written into it.
TEST(ListArena, LiveBuffersNeverShareMemory) {
  struct Live {
    std::uint32_t* buffer;
    std::size_t ids;
    std::uint32_t tag;
  };
  ListArena arena;
  std::mt19937 rng(7);
  // Sizes from 8 ids up to past the quarter block, where buffers are mapped
  // on their own.
  std::uniform_int_distribution<int> log_ids(3, 17);
  std::vector<Live> live;
  std::uint32_t tag = 0;
  for (int step = 0; step < 20000; ++step) {
    if (!live.empty() && rng() % 3 == 0) {
      const std::size_t at = rng() % live.size();
      const Live gone = live[at];
      for (std::size_t i = 0; i < gone.ids; ++i) ASSERT_EQ(gone.buffer[i], gone.tag + i);
      arena.release(gone.buffer, gone.ids);
      live[at] = live.back();
      live.pop_back();
      continue;
    }
    const std::size_t ids = std::size_t{1} << log_ids(rng);
    std::uint32_t* buffer = arena.allocate(ids);
    ++tag;
    for (std::size_t i = 0; i < ids; ++i) buffer[i] = tag + static_cast<std::uint32_t>(i);
    live.push_back({buffer, ids, tag});
  }
  for (const Live& l : live) {
    for (std::size_t i = 0; i < l.ids; ++i) ASSERT_EQ(l.buffer[i], l.tag + i);
  }
}

// Key k gets about 3000 / (k + 1) ids: a few long lists through many
// doublings, many short ones inline, and enough keys to grow the slots past
// the size that comes from a page pool.
void lists_keep_every_id(PostingTable table) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> want;
  std::mt19937 rng(11);
  for (std::uint32_t id = 0; id < 3000; ++id) {
    std::vector<std::uint32_t> keys;
    for (std::uint32_t k = 0; k < 2000; ++k) {
      if (rng() % (k + 1) == 0) keys.push_back(k * 2654435761u);
    }
    table.add_all(keys, id);
    for (std::uint32_t key : keys) want[key].push_back(id);
  }
  EXPECT_EQ(table.size(), want.size());
  std::vector<std::uint32_t> scratch;
  for (const auto& [key, ids] : want) {
    const TableList* list = table.find(key);
    ASSERT_NE(list, nullptr);
    const auto got = list->ids(scratch);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), ids.begin(), ids.end())) << key;
  }
  EXPECT_EQ(table.find(1), nullptr);
}

TEST(PagePool, PiecesNeverOverlapAndComeBackZeroedWhenAsked) {
  PagePool pool;
  struct Piece {
    std::uint8_t* data;
    std::size_t bytes;
  };
  std::vector<Piece> live;
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    if (!live.empty() && rng() % 3 == 0) {
      const std::size_t at = rng() % live.size();
      pool.give(live[at].data, live[at].bytes);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      continue;
    }
    const std::size_t bytes = PagePool::kSmallestPiece << (rng() % 5);
    auto* data = static_cast<std::uint8_t*>(pool.take(bytes, true));
    ASSERT_NE(data, nullptr);
    ASSERT_TRUE(std::all_of(data, data + bytes, [](std::uint8_t b) { return b == 0; }));
    for (const Piece& other : live) {
      ASSERT_TRUE(data + bytes <= other.data || other.data + other.bytes <= data);
    }
    std::memset(data, 0xAB, bytes);
    live.push_back({data, bytes});
  }
  // Pieces given back are handed out again before anything new is mapped.
  const std::uint64_t mapped = pool.mapped_bytes();
  for (const Piece& piece : live) pool.give(piece.data, piece.bytes);
  for (const Piece& piece : live) ASSERT_NE(pool.take(piece.bytes, false), nullptr);
  EXPECT_EQ(pool.mapped_bytes(), mapped);

  // An adopted region is handed out before anything new is mapped.
  constexpr std::size_t kRegion = std::size_t{2} << 20;
  auto* region = static_cast<std::uint8_t*>(tandel::platform::map_memory(kRegion, true));
  ASSERT_NE(region, nullptr);
  pool.adopt(region, kRegion);
  for (int i = 0; i < 2; ++i) ASSERT_NE(pool.take(PagePool::kLargestPiece / 2, true), nullptr);
  EXPECT_EQ(pool.mapped_bytes(), mapped + kRegion);
}

TEST(PagePool, PiecesGivenBackJoinTheirBuddiesIntoLargerOnes) {
  PagePool pool;
  // A region cut into a small piece and the pieces around it; every piece
  // lies on a multiple of its size.
  std::vector<std::pair<std::uint8_t*, std::size_t>> pieces;
  for (const std::size_t bytes : {PagePool::kSmallestPiece, PagePool::kLargestPiece / 2,
                                  PagePool::kSmallestPiece, PagePool::kLargestPiece / 4}) {
    auto* piece = static_cast<std::uint8_t*>(pool.take(bytes, false));
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(piece) % bytes, 0u) << bytes;
    pieces.emplace_back(piece, bytes);
  }
  const std::uint64_t mapped = pool.mapped_bytes();
  // Given back in any order, they join into whole regions again: the
  // largest piece comes from them, not from a new mapping.
  for (const auto& [piece, bytes] : pieces) pool.give(piece, bytes);
  for (std::uint64_t i = 0; i < mapped / PagePool::kLargestPiece; ++i) {
    ASSERT_NE(pool.take(PagePool::kLargestPiece, false), nullptr);
  }
  EXPECT_EQ(pool.mapped_bytes(), mapped);
}

// Lists longer than a buffer go on in chunks: every length around a buffer's
// and a chunk's end gives back its ids in order, and the table's size grows
// by a page as each chunk is taken.
TEST(TableList, ListsPastABufferKeepTheirIdsInChunks) {
  constexpr std::size_t kBuffer = TableList::kBufferIds;
  constexpr std::size_t kChunk = TableList::kChunkIds;
  for (const std::size_t length :
       {kBuffer - 1, kBuffer, kBuffer + 1, kBuffer + kChunk - 1, kBuffer + kChunk,
        kBuffer + kChunk + 1, kBuffer + 5 * kChunk + 7}) {
    SCOPED_TRACE(length);
    PostingTable table(0x9E3779B97F4A7C15ull, std::make_shared<PagePool>());
    std::uint64_t bytes_at_buffer_end = 0;
    for (std::uint32_t id = 0; id < length; ++id) {
      table.add(42, id * 7 + 1);
      if (id + 1 == kBuffer) bytes_at_buffer_end = table.memory_bytes();
    }
    const TableList* list = table.find(42);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), length);
    EXPECT_EQ(list->contiguous(), length <= kBuffer);
    std::vector<std::uint32_t> scratch(3, 99);
    const auto ids = list->ids(scratch);
    ASSERT_EQ(ids.size(), length);
    for (std::uint32_t i = 0; i < length; ++i) ASSERT_EQ(ids[i], i * 7 + 1) << i;
    if (length > kBuffer) {
      const std::size_t chunks = (length - kBuffer + kChunk - 1) / kChunk;
      EXPECT_EQ(table.memory_bytes() - bytes_at_buffer_end,
                chunks * kBuffer * sizeof(std::uint32_t));
    }
  }
}

TEST(PostingTable, ListsKeepEveryIdInOrderAcrossGrowth) {
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "with a page pool" : "without");
    lists_keep_every_id(
        PostingTable(0x9E3779B97F4A7C15ull, pooled ? std::make_shared<PagePool>() : nullptr));
  }
}

}  // namespace
}  // namespace tandel::velto
