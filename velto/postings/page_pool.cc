#include "velto/postings/page_pool.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace tandel::velto {

PagePool::~PagePool() {
  base::MutexLock lock(mutex_);
  for (std::uint8_t* region : regions_) tandel::platform::unmap_memory(region, kRegionBytes);
}

std::size_t PagePool::class_of(std::size_t bytes) {
  return static_cast<std::size_t>(std::countr_zero(bytes) - std::countr_zero(kSmallestPiece));
}

void PagePool::push(std::uint8_t* piece, std::size_t bytes) {
  // Regions lie on multiples of their size, so a piece's buddy is the piece
  // whose address differs in the bit of its size.
  while (bytes < kRegionBytes) {
    auto* buddy = reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(piece) ^ bytes);
    if (free_[class_of(bytes)].erase(buddy) == 0) break;
    piece = std::min(piece, buddy);
    bytes *= 2;
  }
  free_[class_of(bytes)].insert(piece);
}

void PagePool::cut_rest(std::uint8_t* end) {
  while (next_ < end) {
    // The largest piece that starts here on a multiple of its size and fits.
    const auto offset = static_cast<std::size_t>(next_ - (end_ - kRegionBytes));
    std::size_t size = offset == 0 ? kRegionBytes : offset & (~offset + 1);
    while (next_ + size > end) size /= 2;
    free_[class_of(size)].insert(next_);
    next_ += size;
  }
}

void* PagePool::take(std::size_t bytes, bool zeroed) {
  assert(std::has_single_bit(bytes) && bytes >= kSmallestPiece && bytes <= kLargestPiece);
  base::MutexLock lock(mutex_);
  // A free piece of this size, else the smallest larger one, split.
  for (std::size_t c = class_of(bytes); c < kClasses; ++c) {
    if (free_[c].empty()) continue;
    const auto first = free_[c].begin();
    std::uint8_t* piece = *first;
    free_[c].erase(first);
    for (std::size_t size = kSmallestPiece << c; size > bytes; size /= 2) {
      free_[class_of(size / 2)].insert(piece + size / 2);
    }
    if (zeroed) std::memset(piece, 0, bytes);
    return piece;
  }
  // From the newest region: pieces lie on multiples of their size, so what
  // is skipped to get there becomes free pieces.
  std::uint8_t* aligned = nullptr;
  if (next_ != nullptr) {
    std::uint8_t* const region = end_ - kRegionBytes;
    const auto offset = static_cast<std::size_t>(next_ - region);
    aligned = region + ((offset + bytes - 1) & ~(bytes - 1));
  }
  if (aligned == nullptr || aligned + bytes > end_) {
    if (next_ != nullptr) cut_rest(end_);
    regions_.reserve(regions_.size() + 1);
    auto* region = static_cast<std::uint8_t*>(tandel::platform::map_memory(kRegionBytes, true));
    if (region == nullptr) return nullptr;
    regions_.push_back(region);
    next_ = region;
    end_ = region + kRegionBytes;
  } else {
    cut_rest(aligned);
  }
  std::uint8_t* piece = next_;
  next_ += bytes;
  return piece;
}

void PagePool::give(void* piece, std::size_t bytes) {
  base::MutexLock lock(mutex_);
  push(static_cast<std::uint8_t*>(piece), bytes);
}

void PagePool::adopt(void* region, std::size_t bytes) {
  assert(bytes % kRegionBytes == 0);
  auto* data = static_cast<std::uint8_t*>(region);
  base::MutexLock lock(mutex_);
  regions_.reserve(regions_.size() + bytes / kRegionBytes);
  for (std::size_t at = 0; at < bytes; at += kRegionBytes) {
    regions_.push_back(data + at);
    free_[kClasses - 1].insert(data + at);
  }
}

std::uint64_t PagePool::mapped_bytes() const {
  base::MutexLock lock(mutex_);
  return std::uint64_t{regions_.size()} * kRegionBytes;
}

}  // namespace tandel::velto
