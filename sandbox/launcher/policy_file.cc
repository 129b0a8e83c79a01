/*
 * Reads a policy document from JSON text into a PolicyFile and renders its network policy back to
 * canonical JSON. parse_policy_file keeps only the three known top-level keys in the tree. It
 * looks up the decision log path before the object or array reader takes the network policy value
 * out of that tree. The sandbox entry is a tagged variant read through a table of Field entries
 * per variant. The same table serves the object form, matched by key, and the array form, matched
 * by position. Each error is positioned through json::error_at.
 */
#include "sandbox/launcher/policy_file.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace tandel::sandbox::launcher {

namespace {

using json::Kind;
using json::Member;
using json::Value;

// The shape names that type and length errors quote after "expected".
constexpr std::string_view kPolicyFileShape = "struct PolicyFile";
constexpr std::string_view kPolicyFileArrayShape = "struct PolicyFile with 3 elements";
constexpr std::string_view kSandboxShape = "internally tagged enum SandboxPolicy";
constexpr std::string_view kTagShape = "variant identifier";
constexpr std::string_view kReadwriteShape =
    "struct variant SandboxPolicy::WorkspaceReadwrite with 7 elements";
constexpr std::string_view kReadonlyShape =
    "struct variant SandboxPolicy::WorkspaceReadonly with 4 elements";

// Placed at the end of the container that lacked the key, because there is no key to point at.
Error missing_field(std::string_view key, const Value& at) {
  return json::error_at(fmt::format("missing field `{}`", key), at.end);
}

// Placed at the end of the second occurrence of the key; the first one was accepted.
Error duplicate_field(const Member& member) {
  return json::error_at(fmt::format("duplicate field `{}`", member.key), member.key_end);
}

Error invalid_length(std::size_t count, std::string_view shape, const Value& at) {
  return json::error_at(fmt::format("invalid length {}, expected {}", count, shape), at.end);
}

// Containers deeper than the limit, the document counting as level 1.
Status check_depth(const Value& value, int level) {
  if (value.kind != Kind::kArray && value.kind != Kind::kObject) return {};
  if (level > kPolicyMaxDepth) return json::error_at("recursion limit exceeded", value.start);
  for (const Value& item : value.items) RETURN_IF_ERROR(check_depth(item, level + 1));
  for (const Member& member : value.members) RETURN_IF_ERROR(check_depth(member.value, level + 1));
  return {};
}

// Numbers the network policy can carry on: a literal beyond the range of a
// double cannot be passed on.
Status check_numbers(const Value& value) {
  // strtod gives infinity only on overflow: "1e400" is rejected, while "1e-400" underflows toward
  // zero and is accepted.
  if (value.kind == Kind::kNumber) {
    const double d = std::strtod(value.text.c_str(), nullptr);
    if (std::isinf(d)) return json::error_at("number out of range", value.end);
  }
  for (const Value& item : value.items) RETURN_IF_ERROR(check_numbers(item));
  for (const Member& member : value.members) RETURN_IF_ERROR(check_numbers(member.value));
  return {};
}

// A key repeated in the map replaces its earlier list, because insert_or_assign keeps the last
// value.
Result<PathMap> read_path_map(const Value& value) {
  if (value.kind != Kind::kObject) return json::invalid_type(value, "a map");
  PathMap out;
  for (const Member& member : value.members) {
    ASSIGN_OR_RETURN(list, json::read_string_list(member.value));
    out.insert_or_assign(member.key, std::move(list));
  }
  return out;
}

// Null reads as an absent map, which stays distinct from an empty object {}.
Result<std::optional<PathMap>> read_optional_path_map(const Value& value) {
  if (value.kind == Kind::kNull) return std::optional<PathMap>();
  ASSIGN_OR_RETURN(map, read_path_map(value));
  return std::optional<PathMap>(std::move(map));
}

// One field of a variant: its key, whether the array form may leave it out
// (it has a default there), and how its value is read into the variant.
template <typename Variant>
struct Field {
  // The key is used only by the object form; the array form uses the field's index.
  std::string_view key;
  bool array_default;
  Status (*read)(const Value&, Variant&);
};

// The system reads a path up to its first NUL: the command would run in a
// folder other than the one the policy names.
template <typename Variant>
Status read_cwd(const Value& v, Variant& out) {
  // The error is placed at the end of the string value.
  ASSIGN_OR_RETURN(text, json::read_string(v, "a string"));
  if (text.find('\0') != std::string::npos) {
    return json::error_at("invalid value: a path holding a NUL character, expected a path", v.end);
  }
  out.cwd = std::move(text);
  return {};
}
template <typename Variant>
Status read_readonly_paths(const Value& v, Variant& out) {
  ASSIGN_OR_RETURN(map, read_optional_path_map(v));
  out.additional_readonly_paths = std::move(map);
  return {};
}
template <typename Variant>
Status read_network_access(const Value& v, Variant& out) {
  ASSIGN_OR_RETURN(flag, json::read_bool(v));
  out.network_access = flag;
  return {};
}
template <typename Variant>
Status read_ignore_mapping(const Value& v, Variant& out) {
  ASSIGN_OR_RETURN(map, read_optional_path_map(v));
  out.ignore_mapping = std::move(map);
  return {};
}
Status read_readwrite_paths(const Value& v, WorkspaceReadwrite& out) {
  ASSIGN_OR_RETURN(list, json::read_string_list(v));
  out.additional_readwrite_paths = std::move(list);
  return {};
}
Status read_disable_tmp_write(const Value& v, WorkspaceReadwrite& out) {
  ASSIGN_OR_RETURN(flag, json::read_bool(v));
  out.disable_tmp_write = flag;
  return {};
}
Status read_block_git_writes(const Value& v, WorkspaceReadwrite& out) {
  ASSIGN_OR_RETURN(flag, json::read_bool(v));
  out.block_git_writes = flag;
  return {};
}

// The order is part of the format. The array form reads values by this index, and
// read_fields_from_members treats entry 0 as the required "cwd". Only entries with array_default
// set may be missing from the end of an array.
const std::vector<Field<WorkspaceReadwrite>>& readwrite_fields() {
  static const std::vector<Field<WorkspaceReadwrite>> fields = {
      {"cwd", false, &read_cwd<WorkspaceReadwrite>},
      {"additionalReadwritePaths", true, &read_readwrite_paths},
      {"additionalReadonlyPaths", false, &read_readonly_paths<WorkspaceReadwrite>},
      {"networkAccess", true, &read_network_access<WorkspaceReadwrite>},
      {"disableTmpWrite", true, &read_disable_tmp_write},
      {"blockGitWrites", true, &read_block_git_writes},
      {"ignoreMapping", false, &read_ignore_mapping<WorkspaceReadwrite>},
  };
  return fields;
}

const std::vector<Field<WorkspaceReadonly>>& readonly_fields() {
  static const std::vector<Field<WorkspaceReadonly>> fields = {
      {"cwd", false, &read_cwd<WorkspaceReadonly>},
      {"additionalReadonlyPaths", false, &read_readonly_paths<WorkspaceReadonly>},
      {"networkAccess", true, &read_network_access<WorkspaceReadonly>},
      {"ignoreMapping", false, &read_ignore_mapping<WorkspaceReadonly>},
  };
  return fields;
}

// The object form: members matched to fields by key; unknown keys ignored.
template <typename Variant>
Result<Variant> read_fields_from_members(const std::vector<const Member*>& members,
                                         const std::vector<Field<Variant>>& fields,
                                         const Value& object) {
  // In the object form, any field other than cwd that is missing keeps the value Variant starts
  // with.
  Variant out;
  std::vector<bool> seen(fields.size(), false);
  for (const Member* member : members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != member->key) continue;
      // A key matches at most one field, so the repeat is reported at the second occurrence of the
      // key.
      if (seen[i]) return duplicate_field(*member);
      seen[i] = true;
      // Reading stops at the first member that fails; keys that match no field are skipped without
      // any check.
      RETURN_IF_ERROR(fields[i].read(member->value, out));
    }
  }
  if (!seen[0]) return missing_field(fields[0].key, object);  // cwd has no default
  return out;
}

