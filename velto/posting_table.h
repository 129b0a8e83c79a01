// One shard of the in-memory postings: an open-addressing table from gram
// hash to PostingList with linear probing. Not thread-safe; the store puts
// each table behind its own lock.
//
// Slots are 32 bytes and 32-byte aligned, so a probe touches one cache line.
// A slot is free when its list is empty: every stored key has at least one id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "velto/posting_list.h"

namespace velto {

// What the memory estimate charges: a new key, the move of a list out of its
// inline slots (to a heap buffer of eight ids), and every id after that.
inline constexpr std::uint64_t kNewKeyCost = 76;
inline constexpr std::uint64_t kSpillToHeapCost = 32;
inline constexpr std::uint64_t kHeapIdCost = 4;

class PostingTable {
 public:
  struct alignas(32) Slot {
    std::uint32_t key = 0;
    PostingList ids;
  };

  // The slots a table starts with on its first insert.
  static constexpr std::size_t kInitialCapacity = 1024;

  // A table with no slots; the first insert allocates.
  PostingTable() = default;
  // `hash_multiplier` must be odd; it scatters keys over the slots.
  explicit PostingTable(std::uint64_t hash_multiplier);

  PostingTable(PostingTable&&) noexcept = default;
  PostingTable& operator=(PostingTable&&) noexcept = default;

  // Appends `file_id` to the list of every key of `keys`, creating lists as
  // needed, and returns what the memory estimate charges for it. Loads of the
  // slots are issued ahead of their use.
  std::uint64_t add_all(std::span<const std::uint32_t> keys, std::uint32_t file_id);

  // Appends `file_id` to the list of `key` and returns the estimate's charge.
  std::uint64_t add(std::uint32_t key, std::uint32_t file_id);

  // Frees a slot array. Large arrays are mapped on their own, so that freeing
  // them gives the memory back to the system at once.
  struct SlotsDeleter {
    SlotsDeleter() noexcept : capacity(0) {}
    explicit SlotsDeleter(std::size_t slots) noexcept : capacity(slots) {}
    void operator()(Slot* slots) const;
    std::size_t capacity;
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
  // Free slots for a table of `capacity` (a power of two). Arrays of 2 MiB and
  // more ask for huge pages: probes land anywhere in the array, and with 4 KiB
  // pages nearly every one of them missed the TLB.
  static SlotArray allocate_slots(std::size_t capacity);
  // Moves every entry into `slots`, of `capacity` slots, which must be larger
  // than the current capacity.
  void grow_into(SlotArray slots, std::size_t capacity);

  // What the table occupies: its slots and the heap buffers of its lists, as
  // the allocator hands them out (a list of n > 4 ids has room for the next
  // power of two of at least 8, plus the allocator's header).
  std::uint64_t memory_bytes() const { return capacity_ * sizeof(Slot) + heap_bytes_; }

  // The list of `key`, or nullptr.
  const PostingList* find(std::uint32_t key) const;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // Every slot, free or not, for draining the table. Whoever empties lists
  // through it must call `forget_entries` afterwards.
  std::span<Slot> slots() { return {slots_.get(), capacity_}; }
  // Records that the caller has emptied every list: the table keeps its slots
  // for reuse.
  void forget_entries() {
    size_ = 0;
    heap_bytes_ = 0;
  }

  // Appends (key << 32 | slot index) of every used slot to `out`.
  void collect_entries(std::vector<std::uint64_t>& out) const;

  // Drops a list and its heap buffer, leaving the slot free.
  static void release(PostingList& ids);

 private:
  std::size_t home(std::uint32_t key) const {
    return static_cast<std::size_t>((key * hash_multiplier_) >> shift_);
  }
  void prefetch(std::uint32_t key) const;
  void grow();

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

}  // namespace velto
