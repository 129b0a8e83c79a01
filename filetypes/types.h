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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/error.h"

namespace tandel::filetypes {

enum class SelectionKind : std::uint8_t { Select = 0, Negate = 1 };

struct TypeDefinition {
  std::string name;
  std::vector<std::string> globs;  // in the order added; duplicates remain
};

struct TypeSelection {
  SelectionKind kind = SelectionKind::Select;
  std::string name;
};

class TypeDefinitionError {
 public:
  enum class Kind : std::uint8_t { Glob, UnrecognizedFileType, InvalidDefinition };

  // A glob that does not parse (`glob` set), or a glob set that does not
  // compile (`glob` absent); `err` describes the error.
  static TypeDefinitionError glob_error(std::optional<std::string> glob, std::string err);
  static TypeDefinitionError unrecognized_file_type(std::string name);
  static TypeDefinitionError invalid_definition();

  Kind kind() const { return kind_; }
  const std::optional<std::string>& glob() const { return glob_; }  // Glob only
  const std::string& err() const { return text_; }                  // Glob only
  const std::string& name() const { return text_; }                 // UnrecognizedFileType only

  // "error parsing glob '...': ...", "unrecognized file type: ...", or
  // "invalid definition (format is type:glob, e.g., html:*.html)".
  std::string display() const;
  // The variant name and its fields by name, for fatal messages.
  std::string debug() const;
  // The program's general error value: the display text, no cause.
  Error to_error() const { return Error(display()); }

 private:
  TypeDefinitionError(Kind kind, std::optional<std::string> glob, std::string text)
      : kind_(kind), glob_(std::move(glob)), text_(std::move(text)) {}

  Kind kind_;
  std::optional<std::string> glob_;
  std::string text_;
};

// The outcome of a table operation that yields `T`.
template <typename T>
class [[nodiscard]] TypeResult {
 public:
  TypeResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  TypeResult(TypeDefinitionError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const TypeDefinitionError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, TypeDefinitionError> v_;
};

// Success (empty) or why a table operation failed.
using TypeStatus = std::optional<TypeDefinitionError>;

// Collects type definitions and selections; lives only while a matcher is
// being built.
class TypeTableBuilder {
 public:
  // Appends `glob` to the type `name`, creating the type on first use. The
  // name must be alphanumeric (non-ASCII letters and numbers count) and not
  // "all"; the glob is checked only by `build_type_matcher`. On failure the
  // builder is unchanged.
  [[nodiscard]] TypeStatus add_type_glob(std::string_view name, std::string_view glob);

  // Adds every (name, glob) pair of the built-in table. Returns the first
  // failure, which the built-in table never causes.
  [[nodiscard]] TypeStatus add_builtin_types();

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
  friend TypeResult<TypeMatcher> build_type_matcher(const TypeTableBuilder& builder);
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
// `UnrecognizedFileType` for a selection of an undefined type, and with
// `Glob` for a glob that does not parse.
TypeResult<TypeMatcher> build_type_matcher(const TypeTableBuilder& builder);

inline bool match_file_type(const TypeMatcher& matcher, std::string_view path) {
  return matcher.matches(path);
}

}  // namespace tandel::filetypes
