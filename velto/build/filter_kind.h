// The `--filter` choice: which path filter a build uses.
#pragma once

#include <cstdint>

namespace tandel::velto {

enum class FilterKind : std::uint8_t {
  kNoFilter = 0,              // "no-filter"
  kHiddenFileFilter = 1,      // "hidden-file-filter"
  kRipgrepDefaultFilter = 2,  // "ripgrep-default-filter"
};

}  // namespace tandel::velto
