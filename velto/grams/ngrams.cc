#include "velto/grams/ngrams.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <deque>

#include <nmmintrin.h>

#include "velto/grams/crc32c.h"
#include "velto/grams/freq.h"

namespace tandel::velto {
namespace {

// A bigram position of the line and its weight.
struct Entry {
  std::uint32_t start;
  std::uint32_t weight;
};

// The calling thread's stack for the all-grams walk. It holds at most one
// entry per bigram of the line and keeps its capacity from line to line, so
// the indexer's inner loop does not allocate.
struct LineStack {
  std::unique_ptr<Entry[]> entries;
  std::size_t capacity = 0;
};
thread_local LineStack line_stack;

// Stacks up to this many entries are kept after a document.
constexpr std::size_t kKeptStackEntries = std::size_t{1} << 16;

Entry* stack_for(std::size_t bigrams) {
  LineStack& stack = line_stack;
  if (stack.capacity < bigrams) {
    stack.capacity = std::max(bigrams, std::max<std::size_t>(2 * stack.capacity, 256));
    stack.entries = std::make_unique_for_overwrite<Entry[]>(stack.capacity);
  }
  return stack.entries.get();
}

[[gnu::always_inline]] inline std::uint32_t weight_at(const unsigned char* s, std::size_t p) {
  return bigram_weight(s[p], s[p + 1]);
}

// Calls emit(start, end) for every sparse gram: by end ascending, and for one
// end the nearest start first. The stack holds bigram positions whose weights
// do not increase from bottom to top; each position is pushed and popped once.
template <typename Emit>
[[gnu::always_inline]] inline void for_each_sparse_gram(std::string_view line, Emit&& emit) {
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
      // Entries as heavy as the popped one can start no later gram: the popped
      // one lies between them and every later end and is not lighter.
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

// The CRC register after `n` zero bytes from the initial value, with the final
// exclusive-or applied.
constexpr std::array<std::uint32_t, 9> make_zero_prefix_crcs() {
  std::array<std::uint32_t, 9> out{};
  for (std::size_t n = 0; n <= 8; ++n) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < 8 * n; ++i) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78 : 0);
    out[n] = crc ^ 0xFFFFFFFF;
  }
  return out;
}
constexpr std::array<std::uint32_t, 9> kZeroPrefixCrc = make_zero_prefix_crcs();

// CRC-32C of ranges of one line, for grams, which are mostly 8 bytes or
// shorter: the first 1 to 8 bytes of a range go through one 8-byte CRC
// instruction, read as the 8 bytes that end with them and with the bytes
// before them masked to zero. Leading zeros leave a zero CRC register
// unchanged, and the CRC is linear in its initial value, so the register of
// the initial value after those bytes is that of zero after them exclusive-or
// that of the initial value after as many zero bytes. Ranges starting within
// the first 8 bytes read from a copy of the line's start preceded by 8 zeros,
// so nothing outside the line is read.
class LineCrc {
 public:
  explicit LineCrc(std::string_view line)
      : s_(reinterpret_cast<const unsigned char*>(line.data())) {
    std::memcpy(head_ + 8, line.data(), std::min<std::size_t>(line.size(), 8));
  }

  __attribute__((target("sse4.2"))) std::uint32_t operator()(std::size_t start,
                                                             std::size_t end) const {
    const std::size_t first = ((end - start - 1) & 7) + 1;
    std::size_t q = start + first;
    const unsigned char* word = q >= 8 ? s_ + q - 8 : head_ + q;
    const std::uint64_t bytes = load64(word) & (~std::uint64_t{0} << (8 * (8 - first)));
    std::uint64_t crc = _mm_crc32_u64(0, bytes) ^ kZeroPrefixCrc[first] ^ 0xFFFFFFFF;
    for (; q < end; q += 8) crc = _mm_crc32_u64(crc, load64(s_ + q));
    return static_cast<std::uint32_t>(crc) ^ 0xFFFFFFFF;
  }

 private:
  static std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  const unsigned char* s_;
  unsigned char head_[16] = {};
};

__attribute__((target("sse4.2"))) void hash_all_by_instruction(std::string_view line,
                                                               std::vector<std::uint32_t>& out) {
  const LineCrc crc(line);
  // The lambda carries the target too, so that the instruction path inlines.
  for_each_sparse_gram(
      line, [&](std::size_t start, std::size_t end)
                __attribute__((target("sse4.2"))) { out.push_back(crc(start, end)); });
}

}  // namespace

void release_line_buffers() {
  LineStack& stack = line_stack;
  if (stack.capacity <= kKeptStackEntries) return;
  stack.entries.reset();
  stack.capacity = 0;
}

void SparseFreqHasher::hash_line_all(std::string_view line, std::vector<std::uint32_t>& out) const {
  if (line.size() < 3) return;
  if (crc32c_hardware_available()) return hash_all_by_instruction(line, out);
  const char* s = line.data();
  for_each_sparse_gram(line, [&](std::size_t start, std::size_t end) {
    out.push_back(crc32c_table(s + start, end - start));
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

}  // namespace tandel::velto
