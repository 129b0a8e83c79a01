// Memory for the postings tables of one generation (the tables that are
// spilled, or merged, together): slot arrays of 64 KiB to 2 MiB and the
// lists' arena blocks, cut from 2 MiB regions advised for huge pages.
//
// Why: each first touch of a 4 KiB page costs far more than clearing it, and
// a table that doubles frees its old slot array just when it needs a larger
// one. Here a freed piece stays mapped and is handed out again, whole or
// split, to the next slot array or arena block of its size or smaller, and
// the regions are faulted in 2 MiB at a time. Pieces are buddies: each lies
// on a multiple of its size, and a piece given back joins its free buddy
// into the piece they were cut from. Tables grow together, so the arrays
// that two tables free as they double make up the larger array that a third
// one needs next. Slot arrays too large for a piece are mapped on their own,
// and adopted by the pool when freed. Nothing goes back to the system before
// the pool itself goes, with the last table that uses it.
//
// Thread-safe: workers take slot arrays for their next table size without
// holding the table's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <absl/container/flat_hash_set.h>

#include "base/mutex.h"

namespace tandel::velto {

class PagePool {
 public:
  // Pieces are powers of two within these bounds.
  static constexpr std::size_t kSmallestPiece = std::size_t{64} << 10;
  static constexpr std::size_t kLargestPiece = std::size_t{2} << 20;

  PagePool() = default;
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;
  ~PagePool();

  // A piece of `bytes` (a power of two within the bounds), zeroed when
  // `zeroed`; nullptr when the system refuses memory.
  void* take(std::size_t bytes, bool zeroed);
  // Takes back a piece that `take` gave out (or part of one that was handed
  // out whole: any power of two within the bounds, on a multiple of its size).
  void give(void* piece, std::size_t bytes);
  // Takes over `region`, mapped by map_memory with huge pages: `bytes` is a
  // multiple of 2 MiB and the region starts on a 2 MiB boundary. Its pages
  // are handed out again like pieces given back, and unmapped with the pool.
  void adopt(void* region, std::size_t bytes);

  // What the pool has mapped.
  std::uint64_t mapped_bytes() const;

 private:
  static constexpr std::size_t kRegionBytes = kLargestPiece;
  static constexpr std::size_t kClasses = 6;  // 64 KiB ... 2 MiB

  static std::size_t class_of(std::size_t bytes);
  void push(std::uint8_t* piece, std::size_t bytes) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Cuts the untouched rest of the newest region into the free pieces it
  // holds up to `end`.
  void cut_rest(std::uint8_t* end) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  mutable base::Mutex mutex_;
  std::vector<std::uint8_t*> regions_ ABSL_GUARDED_BY(mutex_);
  // The untouched rest of the newest region: zero, never handed out.
  std::uint8_t* next_ ABSL_GUARDED_BY(mutex_) = nullptr;
  std::uint8_t* end_ ABSL_GUARDED_BY(mutex_) = nullptr;
  // Free pieces, by size class.
  std::array<absl::flat_hash_set<std::uint8_t*>, kClasses> free_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace tandel::velto
