/*
 * Collects named types and their globs, then compiles the selected ones into a TypeMatcher.
 * add_type_glob and add_builtin_types fill the type map, and select_type and negate_type append
 * selections in call order. build_type_matcher gives every glob of every selection a growing
 * index. Globs with few literal expansions go into the exact or suffix hash maps, and the rest go
 * into one anchored RE2 set. name_matches checks the exact map, then the suffixes, then the set.
 * The selection kind of the largest matching index decides. When there are only selections, the
 * first hit returns true.
 */
#include "filetypes/types.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "filetypes/glob.h"
#include "filetypes/path_components.h"
#include "filetypes/scratch_pool.h"
#include "filetypes/type_name_chars.h"
#include "filetypes/type_table.h"

namespace tandel::filetypes {
namespace {

// Globs that expand to more literal texts than this go to the RE2 set; the
// table's largest expansion, "*.[0-9][cEFMmpSx]", has 80.
constexpr std::size_t kMaxLiteralTexts = 256;

// The installed Abseil has its own string_view, which hashed lookups need.
absl::string_view key(std::string_view text) { return {text.data(), text.size()}; }

// Latin-1 makes every byte one character, so names that are not valid UTF-8 still match byte for
// byte. The memory cap is 64 << 20 bytes, which is 64 MiB. The set and the single fallback
// patterns use these same options.
RE2::Options set_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_max_mem(std::int64_t{64} << 20);
  return options;
}

}  // namespace

// ---- TypeTableBuilder -------------------------------------------------------

Status TypeTableBuilder::add_type_glob(std::string_view name, std::string_view glob) {
  // "all" is reserved because select_type expands it to every type. The check runs before any
  // insertion, so a rejected name leaves the map untouched.
  if (name == "all" || !is_alphanumeric_name(name)) {
    return Error(ErrorCode::kInvalidArgument,
                 "invalid definition (format is type:glob, e.g., html:*.html)");
  }
  // The type is created only on first use. A repeated glob is appended again rather than merged.
  auto [it, inserted] = type_map_.try_emplace(key(name));
  if (inserted) it->second.name = std::string(name);
  it->second.globs.emplace_back(glob);
  return {};
}

Status TypeTableBuilder::add_builtin_types() {
  // Every glob of a row is added under each of its names, so an aliased row contributes names ×
  // globs pairs.
  for (const BuiltinTypeRow& row : kBuiltinTypeTable) {
    for (std::string_view name : row.names) {
      for (std::string_view glob : row.globs) {
        RETURN_IF_ERROR(add_type_glob(name, glob));
      }
    }
  }
  return {};
}

void TypeTableBuilder::select_type(std::string_view name) {
  if (name != "all") {
    selections_.push_back({SelectionKind::kSelect, std::string(name)});
    return;
  }
  // The map's iteration order is unspecified. Every entry pushed here is kSelect, so the order
  // changes only which index a glob gets, never the kind that decides.
  for (const auto& [type_name, definition] : type_map_) {
    selections_.push_back({SelectionKind::kSelect, type_name});
  }
}

// The name is not checked here; an undefined type fails later in build_type_matcher with
// kNotFound.
void TypeTableBuilder::negate_type(std::string_view name) {
  selections_.push_back({SelectionKind::kNegate, std::string(name)});
}

// ---- TypeMatcher ------------------------------------------------------------

struct TypeMatcher::SetGlobs {
  // Anchoring at both ends makes the set match whole names, the same as RE2::FullMatch in the
  // fallback.
  RE2::Set set{set_options(), RE2::ANCHOR_BOTH};
  std::vector<std::uint32_t> glob_index;  // set position -> glob index
  // The same patterns one by one, for the rare text on which the set's DFA
  // runs out of memory; the single-pattern search falls back to the NFA.
  std::vector<std::unique_ptr<RE2>> patterns;

  bool any(std::string_view name) const {
    // Passing no output vector asks only whether some pattern matches.
    RE2::Set::ErrorInfo info{RE2::Set::kNoError};
    if (set.Match(name, nullptr, &info)) return true;
    // Only a DFA out-of-memory error triggers the slower per-pattern search; any other failure
    // counts as no match.
    if (info.kind != RE2::Set::kOutOfMemory) return false;
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const auto& p) { return RE2::FullMatch(name, *p); });
  }

  // Leaves the set positions of every matching pattern in `out`.
  void all(std::string_view name, std::vector<int>& out) const {
    RE2::Set::ErrorInfo info{RE2::Set::kNoError};
    // The fallback clears `out` first and pushes indices into `patterns`. These equal set
    // positions because both vectors are filled in the same order.
    if (set.Match(name, &out, &info) || info.kind != RE2::Set::kOutOfMemory) return;
    out.clear();
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if (RE2::FullMatch(name, *patterns[i])) out.push_back(static_cast<int>(i));
    }
  }
};

