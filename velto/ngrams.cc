#include "velto/ngrams.h"

#include <algorithm>
#include <cstddef>
#include <deque>

#include "velto/crc32c.h"
#include "velto/freq.h"

namespace velto {
namespace {

// A bigram position of the line and its weight.
struct Entry {
  std::uint32_t start;
  std::uint32_t weight;
};

// The calling thread's stack for the all-grams walk. It holds at most one
// entry per bigram of the line and keeps its capacity from line to line, so
// the indexer's inner loop does not allocate.
Entry* stack_for(std::size_t bigrams) {
  thread_local std::unique_ptr<Entry[]> entries;
  thread_local std::size_t capacity = 0;
  if (capacity < bigrams) {
    capacity = std::max(bigrams, std::max<std::size_t>(2 * capacity, 256));
    entries = std::make_unique_for_overwrite<Entry[]>(capacity);
  }
  return entries.get();
}

std::uint32_t weight_at(const unsigned char* s, std::size_t p) {
  return bigram_weight(s[p], s[p + 1]);
}

// Calls emit(start, end) for every sparse gram: by end ascending, and for one
// end the nearest start first. The stack holds bigram positions whose weights
// do not increase from bottom to top; each position is pushed and popped once.
template <typename Emit>
void for_each_sparse_gram(std::string_view line, Emit&& emit) {
  const std::size_t n = line.size();
  if (n < 3) return;
  const auto* s = reinterpret_cast<const unsigned char*>(line.data());
  Entry* stack = stack_for(n - 1);
  std::size_t top = 0;
  for (std::size_t p = 0; p + 1 < n; ++p) {
    const std::uint32_t w = weight_at(s, p);
    while (top > 0) {
      const Entry b = stack[top - 1];
      emit(b.start, p + 2);
      if (w <= b.weight) break;
      // Entries as heavy as the popped one sit between it and a heavier end,
      // so no gram starts at them any more.
      --top;
      while (top > 0 && stack[top - 1].weight == b.weight) --top;
    }
    stack[top++] = Entry{static_cast<std::uint32_t>(p), w};
  }
}

// A window of 29 bigram positions: once the oldest entry lies that far behind,
// it is closed with the gram up to the next entry and dropped.
constexpr std::size_t kWindow = 29;

// Calls emit(start, end) for every gram of the windowed variant, in emission order.
template <typename Emit>
void for_each_windowed_gram(std::string_view line, Emit&& emit) {
  const std::size_t n = line.size();
  if (n < 3) return;
  const auto* s = reinterpret_cast<const unsigned char*>(line.data());
  std::deque<Entry> queue;
  // Emits the grams between neighbouring entries from the back down to the
  // front, leaving only the front.
  auto close_to_front = [&] {
    while (queue.size() > 1) {
      const Entry b = queue.back();
      queue.pop_back();
      emit(queue.back().start, b.start + 2);
    }
  };
  for (std::size_t p = 0; p + 1 < n; ++p) {
    const std::uint32_t w = weight_at(s, p);
    if (queue.size() >= 2 && p - queue.front().start >= kWindow) {
      emit(queue.front().start, queue[1].start + 2);
      queue.pop_front();
    }
    const std::uint32_t front_weight = queue.empty() ? 0 : queue.front().weight;
    while (!queue.empty()) {
      const Entry b = queue.back();
      if (w <= b.weight) break;
      if (b.weight != front_weight) {
        queue.pop_back();
        continue;
      }
      // Every entry weighs as much as the front: close them all.
      emit(b.start, p + 2);
      close_to_front();
      queue.pop_back();
      break;
    }
    queue.push_back(Entry{static_cast<std::uint32_t>(p), w});
  }
  close_to_front();
}

}  // namespace

void SparseFreqHasher::hash_line_all(std::string_view line, std::vector<std::uint32_t>& out) const {
  const char* s = line.data();
  for_each_sparse_gram(line, [&](std::size_t start, std::size_t end) {
    out.push_back(crc32c(s + start, end - start));
  });
}

GramMap SparseFreqHasher::hash_line_all_map(std::string_view line) const {
  GramMap grams;
  for_each_sparse_gram(line, [&](std::size_t start, std::size_t end) {
    const std::string_view gram = line.substr(start, end - start);
    grams.insert_or_assign(crc32c(gram), gram);
  });
  return grams;
}

std::vector<std::uint32_t> SparseFreqHasher::hash_line_windowed(std::string_view line) const {
  std::vector<std::uint32_t> hashes;
  for_each_windowed_gram(line, [&](std::size_t start, std::size_t end) {
    hashes.push_back(crc32c(line.substr(start, end - start)));
  });
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

GramPairMap SparseFreqHasher::hash_line_windowed_map(std::string_view line) const {
  GramPairMap grams;
  for_each_windowed_gram(line, [&](std::size_t start, std::size_t end) {
    const std::string_view gram = line.substr(start, end - start);
    const std::uint32_t hash = crc32c(gram);
    grams.insert_or_assign(std::pair{hash, hash}, gram);
  });
  return grams;
}

std::unique_ptr<NgramHasher> SparseFreqHasher::clone_box() const {
  return std::make_unique<SparseFreqHasher>(*this);
}

}  // namespace velto
