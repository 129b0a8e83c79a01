/*
 * Implements the three path filters and `make_filter`, which picks one of them from an optional
 * FilterKind. Hidden-component detection looks only at the dots that follow the path's platform
 * prefix, treating both '/' and '\' as separators. RipgrepDefaultFilter runs that check before a
 * type matcher built from the built-in file-type table with every type selected.
 */
#include "velto/build/filter.h"

#include "base/error.h"
#include "base/utf8.h"
#include "filetypes/path_components.h"
#include "velto/exit_status.h"

namespace tandel::velto {
namespace {}  // namespace

bool has_hidden_component(std::string_view path) {
  using tandel::base::is_valid_utf8;
  using tandel::filetypes::is_name_component;
  using tandel::filetypes::is_path_separator;
  // A hidden name starts with a dot at the start of a component, so only the
  // dots of the path need a look.
  const std::size_t prefix = tandel::filetypes::path_prefix_length(path);
  // Each dot found either sits inside a name and is skipped, or starts a component that runs up to
  // the next separator.
  for (std::size_t dot = path.find('.', prefix); dot != std::string_view::npos;
       dot = path.find('.', dot + 1)) {
    if (dot != prefix && !is_path_separator(path[dot - 1])) continue;
    std::size_t end = dot;
    while (end < path.size() && !is_path_separator(path[end])) ++end;
    const std::string_view component = path.substr(dot, end - dot);
    // `is_name_component` rules out "." and "..": in "a/../b" the component ".." is no name, so
    // the scan goes on.
    if (is_name_component(component) && is_valid_utf8(component)) return true;
    // The scan resumes at the end of the component so that its inner dots are not looked at again.
    // The path's dot is not a separator, so `end - 1` is never before `dot`.
    dot = end - 1;
  }
  return false;
}

bool NoFilter::should_index(std::string_view) const { return true; }

bool HiddenFileFilter::should_index(std::string_view path) const {
  return !has_hidden_component(path);
}

bool RipgrepDefaultFilter::should_index(std::string_view path) const {
  // The component scan is far cheaper than glob matching, so it goes first.
  return !has_hidden_component(path) && tandel::filetypes::match_file_type(matcher_, path);
}

tandel::filetypes::TypeMatcher default_type_matcher() {
  tandel::filetypes::TypeTableBuilder builder;
  // `fatal_invariant` ends the process with the invariant exit status instead of returning.
  if (auto added = builder.add_builtin_types(); !added.ok()) {
    tandel::fatal_invariant("adding a default type should never fail: " + added.error().message(),
                            kInvariantExitStatus);
  }
  builder.select_type("all");
  auto matcher = tandel::filetypes::build_type_matcher(builder);
  if (!matcher.ok()) {
    tandel::fatal_invariant(matcher.error().message(), kInvariantExitStatus);
  }
  return std::move(matcher).value();
}

std::unique_ptr<IndexFilter> make_filter(std::optional<FilterKind> kind) {
  // An absent kind is treated as kNoFilter.
  switch (kind.value_or(FilterKind::kNoFilter)) {
    case FilterKind::kHiddenFileFilter:
      return std::make_unique<HiddenFileFilter>();
    case FilterKind::kRipgrepDefaultFilter:
      return std::make_unique<RipgrepDefaultFilter>(default_type_matcher());
    case FilterKind::kNoFilter:
      break;
  }
  return std::make_unique<NoFilter>();
}

}  // namespace tandel::velto
