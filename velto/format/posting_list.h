// The file ids of one gram hash.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include <absl/container/inlined_vector.h>

namespace tandel::velto {

// Distinct file ids, ascending, as segments, the merge and the index files
// hold them (the postings store keeps its own lists, in insertion order).
// Four ids live inline; a fifth moves them to a heap buffer of eight, which
// then doubles.
using PostingList = absl::InlinedVector<std::uint32_t, 4>;

// Sorts `ids` ascending. Lists are usually sorted already (ids are handed out
// roughly in insertion order), so that case is checked first.
inline void sort_ids(std::span<std::uint32_t> ids) {
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
}

// Sorts `ids` ascending and keeps one of each id.
inline void sort_unique_ids(PostingList& ids) {
  if (std::adjacent_find(ids.begin(), ids.end(),
                         [](std::uint32_t a, std::uint32_t b) { return a >= b; }) == ids.end()) {
    return;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace tandel::velto