// The array form: values in field order after the tag.
template <typename Variant>
Result<Variant> read_fields_from_items(const Value& array,
                                       const std::vector<Field<Variant>>& fields,
                                       std::string_view shape) {
  Variant out;
  // The caller has already rejected an empty array, so subtracting the tag cannot wrap around. For
  // example, ["workspace_readonly"] gives given = 0. Then i = 0 hits cwd, which has no default,
  // and the error is "invalid length 0".
  const std::size_t given = array.items.size() - 1;
  if (given > fields.size()) return invalid_length(given, shape, array);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < given) {
      RETURN_IF_ERROR(fields[i].read(array.items[i + 1], out));
    } else if (!fields[i].array_default) {
      return invalid_length(i, shape, array);
    }
  }
  return out;
}

enum class Tag { kInsecureNone, kWorkspaceReadwrite, kWorkspaceReadonly };

// A tag that is not a string fails as a type error. An unknown string fails at the end of the
// value, with all three accepted names listed.
Result<Tag> read_tag(const Value& value) {
  if (value.kind != Kind::kString) return json::invalid_type(value, kTagShape);
  if (value.text == "insecure_none") return Tag::kInsecureNone;
  if (value.text == "workspace_readwrite") return Tag::kWorkspaceReadwrite;
  if (value.text == "workspace_readonly") return Tag::kWorkspaceReadonly;
  return json::error_at(
      fmt::format("unknown variant `{}`, expected one of `insecure_none`, `workspace_readwrite`, "
                  "`workspace_readonly`",
                  value.text),
      value.end);
}