TypeMatcher::TypeMatcher() : scratch_pool_(std::make_unique<ScratchPool>()) {}
// These are defaulted here rather than in the header because SetGlobs and ScratchPool are complete
// only in this file, which unique_ptr's destructor requires.
TypeMatcher::TypeMatcher(TypeMatcher&&) noexcept = default;
TypeMatcher& TypeMatcher::operator=(TypeMatcher&&) noexcept = default;
TypeMatcher::~TypeMatcher() = default;

bool TypeMatcher::matches(std::string_view path) const {
  // A matcher with no globs admits nothing, so the path is not even split.
  if (glob_to_selection_.empty()) return false;
  // A file name holds no separator, so it needs no '\' to '/' conversion.
  const std::optional<std::string_view> name = file_name(path);
  return name && name_matches(*name);
}

bool TypeMatcher::name_matches(std::string_view name) const {
  // With selections only, any matching glob admits the name: take the first
  // hit. Otherwise the largest matching glob index decides.
  std::int64_t last = -1;
  // Records the largest index seen. It returns all_select_, so when there is no negation the
  // caller stops at the first hit.
  auto hit = [&](std::uint32_t index) {
    last = std::max<std::int64_t>(last, index);
    return all_select_;
  };

  if (auto it = exact_.find(key(name)); it != exact_.end() && hit(it->second)) return true;
  if (!suffixes_.empty()) {
    // Tries each suffix that starts at a dot. For "foo.tar.gz" it looks up ".tar.gz", then ".gz".
    for (auto dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
      const auto it = suffixes_.find(key(name.substr(dot)));
      if (it != suffixes_.end() && hit(it->second)) return true;
    }
  }
  if (set_) {
    // With selections only, any set match admits the name; the indices are not needed.
    if (all_select_) return set_->any(name);
    // The lease reuses a pooled vector for the matching positions and hands it back when this
    // block ends.
    ScratchPool::Lease lease(*scratch_pool_);
    set_->all(name, lease.list());
    for (int position : lease.list()) hit(set_->glob_index[position]);
  }
  if (last < 0) return false;
  // last is a glob index, glob_to_selection_ maps it to its selection, and that selection's kind
  // is the answer.
  return selections_[glob_to_selection_[last]] == SelectionKind::kSelect;
}

Result<TypeMatcher> build_type_matcher(const TypeTableBuilder& builder) {
  TypeMatcher matcher;
  auto set = std::make_unique<TypeMatcher::SetGlobs>();
  std::vector<std::string> set_patterns;

  // i is the selection's position. A single unknown type name fails the whole build, even when
  // earlier selections were valid.
  for (std::size_t i = 0; i < builder.selections().size(); ++i) {
    const TypeSelection& selection = builder.selections()[i];
    const auto type = builder.type_map().find(selection.name);
    if (type == builder.type_map().end()) {
      return Error(ErrorCode::kNotFound, fmt::format("unrecognized file type: {}", selection.name));
    }
    for (const std::string& glob : type->second.globs) {
      auto parsed = parse_glob(glob);
      if (!parsed.ok()) {
        const std::string outer =
            fmt::format("error parsing glob '{}': {}", glob, parsed.error().message());
        // The outer text becomes the error's message, and the parser's error stays as its root
        // cause.
        return std::move(parsed).error().context(outer);
      }
      const GlobTokens& tokens = *parsed;
      // The index is the number of globs added so far, so selecting the same type twice gives its
      // globs new, larger indices.
      const auto index = static_cast<std::uint32_t>(matcher.glob_to_selection_.size());
      matcher.glob_to_selection_.push_back(i);
      // Indices only grow, so the latest glob for a text is its largest.
      if (auto literals = glob_literals(tokens, kMaxLiteralTexts)) {
        // A later glob with the same text overwrites the earlier entry. With "*.c" selected and
        // then negated, ".c" maps to the negated index.
        auto& lookup = literals->suffix ? matcher.suffixes_ : matcher.exact_;
        for (std::string& text : literals->texts) lookup[std::move(text)] = index;
      } else {
        set_patterns.push_back(glob_to_regex(tokens));
        set->glob_index.push_back(index);
      }
    }
    matcher.selections_.push_back(selection.kind);
    // One negation anywhere disables the first-hit shortcut, so every lookup then has to find the
    // largest index.
    if (selection.kind == SelectionKind::kNegate) matcher.all_select_ = false;
  }

  // When every glob resolved to literal texts, set_ stays null and matching never touches RE2.
  if (!set_patterns.empty()) {
    for (const std::string& pattern : set_patterns) {
      std::string err;
      // Add returns a negative position for a pattern it cannot parse and fills err with the
      // reason.
      if (set->set.Add(pattern, &err) < 0) {
        return Error(ErrorCode::kInvalidArgument, std::move(err));
      }
      auto single = std::make_unique<RE2>(pattern, set_options());
      if (!single->ok()) return Error(ErrorCode::kInvalidArgument, single->error());
      set->patterns.push_back(std::move(single));
    }
    // Compile can fail when the combined patterns exceed the memory cap.
    if (!set->set.Compile()) {
      return Error(ErrorCode::kResourceExhausted, "the glob set is too large to compile");
    }
    matcher.set_ = std::move(set);
  }
  return matcher;
}

}  // namespace tandel::filetypes
