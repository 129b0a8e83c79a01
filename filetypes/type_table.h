// The built-in file-type table: every known file type and the globs its file
// names match.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

namespace tandel::filetypes {

// One row: type names that share one list of globs (most rows name one type;
// aliases such as py/python share a row).
struct BuiltinTypeRow {
  std::initializer_list<std::string_view> names;
  std::initializer_list<std::string_view> globs;
};

// Rows in ascending order of their first name. No row repeats a glob, but the
// same glob text appears in several rows (for example "*.v").
extern const std::span<const BuiltinTypeRow> kBuiltinTypeTable;

}  // namespace tandel::filetypes