// The "type" member may appear anywhere among the others. Its value is checked as soon as it is
// met, and the remaining members are read only after the loop, once the variant is known.
Result<SandboxPolicy> read_sandbox_object(const Value& object) {
  const Member* tag_member = nullptr;
  Tag tag = Tag::kInsecureNone;
  std::vector<const Member*> rest;
  for (const Member& member : object.members) {
    if (member.key != "type") {
      rest.push_back(&member);
      continue;
    }
    if (tag_member != nullptr) return duplicate_field(member);
    ASSIGN_OR_RETURN(read, read_tag(member.value));
    tag = read;
    tag_member = &member;
  }
  if (tag_member == nullptr) return missing_field("type", object);
  switch (tag) {
    // For insecure_none the other members are never read, so they are not checked either.
    case Tag::kInsecureNone:
      return SandboxPolicy(InsecureNone{});
    case Tag::kWorkspaceReadwrite: {
      ASSIGN_OR_RETURN(v, read_fields_from_members(rest, readwrite_fields(), object));
      return SandboxPolicy(std::move(v));
    }
    case Tag::kWorkspaceReadonly: {
      ASSIGN_OR_RETURN(v, read_fields_from_members(rest, readonly_fields(), object));
      return SandboxPolicy(std::move(v));
    }
  }
  // Reached only if tag holds a value outside the enum, since every enumerator returns from the
  // switch.
  return missing_field("type", object);
}

Result<SandboxPolicy> read_sandbox_array(const Value& array) {
  // An empty array has no tag to read, so it reports the tag as a missing field.
  if (array.items.empty()) return missing_field("type", array);
  ASSIGN_OR_RETURN(tag, read_tag(array.items[0]));
  switch (tag) {
    case Tag::kInsecureNone:
      if (array.items.size() > 1) {
        // The count reported is the number of values after the tag.
        return invalid_length(array.items.size() - 1, "no values after the tag", array);
      }
      return SandboxPolicy(InsecureNone{});
    case Tag::kWorkspaceReadwrite: {
      ASSIGN_OR_RETURN(v, read_fields_from_items(array, readwrite_fields(), kReadwriteShape));
      return SandboxPolicy(std::move(v));
    }
    case Tag::kWorkspaceReadonly: {
      ASSIGN_OR_RETURN(v, read_fields_from_items(array, readonly_fields(), kReadonlyShape));
      return SandboxPolicy(std::move(v));
    }
  }
  return missing_field("type", array);
}

Result<SandboxPolicy> read_sandbox(const Value& value) {
  // Depth is checked before anything else, so an over-deep sandbox fails at its deepest point
  // rather than on a field error.
  RETURN_IF_ERROR(check_depth(value, 2));
  if (value.kind == Kind::kObject) return read_sandbox_object(value);
  if (value.kind == Kind::kArray) return read_sandbox_array(value);
  return json::invalid_type(value, kSandboxShape);
}

