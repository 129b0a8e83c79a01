// The unified policy file: the sandbox policy, an optional network policy
// kept as an uninterpreted JSON value, and the network-strict flag.
//
// `parse_policy_file` reads the document strictly (object or array form,
// known keys at most once, case-sensitive keys, no byte-order mark, at most
// 127 levels of nesting in the known fields, no NUL in `cwd`) and reports the
// first problem with its line and column. The values of the document's other
// keys are only checked for well-formedness, however deep they nest. The
// text is read once, into one tree. No I/O; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "sandbox/json/json.h"

namespace tandel::sandbox::launcher {

// A JSON object whose every value is a list of texts; a repeated key keeps
// its later list.
using PathMap = std::map<std::string, std::vector<std::string>>;

struct InsecureNone {};

struct WorkspaceReadwrite {
  std::string cwd;
  std::vector<std::string> additional_readwrite_paths;
  std::optional<PathMap> additional_readonly_paths;
  bool network_access = false;
  bool disable_tmp_write = false;
  bool block_git_writes = false;
  std::optional<PathMap> ignore_mapping;
};

struct WorkspaceReadonly {
  std::string cwd;
  std::optional<PathMap> additional_readonly_paths;
  bool network_access = false;
  std::optional<PathMap> ignore_mapping;
};

using SandboxPolicy = std::variant<InsecureNone, WorkspaceReadwrite, WorkspaceReadonly>;

struct PolicyFile {
  SandboxPolicy sandbox;
  std::optional<json::Value> network_policy;  // present and not null
  bool network_policy_strict = true;
  // find_decision_log_path of the document: the same text read as a generic
  // value is the tree this file was read from.
  std::optional<std::string> decision_log_path;
};

// The largest policy file the launcher reads. Real policies are a few
// kilobytes; the reader holds the document as a tree several times its size.
inline constexpr std::size_t kMaxPolicyFileBytes = 16u << 20;

// Nesting deeper than this many levels (the document is the first) is an error.
inline constexpr int kPolicyMaxDepth = 127;

Result<PolicyFile> parse_policy_file(std::string_view text);

// The network policy's `logging.decisionLogPath` when the document is an
// object and every step of that path holds (the last member of a repeated key
// counts); nothing otherwise.
std::optional<std::string> find_decision_log_path(const json::Value& document);

// The network policy as compact JSON: no white space, object keys in
// ascending byte order and each once (a repeated key keeps its later value),
// integers in plain decimal and other numbers in the shortest form that
// reads back as the same double.
std::string serialize_network_policy(const json::Value& value);

// Whether the sandbox restricts the network: a workspace variant without
// network access.
bool is_network_restricted(const SandboxPolicy& sandbox);
// The command's working directory: "." for InsecureNone, else `cwd`.
std::string working_directory(const SandboxPolicy& sandbox);

}  // namespace tandel::sandbox::launcher
