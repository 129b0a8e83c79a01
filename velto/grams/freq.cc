/*
 * Builds the bigram weight table from the frequency list and publishes one process-wide copy
 * through an atomic pointer that bigram_weight reads directly.
 */
#include "velto/grams/freq.h"

#include <mutex>

namespace tandel::velto {

std::unique_ptr<BigramWeightTable> build_bigram_weights() {
  constexpr std::uint16_t kUnset = 0xFFFF;
  auto table = std::make_unique<BigramWeightTable>();
  // 0xFFFF can mark empty slots because listed rows never reach it.
  table->fill(kUnset);
  for (std::size_t row = 0; row < kBigramListSize; ++row) {
    (*table)[kBigramFrequencyList[row]] = static_cast<std::uint16_t>(row);
  }
  std::uint32_t next = kBigramListSize;
  for (std::uint16_t& weight : *table) {
    if (weight != kUnset) continue;
    weight = static_cast<std::uint16_t>(next);
    // The count stops at 0xFFFF. With 39,036 unlisted keys the last one gets exactly 65,535.
    if (next < 0xFFFF) ++next;
  }
  return table;
}

const BigramWeightTable& bigram_weights() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The release store pairs with the acquire load in bigram_weight's fast path; the table is
    // never freed.
    internal::g_bigram_weights.store(build_bigram_weights().release(), std::memory_order_release);
  });
  return *internal::g_bigram_weights.load(std::memory_order_acquire);
}

}  // namespace tandel::velto
