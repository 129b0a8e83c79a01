// The `--filter` choice: which path filter a build uses.
#pragma once

#include <cstdint>

namespace tandel::velto {

enum class FilterKind : std::uint8_t {
  NoFilter = 0,              // "no-filter"
  HiddenFileFilter = 1,      // "hidden-file-filter"
  RipgrepDefaultFilter = 2,  // "ripgrep-default-filter"
};

}  // namespace tandel::velto
