#include "velto/postings/page_pool.h"

#include <bit>
#include <cassert>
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
  free_[class_of(bytes)].push_back(piece);
}

void* PagePool::take(std::size_t bytes, bool zeroed) {
  assert(std::has_single_bit(bytes) && bytes >= kSmallestPiece && bytes <= kLargestPiece);
  base::MutexLock lock(mutex_);
  // A piece of this size given back, else the smallest larger one, split.
  for (std::size_t c = class_of(bytes); c < kClasses; ++c) {
    if (free_[c].empty()) continue;
    std::uint8_t* piece = free_[c].back();
    free_[c].pop_back();
    for (std::size_t size = kSmallestPiece << c; size > bytes; size /= 2) {
      push(piece + size / 2, size / 2);
    }
    if (zeroed) std::memset(piece, 0, bytes);
    return piece;
  }
  if (static_cast<std::size_t>(end_ - next_) < bytes) {
    // The rest of the region is a multiple of the smallest piece; it is kept
    // in the largest pieces that fit.
    while (end_ - next_ >= static_cast<std::ptrdiff_t>(kSmallestPiece)) {
      const std::size_t size = std::bit_floor(static_cast<std::size_t>(end_ - next_));
      push(next_, size);
      next_ += size;
    }
    regions_.reserve(regions_.size() + 1);
    auto* region = static_cast<std::uint8_t*>(tandel::platform::map_memory(kRegionBytes, true));
    if (region == nullptr) return nullptr;
    regions_.push_back(region);
    next_ = region;
    end_ = region + kRegionBytes;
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
    for (std::size_t piece = 0; piece < kRegionBytes; piece += kLargestPiece) {
      push(data + at + piece, kLargestPiece);
    }
  }
}

std::uint64_t PagePool::mapped_bytes() const {
  base::MutexLock lock(mutex_);
  return std::uint64_t{regions_.size()} * kRegionBytes;
}

}  // namespace tandel::velto
