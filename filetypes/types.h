// File types: a table of named types, each with the globs its file names
// match, compiled into a `TypeMatcher` that tells whether a path's file name
// belongs to a selected type.
//
// Typical use (the default matcher):
//   TypeTableBuilder builder;
//   builder.add_builtin_types();
//   builder.select_type("all");
//   auto matcher = build_type_matcher(builder);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/error.h"

namespace tandel::filetypes {

enum class SelectionKind : std::uint8_t { kSelect = 0, kNegate = 1 };

struct TypeDefinition {
  std::string name;
  std::vector<std::string> globs;  // in the order added; duplicates remain
};

struct TypeSelection {
  SelectionKind kind = SelectionKind::kSelect;
  std::string name;
};

// Collects type definitions and selections; lives only while a matcher is
// being built.
class TypeTableBuilder {
 public:
  // Appends `glob` to the type `name`, creating the type on first use. The
  // name must be alphanumeric (non-ASCII letters and numbers count) and not
  // "all"; the glob is checked only by `build_type_matcher`. A bad name is
  // kInvalidArgument, "invalid definition (format is type:glob, e.g.,
  // html:*.html)"; on failure the builder is unchanged.
  Status add_type_glob(std::string_view name, std::string_view glob);

  // Adds every (name, glob) pair of the built-in table. Returns the first
  // failure, which the built-in table never causes.
  Status add_builtin_types();

  // Selects the type `name`; "all" selects every type defined at this moment.
  void select_type(std::string_view name);
  // Excludes the type `name`: a file name whose last matching glob belongs to
  // a negated selection does not match.
  void negate_type(std::string_view name);

  const absl::flat_hash_map<std::string, TypeDefinition>& type_map() const { return type_map_; }
  const std::vector<TypeSelection>& selections() const { return selections_; }

 private:
  absl::flat_hash_map<std::string, TypeDefinition> type_map_;
  std::vector<TypeSelection> selections_;
};

class ScratchPool;

// The compiled selections. Immutable once built; `matches` may be called from
// any number of threads at once.
class TypeMatcher {
 public:
  TypeMatcher(TypeMatcher&&) noexcept;
  TypeMatcher& operator=(TypeMatcher&&) noexcept;
  ~TypeMatcher();

  // Whether the file name of `path` (its last component; '/' and '\' both
  // separate) is admitted: the last glob, in the order added, that matches
  // the whole name decides by its selection's kind. False when there are no
  // globs, the path has no file name, or no glob matches.
  bool matches(std::string_view path) const;

  std::size_t glob_count() const { return glob_to_selection_.size(); }
  std::size_t selection_count() const { return selections_.size(); }

 private:
  friend Result<TypeMatcher> build_type_matcher(const TypeTableBuilder& builder);
  TypeMatcher();

  bool name_matches(std::string_view name) const;

  std::vector<SelectionKind> selections_;
  std::vector<std::size_t> glob_to_selection_;  // per glob, in the order added
  bool all_select_ = true;

  // Exact names and "*.ext"-style suffixes map to the largest index of the
  // globs they stand for; only the remaining globs go through the RE2 set.
  absl::flat_hash_map<std::string, std::uint32_t> exact_;
  absl::flat_hash_map<std::string, std::uint32_t> suffixes_;
  struct SetGlobs;
  std::unique_ptr<SetGlobs> set_;
  std::unique_ptr<ScratchPool> scratch_pool_;
};

// Compiles the builder's selections, in order, into one matcher. Fails with
// kNotFound, "unrecognized file type: <name>", for a selection of an undefined
// type; with kInvalidArgument, "error parsing glob '<glob>': <why>", for a
// glob that does not parse (the parser's message is the cause); and with the
// matcher library's message when the glob set does not compile.
Result<TypeMatcher> build_type_matcher(const TypeTableBuilder& builder);

inline bool match_file_type(const TypeMatcher& matcher, std::string_view path) {
  return matcher.matches(path);
}

}  // namespace tandel::filetypes
