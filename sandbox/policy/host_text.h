// Text rules shared by rule compilation, host matching and the decision log:
// Unicode white-space trimming and Unicode lower-casing, with one set of
// tables so that rules and hosts normalise alike.
#pragma once

#include <string>
#include <string_view>

namespace tandel::sandbox::policy {

// `text` without Unicode white space (the White_Space property) at either end.
// Bytes that are not UTF-8 count as text, not space.
std::string_view trim_unicode_space(std::string_view text);

// The Unicode lower-case form of `text` (U+0130 maps to "i" and U+0307 as in
// the full mapping); bytes that are not UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text);

// `text` without every trailing '.'.
std::string_view strip_trailing_dots(std::string_view text);

// When `text` starts with '[' and holds a ']': what lies between them.
// Otherwise, when it holds exactly one ':' and only ASCII digits (or nothing)
// follow it: what comes before the ':'. Otherwise `text` itself.
std::string_view strip_brackets_or_port(std::string_view text);

}  // namespace tandel::sandbox::policy
