// Path filters: decide from a file's full relative path (submodule prefix
// included) whether the build indexes it.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "velto/filter_kind.h"

namespace velto {

class IndexFilter {
 public:
  virtual ~IndexFilter() = default;
  // `path` is raw bytes, '/'- or '\\'-separated.
  virtual bool should_index(std::string_view path) const = 0;
};

// Builds the filter for a `--filter` value; an absent value means no filtering.
// Building the file-type matcher cannot fail with the built-in table; if it
// ever does, the process ends as a broken invariant.
std::unique_ptr<IndexFilter> make_filter(std::optional<FilterKind> kind);

}  // namespace velto
