#include "velto/postings/posting_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "platform/platform.h"
#include "velto/exit_status.h"

namespace tandel::velto {

static_assert(sizeof(PostingTable::Slot) == 16, "a slot must stay a quarter cache line");
static_assert(sizeof(std::uint32_t*) <= TableList::kChunkHeaderIds * sizeof(std::uint32_t),
              "a chunk starts with the address of the one before it");

namespace {

// How far ahead of its use a slot is prefetched, in keys.
constexpr std::size_t kPrefetchDistance = 8;

// Huge page size; slot arrays from this size on ask for huge pages.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// Slot arrays from this size on are mapped on their own: a fresh mapping is
// zero already, where heap memory would be cleared once more.
constexpr std::size_t kMappedSlotBytes = std::size_t{64} << 10;
// The smallest page a mapping may fall back to.
constexpr std::size_t kSmallPageBytes = std::size_t{4} << 10;
// Charged in the table's size for every list that moves out of its inline
// ids. Arena buffers carry no header; the count keeps the overhead a general
// allocator would add, so that the spill limits keep the meaning they were
// tuned with.
constexpr std::uint64_t kAllocationHeader = 16;

// Whether `n` is a power of two. std::has_single_bit counts bits, which the
// baseline instruction set does through a library call on this hot path.
constexpr bool is_power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

std::uint64_t charge_for_append(std::size_t length_before) {
  if (length_before < 4) return 0;
  return length_before == 4 ? kSpillToHeapCost : kHeapIdCost;
}

// What appending to a list of `length_before` ids adds to its heap memory:
// the third id moves the list to a buffer of four, a full buffer doubles up
// to a page, and a list of a page or more takes a chunk as each fills.
std::uint64_t heap_growth(std::size_t length_before) {
  if (length_before == 2) return 4 * sizeof(std::uint32_t) + kAllocationHeader;
  if (length_before >= TableList::kBufferIds) {
    return (length_before - TableList::kBufferIds) % TableList::kChunkIds == 0
               ? TableList::kBufferIds * sizeof(std::uint32_t)
               : 0;
  }
  if (length_before >= 4 && is_power_of_two(length_before)) {
    return length_before * sizeof(std::uint32_t);
  }
  return 0;
}

// Whether a slot array of `bytes` comes from a table's page pool.
bool from_pool(std::size_t bytes) {
  return bytes >= PagePool::kSmallestPiece && bytes <= PagePool::kLargestPiece;
}

// Memory for list buffers and slot arrays, pages faulted in only where they
// are written.
std::uint8_t* map_block(std::size_t bytes, bool huge_pages = false) {
  void* mapped = tandel::platform::map_memory(bytes, huge_pages);
  // The build turns this into its error line.
  if (mapped == nullptr) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(mapped);
}

}  // namespace

ListArena& ListArena::operator=(ListArena&& other) noexcept {
  if (this != &other) {
    release_all();
    pool_ = other.pool_;
    blocks_ = std::move(other.blocks_);
    block_bytes_ = std::exchange(other.block_bytes_, 0);
    large_ = std::move(other.large_);
    next_ = std::exchange(other.next_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
    free_ = std::exchange(other.free_, {});
    other.blocks_.clear();
    other.large_.clear();
  }
  return *this;
}

void ListArena::release_all() {
  for (const Block& block : blocks_) {
    if (pool_ != nullptr) {
      pool_->give(block.data, block.bytes);
    } else {
      tandel::platform::unmap_memory(block.data, block.bytes);
    }
  }
  for (const auto& [buffer, bytes] : large_) tandel::platform::unmap_memory(buffer, bytes);
  blocks_.clear();
  large_.clear();
  block_bytes_ = 0;
  next_ = end_ = nullptr;
  free_ = {};
}

void ListArena::push_free(std::uint8_t* buffer, std::size_t bytes) {
  void*& head = free_[std::countr_zero(bytes)];
  std::memcpy(buffer, &head, sizeof head);
  head = buffer;
}

std::uint32_t* ListArena::allocate(std::size_t ids) {
  const std::size_t bytes = ids * sizeof(std::uint32_t);
  if (bytes > kLargeBytes) {
    auto* buffer = reinterpret_cast<std::uint32_t*>(map_block(bytes));
    large_.emplace(buffer, bytes);
    return buffer;
  }
  void*& head = free_[std::countr_zero(bytes)];
  if (head != nullptr) {
    void* buffer = head;
    std::memcpy(&head, buffer, sizeof head);
    return static_cast<std::uint32_t*>(buffer);
  }
  if (static_cast<std::size_t>(end_ - next_) < bytes) {
    // What is left of the block goes to the free lists, largest pieces first;
    // every size handed out is a power of two of 16 bytes or more, so the
    // rest is a multiple of 16.
    while (end_ - next_ >= 16) {
      const std::size_t piece = std::bit_floor(static_cast<std::size_t>(end_ - next_));
      push_free(next_, piece);
      next_ += piece;
    }
    // Each block as large as all before it together, within the bounds;
    // from the pool, blocks of its smallest piece.
    const std::size_t block_bytes =
        pool_ != nullptr
            ? std::max(PagePool::kSmallestPiece, bytes)
            : std::max(std::clamp(block_bytes_, kFirstBlockBytes, kLastBlockBytes), bytes);
    blocks_.reserve(blocks_.size() + 1);
    // The arena stays as it was when no block can be had: the store may
    // spill and go on inserting into it.
    std::uint8_t* block = nullptr;
    if (pool_ != nullptr) {
      block = static_cast<std::uint8_t*>(pool_->take(block_bytes, false));
      if (block == nullptr) throw std::bad_alloc();
    } else {
      block = map_block(block_bytes, block_bytes == kLastBlockBytes);
    }
    next_ = block;
    end_ = next_ + block_bytes;
    blocks_.push_back(Block{next_, block_bytes});
    block_bytes_ += block_bytes;
  }
  auto* buffer = reinterpret_cast<std::uint32_t*>(next_);
  next_ += bytes;
  return buffer;
}

void ListArena::release(std::uint32_t* buffer, std::size_t ids) {
  const std::size_t bytes = ids * sizeof(std::uint32_t);
  if (bytes > kLargeBytes) {
    large_.erase(buffer);
    tandel::platform::unmap_memory(buffer, bytes);
    return;
  }
  push_free(reinterpret_cast<std::uint8_t*>(buffer), bytes);
}

void TableList::push_back(std::uint32_t id, ListArena& arena) {
  if (size_ < kInlineIds) {
    words_[size_++] = id;
    return;
  }
  if (size_ >= kBufferIds) {
    const std::uint32_t at = (size_ - kBufferIds) % kChunkIds;
    std::uint32_t* chunk = heap();
    if (at == 0) {
      std::uint32_t* next = arena.allocate(kBufferIds);
      std::memcpy(next, &chunk, sizeof chunk);
      set_heap(next);
      chunk = next;
    }
    chunk[kChunkHeaderIds + at] = id;
    ++size_;
    return;
  }
  if (size_ == kInlineIds) {
    std::uint32_t* buffer = arena.allocate(kFirstBufferIds);
    std::memcpy(buffer, words_, sizeof words_);
    set_heap(buffer);
  } else if (size_ >= kFirstBufferIds && is_power_of_two(size_)) {
    std::uint32_t* old = heap();
    std::uint32_t* buffer = arena.allocate(std::size_t{size_} * 2);
    std::memcpy(buffer, old, std::size_t{size_} * sizeof(std::uint32_t));
    arena.release(old, size_);
    set_heap(buffer);
  }
  heap()[size_++] = id;
}

std::span<std::uint32_t> TableList::gather(std::vector<std::uint32_t>& scratch) const {
  scratch.resize(size_);
  std::uint32_t* const out = scratch.data();
  // From the last chunk back to the first buffer.
  const std::uint32_t* chunk = heap();
  std::size_t end = size_;
  while (end > kBufferIds) {
    const std::size_t start = kBufferIds + (end - kBufferIds - 1) / kChunkIds * kChunkIds;
    std::memcpy(out + start, chunk + kChunkHeaderIds, (end - start) * sizeof(std::uint32_t));
    std::memcpy(&chunk, chunk, sizeof chunk);
    end = start;
  }
  std::memcpy(out, chunk, kBufferIds * sizeof(std::uint32_t));
  return {out, size_};
}

PostingTable::PostingTable(std::uint64_t hash_multiplier, std::shared_ptr<PagePool> pool)
    : pool_(std::move(pool)), arena_(pool_.get()), hash_multiplier_(hash_multiplier | 1) {}

void PostingTable::prefetch(std::uint32_t key) const {
  __builtin_prefetch(&slots_[home(key)], 1, 3);
}

void PostingTable::SlotsDeleter::operator()(Slot* slots) const {
  std::destroy_n(slots, capacity);
  const std::size_t bytes = capacity * sizeof(Slot);
  if (pool != nullptr && from_pool(bytes)) {
    pool->give(slots, bytes);
  } else if (pool != nullptr && bytes >= kHugePageBytes && bytes % kHugePageBytes == 0) {
    // Faulted in already: the pool hands its pages to the arenas, which
    // would otherwise fault in as many fresh ones.
    pool->adopt(slots, bytes);
  } else if (bytes >= kMappedSlotBytes) {
    tandel::platform::unmap_memory(slots, bytes);
  } else {
    ::operator delete (slots, std::align_val_t{alignof(Slot)});
  }
}

PostingTable::SlotArray PostingTable::allocate_slots(std::size_t capacity,
                                                     const std::shared_ptr<PagePool>& pool) {
  const std::size_t bytes = capacity * sizeof(Slot);
  Slot* slots = nullptr;
  if (pool != nullptr && from_pool(bytes)) {
    auto* pages = static_cast<volatile std::uint8_t*>(pool->take(bytes, true));
    if (pages == nullptr) throw std::bad_alloc();
    // A piece of a fresh region is faulted in here, as a mapping is below,
    // and not by `grow_into` under the table's lock.
    for (std::size_t at = 0; at < bytes; at += kSmallPageBytes) pages[at] = 0;
    slots = std::launder(reinterpret_cast<Slot*>(const_cast<std::uint8_t*>(pages)));
    return SlotArray(slots, SlotsDeleter{capacity, pool});
  }
  if (bytes >= kMappedSlotBytes) {
    // A fresh mapping is zero, and a zero slot is a free one: the system
    // zeroes each page as it is first touched, so the array is not written
    // here too. Small arrays come from the heap, which reuses what earlier
    // tables freed without a trip to the system.
    static_assert(std::is_trivially_destructible_v<Slot>);
    auto* pages = static_cast<volatile std::uint8_t*>(
        tandel::platform::map_memory(bytes, bytes >= kHugePageBytes));
    // Fault the pages in now, one store per page, while the caller holds no
    // lock: the first touch is what costs, and `grow_into` runs under the
    // table's lock.
    if (pages != nullptr) {
      for (std::size_t at = 0; at < bytes; at += kSmallPageBytes) pages[at] = 0;
    }
    slots = std::launder(reinterpret_cast<Slot*>(const_cast<std::uint8_t*>(pages)));
  } else if (void* memory = ::operator new (bytes, std::align_val_t{alignof(Slot)}, std::nothrow)) {
    slots = static_cast<Slot*>(memory);
    std::uninitialized_value_construct_n(slots, capacity);
  }
  if (slots == nullptr) throw std::bad_alloc();
  return SlotArray(slots, SlotsDeleter{capacity, nullptr});
}

void PostingTable::grow() {
  const std::size_t capacity = next_capacity();
  grow_into(allocate_slots(capacity, pool_), capacity);
}

void PostingTable::grow_into(SlotArray slots, std::size_t capacity) {
  auto old_slots = std::exchange(slots_, std::move(slots));
  const std::size_t old_capacity = std::exchange(capacity_, capacity);
  // Nine tenths full before the next doubling: the slot arrays are most of
  // the memory a build faults in, and a fresh page costs more than the
  // longer probes do (at three quarters, tables ended less than half full
  // and builds took 5-10% longer).
  grow_at_ = capacity / 10 * 9;
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  const std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < old_capacity; ++i) {
    Slot& from = old_slots[i];
    if (from.ids.empty()) continue;
    std::size_t at = home(from.key);
    while (!slots_[at].ids.empty()) at = (at + 1) & mask;
    slots_[at].key = from.key;
    slots_[at].ids = std::move(from.ids);
  }
}

std::uint64_t PostingTable::add(std::uint32_t key, std::uint32_t file_id) {
  if (capacity_ == 0) grow();
  std::size_t mask = capacity_ - 1;
  std::size_t at = home(key);
  while (true) {
    Slot& slot = slots_[at];
    if (slot.ids.empty()) break;
    if (slot.key == key) {
      const std::size_t length = slot.ids.size();
      slot.ids.push_back(file_id, arena_);
      heap_bytes_ += heap_growth(length);
      return charge_for_append(length);
    }
    at = (at + 1) & mask;
  }
  if (size_ >= grow_at_) {
    grow();
    mask = capacity_ - 1;
    at = home(key);
    while (!slots_[at].ids.empty()) at = (at + 1) & mask;
  }
  slots_[at].key = key;
  slots_[at].ids.push_back(file_id, arena_);
  ++size_;
  return kNewKeyCost;
}

std::uint64_t PostingTable::add_all(std::span<const std::uint32_t> keys, std::uint32_t file_id) {
  if (capacity_ == 0) grow();
  const std::size_t n = keys.size();
  const std::size_t lead = std::min(n, kPrefetchDistance);
  for (std::size_t i = 0; i < lead; ++i) prefetch(keys[i]);
  std::uint64_t charge = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPrefetchDistance < n) prefetch(keys[i + kPrefetchDistance]);
    charge += add(keys[i], file_id);
  }
  return charge;
}

