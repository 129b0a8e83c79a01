// Path filters: decide from a file's full relative path (submodule prefix
// included) whether the build indexes it.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "filetypes/types.h"
#include "velto/build/filter_kind.h"

namespace tandel::velto {

// One filter serves every worker thread at once; `should_index` reads only
// the path and the filter's own immutable state, and cannot fail.
class IndexFilter {
 public:
  virtual ~IndexFilter() = default;
  // `path` is raw bytes; '/' and '\' both separate components (a submodule
  // entry is the submodule's path, a backslash and the path inside it).
  virtual bool should_index(std::string_view path)
      const = 0;  // The `--filter` value that chooses this filter, recorded with the index
  // it helped to build.
  virtual std::string_view name() const = 0;
};

// Accepts every path.
class NoFilter final : public IndexFilter {
 public:
  bool should_index(std::string_view path) const override;
  std::string_view name() const override { return filter_kind_name(FilterKind::kNoFilter); }
};

// Rejects paths with a hidden component (see `has_hidden_component`).
class HiddenFileFilter final : public IndexFilter {
 public:
  bool should_index(std::string_view path) const override;
  std::string_view name() const override { return filter_kind_name(FilterKind::kHiddenFileFilter); }
};

// Rejects paths with a hidden component, then accepts those whose file name
// matches a type of the file-type table.
class RipgrepDefaultFilter final : public IndexFilter {
 public:
  explicit RipgrepDefaultFilter(tandel::filetypes::TypeMatcher matcher)
      : matcher_(std::move(matcher)) {}
  bool should_index(std::string_view path) const override;
  std::string_view name() const override {
    return filter_kind_name(FilterKind::kRipgrepDefaultFilter);
  }

 private:
  tandel::filetypes::TypeMatcher matcher_;
};

// True when a name component of `path` (at any level, directories included)
// is valid UTF-8 and begins with '.'. The prefix, the root, "." and ".." are
// not names, so "./a" and "a/../b" have none.
bool has_hidden_component(std::string_view path);

// The matcher of every type in the built-in table, all selected. Building it
// cannot fail with that table; if it ever does, the process ends as a broken
// invariant (exit status 101).
tandel::filetypes::TypeMatcher default_type_matcher();

// Builds the filter for a `--filter` value; an absent value means no filtering.
std::unique_ptr<IndexFilter> make_filter(std::optional<FilterKind> kind);

}  // namespace tandel::velto
