/*
 * Reads the JSON policy document into a NetworkPolicy and validates it. read_struct gives every
 * struct the same two shapes, an object or a positional array, and calls a per-struct callback
 * with a field index. That way read_network_policy and read_logging_config only map indices to
 * members, and fields absent from the document keep their member initialisers. load_network_policy
 * wraps the reader: reader errors become parse errors, then the version and each rule list are
 * checked with the pattern compiler, and every rule is rewritten to its compiled text.
 */
#include "sandbox/policy/network_policy.h"

#include <fmt/format.h>

#include "sandbox/policy/patterns.h"

namespace tandel::sandbox::policy {
namespace {

using json::Kind;
using json::Value;

// The order matters: read_default_action_identifier maps index 0 to allow and any other index to
// deny.
const std::vector<std::string_view> kDefaultActionNames = {"allow", "deny"};
const std::vector<std::string_view> kLogFormatNames = {"jsonl"};

// Walks an object or array form of a struct: `read_field(index, value)` for
// every known field, in document order.
template <typename ReadField>
Status read_struct(const Value& value, std::string_view struct_name,
                   const std::vector<std::string_view>& fields, ReadField read_field) {
  if (value.kind == Kind::kArray) {
    // In the array form, fewer items than fields is accepted and the rest keep their defaults. An
    // extra item is reported at the first one past the end, such as the sixth element for
    // NetworkPolicy's five fields.
    if (value.items.size() > fields.size()) {
      return json::error_at(fmt::format("invalid length {}, expected struct {} with {} elements",
                                        value.items.size(), struct_name, fields.size()),
                            value.items[fields.size()].start);
    }
    for (std::size_t i = 0; i < value.items.size(); ++i)
      RETURN_IF_ERROR(read_field(i, value.items[i]));
    return {};
  }
  if (value.kind != Kind::kObject) {
    return json::invalid_type(value, fmt::format("struct {}", struct_name));
  }
  std::vector<bool> seen(fields.size(), false);
  for (const json::Member& member : value.members) {
    std::size_t index = 0;
    while (index < fields.size() && fields[index] != member.key) ++index;
    // Unknown keys are skipped without reading their values, so any JSON may stand under them.
    if (index == fields.size()) continue;
    // Only known fields are tracked; a repeat is reported at the end of its key.
    if (seen[index]) {
      return json::error_at(fmt::format("duplicate field `{}`", member.key), member.key_end);
    }
    seen[index] = true;
    // A failing field stops the walk and its error is returned at once; the caller then drops the
    // partly filled struct.
    RETURN_IF_ERROR(read_field(index, member.value));
  }
  return {};
}

Result<LoggingConfig> read_logging_config(const Value& value) {
  LoggingConfig config;
  RETURN_IF_ERROR(read_struct(value, "LoggingConfig", {"decisionLogPath", "logFormat"},
                              [&](std::size_t field, const Value& item) -> Status {
                                if (field == 0) {
                                  // Null resets the path, so {"decisionLogPath": null} gives a
                                  // logging config without a path, whereas a missing "logging"
                                  // gives no config at all.
                                  if (item.kind == Kind::kNull) {
                                    config.decision_log_path.reset();
                                    return {};
                                  }
                                  ASSIGN_OR_RETURN(path, json::read_string(item));
                                  config.decision_log_path = std::move(path);
                                  return {};
                                }
                                // Only "jsonl" is listed, so any successful read means that format
                                // and the index is not needed.
                                ASSIGN_OR_RETURN(format,
                                                 json::read_unit_variant(item, kLogFormatNames));
                                (void)format;
                                config.log_format = LogFormat::kJsonl;
                                return {};
                              }));
  return config;
}

}  // namespace

std::string PolicyLoadError::display() const {
  return fmt::format(
      "{} ({})", kind == Kind::kParse ? "policy parse error" : "policy validation error", message);
}

Result<DefaultAction> read_default_action_identifier(const Value& value) {
  ASSIGN_OR_RETURN(index, json::read_unit_variant(value, kDefaultActionNames));
  return index == 0 ? DefaultAction::kAllow : DefaultAction::kDeny;
}

Result<NetworkPolicy> read_network_policy(std::string_view text) {
  ASSIGN_OR_RETURN(document, json::parse(text));
  NetworkPolicy policy;
  RETURN_IF_ERROR(read_struct(document, "NetworkPolicy",
                              {"version", "default", "allow", "deny", "logging"},
                              [&](std::size_t field, const Value& item) -> Status {
                                // read_struct passes only indices below the five field names, so
                                // default handles index 4, "logging".
                                switch (field) {
                                  case 0: {
                                    // read_u32 rejects negative numbers, floats and strings, as
                                    // the tests show.
                                    ASSIGN_OR_RETURN(version, json::read_u32(item));
                                    policy.version = version;
                                    return {};
                                  }
                                  case 1: {
                                    ASSIGN_OR_RETURN(action, read_default_action_identifier(item));
                                    policy.default_action = action;
                                    return {};
                                  }
                                  case 2: {
                                    ASSIGN_OR_RETURN(rules, json::read_string_list(item));
                                    policy.allow = std::move(rules);
                                    return {};
                                  }
                                  case 3: {
                                    ASSIGN_OR_RETURN(rules, json::read_string_list(item));
                                    policy.deny = std::move(rules);
                                    return {};
                                  }
                                  default: {
                                    ASSIGN_OR_RETURN(logging, read_logging_config(item));
                                    policy.logging = std::move(logging);
                                    return {};
                                  }
                                }
                              }));
  return policy;
}

std::optional<PolicyLoadError> compile_rule_list(std::string_view list_name,
                                                 const std::vector<std::string>& rules) {
  // Only validity is checked here: compiled results are discarded, and the first failing rule ends
  // the loop.
  for (const std::string& rule : rules) {
    auto compiled = compile_pattern(rule);
    if (const auto* error = std::get_if<PatternError>(&compiled)) {
      return PolicyLoadError{PolicyLoadError::Kind::kValidation,
                             fmt::format("{} invalid: {}", list_name, error->display())};
    }
  }
  return std::nullopt;
}

std::variant<NetworkPolicy, PolicyLoadError> load_network_policy(std::string_view text) {
  auto read = read_network_policy(text);
  // Every reader error, including a wrong field value, counts as a parse error; its message
  // already carries the line and column.
  if (!read.ok()) return PolicyLoadError{PolicyLoadError::Kind::kParse, read.error().message()};
  NetworkPolicy policy = std::move(read).value();
  // The version is checked before the rules, so a version 2 policy with bad rules reports the
  // version.
  if (policy.version != 1) {
    return PolicyLoadError{PolicyLoadError::Kind::kValidation,
                           fmt::format("unsupported policy version {}", policy.version)};
  }
  // Deny is checked before allow, so a policy with bad entries in both lists reports the deny
  // list.
  if (auto error = compile_rule_list("deny", policy.deny)) return std::move(*error);
  if (auto error = compile_rule_list("allow", policy.allow)) return std::move(*error);
  for (std::vector<std::string>* list : {&policy.deny, &policy.allow}) {
    for (std::string& rule : *list) rule = std::get<CompiledPattern>(compile_pattern(rule)).text;
  }
  return policy;
}

}  // namespace tandel::sandbox::policy