// Takes the value out of the document's tree: a policy may be large.
Result<std::optional<Value>> read_network_policy(Value& value) {
  if (value.kind == Kind::kNull) return std::optional<Value>();
  RETURN_IF_ERROR(check_depth(value, 2));
  RETURN_IF_ERROR(check_numbers(value));
  return std::optional<Value>(std::move(value));
}

Result<PolicyFile> read_object_form(Value& root) {
  PolicyFile out;
  bool have_sandbox = false, have_network = false, have_strict = false;
  // Keys other than the three known ones are skipped. Their order does not matter, and each known
  // key may appear once.
  for (Member& member : root.members) {
    if (member.key == "sandbox") {
      if (have_sandbox) return duplicate_field(member);
      have_sandbox = true;
      ASSIGN_OR_RETURN(sandbox, read_sandbox(member.value));
      out.sandbox = std::move(sandbox);
    } else if (member.key == "networkPolicy") {
      if (have_network) return duplicate_field(member);
      have_network = true;
      ASSIGN_OR_RETURN(network, read_network_policy(member.value));
      out.network_policy = std::move(network);
    } else if (member.key == "networkPolicyStrict") {
      if (have_strict) return duplicate_field(member);
      have_strict = true;
      ASSIGN_OR_RETURN(strict, json::read_bool(member.value));
      out.network_policy_strict = strict;
    }
  }
  // networkPolicy and networkPolicyStrict are optional and keep PolicyFile's defaults when
  // missing.
  if (!have_sandbox) return missing_field("sandbox", root);
  return out;
}

Result<PolicyFile> read_array_form(Value& root) {
  // Laid out as [sandbox, networkPolicy, networkPolicyStrict], with the last two optional.
  if (root.items.empty()) return invalid_length(0, kPolicyFileArrayShape, root);
  // A fourth element is reported at its own start.
  if (root.items.size() > 3) return json::error_at("trailing characters", root.items[3].start);
  PolicyFile out;
  ASSIGN_OR_RETURN(sandbox, read_sandbox(root.items[0]));
  out.sandbox = std::move(sandbox);
  if (root.items.size() > 1) {
    ASSIGN_OR_RETURN(network, read_network_policy(root.items[1]));
    out.network_policy = std::move(network);
  }
  if (root.items.size() > 2) {
    ASSIGN_OR_RETURN(strict, json::read_bool(root.items[2]));
    out.network_policy_strict = strict;
  }
  return out;
}

// The last of repeated keys wins, as in append_value. A non-object returns nullptr, so the lookup
// chain stops there.
const Value* last_member(const Value& object, std::string_view key) {
  if (object.kind != Kind::kObject) return nullptr;
  const Value* found = nullptr;
  for (const Member& member : object.members) {
    if (member.key == key) found = &member.value;
  }
  return found;
}

// A double in the shortest digits that read back as it: plain decimal with
// a fraction while the decimal point falls within 16 digits of the first
// one (and the number is not below 1e-5), else one digit, the rest as a
// fraction and an exponent ("1e21", "1.8446744073709552e19", "2e-7").
void append_double(std::string& out, double d) {
  char buf[64];
  // Scientific format with no precision gives the shortest digits that read back to d. For
  // example, 1234.5 becomes "1.2345e+03", giving digits "12345" and exponent 3.
  const auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
  const bool negative = text[0] == '-';
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // The '+' is skipped because from_chars for integers accepts a leading '-' but not a '+'.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  if (negative) out.push_back('-');
  // Zero prints as "0e+00", which would otherwise fall into the exponent branch. Negative zero
  // keeps its sign and becomes "-0.0".
  if (digits == "0") {
    out += "0.0";
    return;
  }
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  constexpr int kMaxPlainDigits = 16;
  constexpr int kMinPlainPoint = -5;
  // With digits "1" and point 3, the output is "1" followed by two zeros and ".0", giving "100.0".
  if (length <= point && point <= kMaxPlainDigits) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (0 < point && point <= kMaxPlainDigits) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (kMinPlainPoint < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(exponent);
  }
}