const TableList* PostingTable::find(std::uint32_t key) const {
  if (capacity_ == 0) return nullptr;
  const std::size_t mask = capacity_ - 1;
  for (std::size_t at = home(key);; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.ids.empty()) return nullptr;
    if (slot.key == key) return &slot.ids;
  }
}

void PostingTable::collect_entries(std::vector<std::uint64_t>& out) const {
  for (std::size_t i = 0; i < capacity_; ++i) {
    const Slot& slot = slots_[i];
    if (!slot.ids.empty()) out.push_back(std::uint64_t{slot.key} << 32 | i);
  }
}

void sort_by_high_word(std::vector<std::uint64_t>& values, std::vector<std::uint64_t>& scratch) {
  // Below this a comparison sort beats clearing the digit counts.
  constexpr std::size_t kRadixThreshold = 4096;
  if (values.size() < kRadixThreshold) {
    std::sort(values.begin(), values.end(),
              [](std::uint64_t a, std::uint64_t b) { return (a >> 32) < (b >> 32); });
    return;
  }
  scratch.resize(values.size());
  // Kept per thread: a fresh half-megabyte array per call faulted its pages
  // in every time.
  thread_local std::vector<std::size_t> counts(std::size_t{1} << 16);
  for (unsigned shift : {32u, 48u}) {
    std::fill(counts.begin(), counts.end(), 0);
    for (std::uint64_t v : values) ++counts[(v >> shift) & 0xFFFF];
    // A digit that every value shares orders nothing.
    if (counts[(values.front() >> shift) & 0xFFFF] == values.size()) continue;
    std::size_t sum = 0;
    for (std::size_t& c : counts) sum += std::exchange(c, sum);
    for (std::uint64_t v : values) scratch[counts[(v >> shift) & 0xFFFF]++] = v;
    values.swap(scratch);
  }
}

}  // namespace tandel::velto
