// One shard of the in-memory postings: an open-addressing table from gram
// hash to a list of file ids with linear probing. Not thread-safe; the store
// puts each table behind its own lock.
//
// Slots are 16 bytes and 16-byte aligned, so a probe touches one cache line.
// A slot is free when its list is empty: every stored key has at least one id.
//
// The lists' buffers come from the table's own arena: no allocator lock is
// taken while inserting, a buffer a list outgrows is reused by the next list
// of its size, and dropping the table gives everything back in a few calls
// instead of one free per list.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "velto/postings/page_pool.h"

namespace tandel::velto {

// Buffers of a power of two ids (four at least) for one table's lists, cut
// from mapped blocks, so that what is never touched costs nothing. Blocks
// grow with the arena from 64 KiB to 2 MiB; blocks of 2 MiB ask for huge
// pages, since a fault per 4 KiB page was a good part of a large build.
// Buffers larger than 256 KiB are mapped on their own and unmapped when
// released. Everything goes when the arena does. An arena given a page pool
// takes 64 KiB blocks from it instead, and gives them back.
class ListArena {
 public:
  ListArena() = default;
  // `pool`, when given, must outlive the arena.
  explicit ListArena(PagePool* pool) : pool_(pool) {}
  ListArena(ListArena&& other) noexcept { *this = std::move(other); }
  ListArena& operator=(ListArena&& other) noexcept;
  ListArena(const ListArena&) = delete;
  ListArena& operator=(const ListArena&) = delete;
  ~ListArena() { release_all(); }

  std::uint32_t* allocate(std::size_t ids);
  // Takes back a buffer of `ids` ids that `allocate` gave out.
  void release(std::uint32_t* buffer, std::size_t ids);

 private:
  static constexpr std::size_t kFirstBlockBytes = std::size_t{64} << 10;
  static constexpr std::size_t kLastBlockBytes = std::size_t{2} << 20;
  static constexpr std::size_t kLargeBytes = std::size_t{256} << 10;
  // Free buffers by log2 of their size in bytes, linked through their first
  // bytes. Pieces of a block's end are smaller than the largest buffer.
  static constexpr std::size_t kClasses = 19;

  struct Block {
    std::uint8_t* data;
    std::size_t bytes;
  };

  void release_all();
  void push_free(std::uint8_t* buffer, std::size_t bytes);

  PagePool* pool_ = nullptr;
  std::vector<Block> blocks_;
  std::size_t block_bytes_ = 0;
  std::uint8_t* next_ = nullptr;
  std::uint8_t* end_ = nullptr;
  std::array<void*, kClasses> free_{};
  std::unordered_map<std::uint32_t*, std::size_t> large_;
};

// The file ids of one key in a table: two inline, then a buffer of the
// table's arena of the next power of two of at least four ids, which doubles
// as it fills, up to a page of ids. Past that the list grows in place, in
// chunks of a page: each holds the address of the one before it and
// `kChunkIds` ids, and the list keeps the address of its last one. So a long
// list is never copied as it grows, and leaves at most one page partly empty.
// The address of the buffer or the last chunk is kept in the inline words, so
// a list takes 12 bytes and a slot 16. Copying one copies the handle, not the
// ids; the arena owns the memory.
class TableList {
 public:
  // The most ids held in one buffer; longer lists continue in chunks.
  static constexpr std::uint32_t kBufferIds = 1024;
  // The ids of a chunk, after the address of the chunk before it.
  static constexpr std::uint32_t kChunkHeaderIds = 2;
  static constexpr std::uint32_t kChunkIds = kBufferIds - kChunkHeaderIds;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // Whether the ids lie in one piece, which `ids()` then gives.
  bool contiguous() const { return size_ <= kBufferIds; }
  std::span<std::uint32_t> ids() {
    assert(contiguous());
    return {data(), size_};
  }
  std::span<const std::uint32_t> ids() const {
    assert(contiguous());
    return {data(), size_};
  }
  // The ids in the order they came: where they stand when the list is
  // contiguous, else copied into `scratch`.
  std::span<std::uint32_t> ids(std::vector<std::uint32_t>& scratch) {
    return contiguous() ? ids() : gather(scratch);
  }
  std::span<const std::uint32_t> ids(std::vector<std::uint32_t>& scratch) const {
    return contiguous() ? ids() : gather(scratch);
  }
  // Where the list was last written: worth fetching ahead of reading it.
  const void* last_written() const { return size_ <= kInlineIds ? words_ : heap(); }

  void push_back(std::uint32_t id, ListArena& arena);
  // Forgets the ids; the buffers stay with the arena.
  void clear() { size_ = 0; }

 private:
  static constexpr std::uint32_t kInlineIds = 2;
  static constexpr std::uint32_t kFirstBufferIds = 4;

  // Copies the ids of a list longer than a buffer into `scratch`, in order.
  std::span<std::uint32_t> gather(std::vector<std::uint32_t>& scratch) const;
  std::uint32_t* data() { return size_ <= kInlineIds ? words_ : heap(); }
  const std::uint32_t* data() const { return size_ <= kInlineIds ? words_ : heap(); }
  std::uint32_t* heap() const {
    std::uint32_t* buffer;
    std::memcpy(&buffer, words_, sizeof buffer);
    return buffer;
  }
  void set_heap(std::uint32_t* buffer) { std::memcpy(words_, &buffer, sizeof buffer); }

