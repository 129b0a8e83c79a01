// Sparse n-grams of a line and their CRC-32C hashes: the keys under which the
// index files a document.
//
// A gram is a byte range [start, end) of a line, at least 3 bytes long, that
// runs from the start of one bigram to the end of a later one, where both end
// bigrams weigh more (are rarer, see freq.h) than every bigram between them.
// A gram's hash is the CRC-32C of its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace tandel::velto {

// Gram hash to the gram's bytes (a view into the hashed line).
using GramMap = absl::flat_hash_map<std::uint32_t, std::string_view>;
// (gram hash, gram hash) to the gram's bytes (a view into the hashed line).
using GramPairMap = absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::string_view>;

// Turns lines into gram hashes. Implementations are immutable: one instance
// serves every thread at once. Lines are raw bytes without their terminator,
// shorter than 4 GiB.
class NgramHasher {
 public:
  virtual ~NgramHasher() = default;

  // The hasher id written into the index.
  virtual std::string_view name() const = 0;

  // Appends the hash of every sparse gram of `line` to `out`, keeping what `out`
  // holds already. Order: by end position, and for one end the nearest start
  // first; a hash repeats as often as its gram occurs. This is the indexer's
  // operation: it allocates nothing per gram, and per line nothing once the
  // calling thread and `out` have seen a line as long.
  virtual void hash_line_all(std::string_view line, std::vector<std::uint32_t>& out) const = 0;

  // The grams of hash_line_all by hash; of two grams with one hash the later wins.
  virtual GramMap hash_line_all_map(std::string_view line) const = 0;

  // The hashes of the windowed variant, which bounds how far apart the ends of
  // most grams lie; ascending and without repeats.
  virtual std::vector<std::uint32_t> hash_line_windowed(std::string_view line) const = 0;

  // The grams of hash_line_windowed keyed by (hash, hash); the later gram wins.
  virtual GramPairMap hash_line_windowed_map(std::string_view line) const = 0;

  virtual std::unique_ptr<NgramHasher> clone_box() const = 0;
};

// Sparse grams over the bigram weights of freq.h, hashed whole with CRC-32C.
class SparseFreqHasher final : public NgramHasher {
 public:
  static constexpr std::string_view kName = "vezora-sparse-freq";

  std::string_view name() const override { return kName; }
  void hash_line_all(std::string_view line, std::vector<std::uint32_t>& out) const override;
  GramMap hash_line_all_map(std::string_view line) const override;
  std::vector<std::uint32_t> hash_line_windowed(std::string_view line) const override;
  GramPairMap hash_line_windowed_map(std::string_view line) const override;
  std::unique_ptr<NgramHasher> clone_box() const override;
};

// Frees the calling thread's working space for lines when a very long line
// grew it; hashing keeps it from line to line otherwise.
void release_line_buffers();

}  // namespace tandel::velto
