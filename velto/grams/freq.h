// Bigram weights: how rare a pair of adjacent bytes is in source text.
//
// `kBigramFrequencyList` holds 26,500 distinct bigram keys, the most frequent
// first. A listed bigram weighs its row; an unlisted one of two ASCII bytes
// weighs more than every listed one; a bigram with a byte of 0x80 or more
// weighs more than all of those. The grams of every index depend on every row
// of the list, so the list is part of the index format of the hasher that
// uses it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tandel::velto {

inline constexpr std::size_t kBigramListSize = 26500;

// The list of bigram keys, from the most frequent bigram to the least
// (freq_table.cc, generated).
extern const std::uint16_t kBigramFrequencyList[kBigramListSize];

// A bigram's key: its first byte in the low half, its second in the high half,
// which is the two bytes in text order read as a little-endian u16.
constexpr std::uint16_t bigram_key(std::uint8_t first, std::uint8_t second) {
  return static_cast<std::uint16_t>(first | (second << 8));
}

using BigramWeightTable = std::array<std::uint16_t, 65536>;

// A listed key weighs its row (0 to 26,499); the unlisted keys, in ascending
// key order, weigh 26,500, 26,501, ... up to 65,535.
std::unique_ptr<BigramWeightTable> build_bigram_weights();

// The process's weight table, built by the first caller; later callers, and
// callers on other threads meanwhile, get the same table.
const BigramWeightTable& bigram_weights();

namespace internal {
inline std::atomic<const BigramWeightTable*> g_bigram_weights{nullptr};
}  // namespace internal

// The weight of the bigram (first, second). One table read per call once the
// table exists; a bigram with a byte of 0x80 or more never needs the table.
inline std::uint32_t bigram_weight(std::uint8_t first, std::uint8_t second) {
  const std::uint32_t key = bigram_key(first, second);
  if ((first | second) & 0x80) return key << 16;
  const BigramWeightTable* table = internal::g_bigram_weights.load(std::memory_order_acquire);
  if (table == nullptr) [[unlikely]]
    table = &bigram_weights();
  return (*table)[key];
}

}  // namespace tandel::velto