  std::uint32_t size_ = 0;
  // The ids while there are at most two, else the address of the buffer or
  // of the last chunk.
  std::uint32_t words_[2] = {};
};

// What the memory estimate charges: a new key, a list's fifth id, and every
// id after that. The estimate is the store's fixed rule, not the layout.
inline constexpr std::uint64_t kNewKeyCost = 76;
inline constexpr std::uint64_t kSpillToHeapCost = 32;
inline constexpr std::uint64_t kHeapIdCost = 4;

class PostingTable {
 public:
  struct alignas(16) Slot {
    std::uint32_t key = 0;
    TableList ids;
  };

  // The slots a table starts with on its first insert.
  static constexpr std::size_t kInitialCapacity = 1024;

  // A table with no slots; the first insert allocates.
  PostingTable() = default;
  // `hash_multiplier` must be odd; it scatters keys over the slots. Slot
  // arrays and list buffers come from `pool` where it has the sizes.
  PostingTable(std::uint64_t hash_multiplier, std::shared_ptr<PagePool> pool);

  PostingTable(PostingTable&&) noexcept = default;
  PostingTable& operator=(PostingTable&&) noexcept = default;

  // Appends `file_id` to the list of every key of `keys`, creating lists as
  // needed, and returns what the memory estimate charges for it. Loads of the
  // slots are issued ahead of their use.
  std::uint64_t add_all(std::span<const std::uint32_t> keys, std::uint32_t file_id);

  // Appends `file_id` to the list of `key` and returns the estimate's charge.
  std::uint64_t add(std::uint32_t key, std::uint32_t file_id);

  // Frees a slot array: back to its pool, else to the system (large arrays
  // are mapped on their own, so that freeing them gives the memory back at
  // once), else to the heap.
  struct SlotsDeleter {
    SlotsDeleter() noexcept : capacity(0) {}
    SlotsDeleter(std::size_t slots, std::shared_ptr<PagePool> from) noexcept
        : capacity(slots), pool(std::move(from)) {}
    void operator()(Slot* slots) const;
    std::size_t capacity;
    std::shared_ptr<PagePool> pool;
  };
  using SlotArray = std::unique_ptr<Slot[], SlotsDeleter>;

  // Whether adding `new_keys` keys could make the table grow. Lets a caller
  // allocate the larger slot array before it takes the table's lock: touching
  // fresh pages is the slow part of growing.
  bool needs_room_for(std::size_t new_keys) const {
    return capacity_ == 0 || size_ + new_keys > grow_at_;
  }
  // The capacity the table grows to next.
  std::size_t next_capacity() const { return capacity_ == 0 ? kInitialCapacity : capacity_ * 2; }
  // The pool the table's memory comes from, if any.
  const std::shared_ptr<PagePool>& pool() const { return pool_; }
  // Free slots for a table of `capacity` (a power of two). Arrays of 2 MiB and
  // more ask for huge pages: probes land anywhere in the array, and with 4 KiB
  // pages nearly every one of them missed the TLB.
  // From `pool` when it has the size.
  static SlotArray allocate_slots(std::size_t capacity, const std::shared_ptr<PagePool>& pool);
  // Moves every entry into `slots`, of `capacity` slots, which must be larger
  // than the current capacity.
  void grow_into(SlotArray slots, std::size_t capacity);

  // What the table occupies: its slots and the buffers of its lists (a list
  // of n > 2 ids has room for the next power of two of at least 4, up to a
  // page, and then for whole chunks), each list charged 16 bytes more, as a
  // general allocator would take. Free buffers and the untouched end of a
  // block are not counted.
  std::uint64_t memory_bytes() const { return capacity_ * sizeof(Slot) + heap_bytes_; }

  // The list of `key`, or nullptr.
  const TableList* find(std::uint32_t key) const;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // Every slot, free or not, for draining the table. Whoever empties lists
  // through it must call `forget_entries` afterwards.
  std::span<Slot> slots() { return {slots_.get(), capacity_}; }
  // Records that the caller has emptied every list: the table keeps its slots
  // for reuse and gives its lists' buffers back.
  void forget_entries() {
    size_ = 0;
    heap_bytes_ = 0;
    arena_ = ListArena(pool_.get());
  }

  // Appends (key << 32 | slot index) of every used slot to `out`.
  void collect_entries(std::vector<std::uint64_t>& out) const;

 private:
  std::size_t home(std::uint32_t key) const {
    return static_cast<std::size_t>((key * hash_multiplier_) >> shift_);
  }
  void prefetch(std::uint32_t key) const;
  void grow();

  // Declared first, so that it outlives the arena and the slots.
  std::shared_ptr<PagePool> pool_;
  // Declared before the slots, so that it outlives the slots that point into it.
  ListArena arena_;
  SlotArray slots_;
  std::size_t capacity_ = 0;
  std::uint64_t heap_bytes_ = 0;
  std::size_t size_ = 0;
  std::size_t grow_at_ = 0;
  unsigned shift_ = 64;
  std::uint64_t hash_multiplier_ = 0x9E3779B97F4A7C15ull;
};

// Sorts (key << 32 | payload) values by key (the high 32 bits) with a radix
// sort; `scratch` is reused between calls. Values with equal keys keep no
// particular order.
void sort_by_high_word(std::vector<std::uint64_t>& values, std::vector<std::uint64_t>& scratch);

}  // namespace tandel::velto
