// The network policy document ("--policy-json") and its validation.
//
// Reading follows fixed rules: one JSON value; an object (keys matched
// exactly, unknown keys skipped, a known key twice is "duplicate field `k`")
// or an array taking the fields in order; every reading error ends with
// " at line L column C". Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sandbox/json/json.h"

namespace tandel::sandbox::policy {

enum class DefaultAction : std::uint8_t { kAllow = 0, kDeny = 1 };

// The one log format there is: JSON Lines.
enum class LogFormat : std::uint8_t { kJsonl = 0 };

struct LoggingConfig {
  std::optional<std::string> decision_log_path;
  LogFormat log_format = LogFormat::kJsonl;
};

struct NetworkPolicy {
  std::uint32_t version = 1;
  DefaultAction default_action = DefaultAction::kDeny;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<LoggingConfig> logging;

  // The decision log path of the logging settings, if any.
  std::optional<std::string> decision_log_path() const {
    return logging ? logging->decision_log_path : std::nullopt;
  }
};

struct PolicyLoadError {
  enum class Kind : std::uint8_t { kParse, kValidation };
  Kind kind;
  std::string message;
  // "policy parse error (...)" or "policy validation error (...)".
  std::string display() const;
};

// The document reader alone: a NetworkPolicy or the positioned reading error.
Result<NetworkPolicy> read_network_policy(std::string_view text);
// The policy's "default" value: "allow" or "deny", as a string or as an
// object {"allow": null}.
Result<DefaultAction> read_default_action_identifier(const json::Value& value);

// Compiles `rules` with the rule compiler; the first failure becomes
// "{list_name} invalid: invalid pattern: {message}" (a validation error).
std::optional<PolicyLoadError> compile_rule_list(std::string_view list_name,
                                                 const std::vector<std::string>& rules);

// Reads, checks the version, validates the deny list and then the allow list,
// and returns the policy for the server: each rule replaced by its compiled
// text (the normalised host, or the network as written).
std::variant<NetworkPolicy, PolicyLoadError> load_network_policy(std::string_view text);

}  // namespace tandel::sandbox::policy