void append_number(std::string& out, const std::string& literal) {
  // A literal with no '.', 'e' or 'E' is treated as an integer. It keeps its integer form only if
  // it fits uint64 when non-negative, or int64 when negative.
  const bool integer = literal.find_first_of(".eE") == std::string::npos;
  const char* first = literal.data();
  const char* last = first + literal.size();
  if (integer && literal[0] != '-') {
    std::uint64_t u = 0;
    // "18446744073709551615" fits and stays as written. One more than that overflows and is
    // rendered as the double "1.8446744073709552e19".
    if (std::from_chars(first, last, u).ec == std::errc()) {
      out += std::to_string(u);
      return;
    }
  } else if (integer) {
    std::int64_t i = 0;
    // "-0" parses as 0, so it is excluded here. It then goes through the double path and renders
    // as "-0.0", which keeps its sign.
    if (std::from_chars(first, last, i).ec == std::errc() && i != 0) {
      out += std::to_string(i);
      return;
    }
  }
  // Everything else is a double.
  append_double(out, std::strtod(literal.c_str(), nullptr));
}

void append_value(std::string& out, const Value& value) {
  switch (value.kind) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += value.boolean ? "true" : "false";
      return;
    case Kind::kNumber:
      append_number(out, value.text);
      return;
    case Kind::kString:
      json::append_quoted(out, value.text);
      return;
    case Kind::kArray:
      out.push_back('[');
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_value(out, value.items[i]);
      }
      out.push_back(']');
      return;
    case Kind::kObject: {
      // The keys are string_views into value's members, so value must outlive the map. Sorting by
      // key bytes and keeping the last duplicate makes the output independent of member order and
      // repeats, so a rendering that is parsed and rendered again comes out the same.
      std::map<std::string_view, const Value*> sorted;  // later members win
      for (const Member& member : value.members) sorted.insert_or_assign(member.key, &member.value);
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member_value] : sorted) {
        if (!first) out.push_back(',');
        first = false;
        json::append_quoted(out, key);
        out.push_back(':');
        append_value(out, *member_value);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

Result<PolicyFile> parse_policy_file(std::string_view text) {
  // Other keys of the document are only checked for well-formedness, however
  // deep they nest.
  static constexpr std::string_view kKnownKeys[] = {"sandbox", "networkPolicy",
                                                    "networkPolicyStrict"};
  // The values of all other top-level keys are checked for syntax and then dropped.
  // left_out_too_deep records when one of those dropped values nested past the limit.
  ASSIGN_OR_RETURN(document, json::parse_keeping(text, kKnownKeys));
  Value& root = document.root;
  // Before the network policy is taken out of the tree. A generic reading of
  // the whole text fails where a value left out nests too deep: then there
  // is no path.
  std::optional<std::string> decision_log_path =
      document.left_out_too_deep ? std::nullopt : find_decision_log_path(root);
  // Any root other than an object or an array is a type error that names "struct PolicyFile".
  Result<PolicyFile> file = root.kind == Kind::kObject ? read_object_form(root)
                            : root.kind == Kind::kArray
                                ? read_array_form(root)
                                : json::invalid_type(root, kPolicyFileShape);
  // The path is attached only to a successful reading; on an error it is dropped along with the
  // file.
  if (file.ok()) file->decision_log_path = std::move(decision_log_path);
  return file;
}

// Follows networkPolicy, then logging, then decisionLogPath, taking the last member at each step.
// A non-object anywhere along the way, or a final value that is not a string, gives no path.
std::optional<std::string> find_decision_log_path(const Value& document) {
  const Value* network = last_member(document, "networkPolicy");
  const Value* logging = network ? last_member(*network, "logging") : nullptr;
  const Value* path = logging ? last_member(*logging, "decisionLogPath") : nullptr;
  if (path == nullptr || path->kind != Kind::kString) return std::nullopt;
  return path->text;
}

std::string serialize_network_policy(const Value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

bool is_network_restricted(const SandboxPolicy& sandbox) {
  if (const auto* rw = std::get_if<WorkspaceReadwrite>(&sandbox)) return !rw->network_access;
  if (const auto* ro = std::get_if<WorkspaceReadonly>(&sandbox)) return !ro->network_access;
  // InsecureNone never restricts the network.
  return false;
}

std::string working_directory(const SandboxPolicy& sandbox) {
  if (const auto* rw = std::get_if<WorkspaceReadwrite>(&sandbox)) return rw->cwd;
  if (const auto* ro = std::get_if<WorkspaceReadonly>(&sandbox)) return ro->cwd;
  // InsecureNone carries no cwd, so the command runs in ".".
  return ".";
}

}  // namespace tandel::sandbox::launcher
