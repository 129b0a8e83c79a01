// The `--filter` choice: which path filter a build uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tandel::velto {

enum class FilterKind : std::uint8_t {
  kNoFilter = 0,              // "no-filter"
  kHiddenFileFilter = 1,      // "hidden-file-filter"
  kRipgrepDefaultFilter = 2,  // "ripgrep-default-filter"
};

// The exact, case-sensitive option texts, in the order of the kinds' values.
inline constexpr std::array<std::string_view, 3> kFilterKindNames = {
    "no-filter", "hidden-file-filter", "ripgrep-default-filter"};

constexpr std::string_view filter_kind_name(FilterKind kind) {
  return kFilterKindNames[static_cast<std::size_t>(kind)];
}

}  // namespace tandel::velto
