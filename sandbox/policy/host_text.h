// Text rules shared by rule compilation, host matching and the decision log:
// Unicode lower-casing, trailing dots, brackets and ports. Rules and hosts go
// through the same functions (and base's white-space trim) so that they
// normalise alike.
#pragma once

#include <string>
#include <string_view>

namespace tandel::sandbox::policy {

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
