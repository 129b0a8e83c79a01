// tandelsandbox's command line: every option at most once, flags without
// values, ports as plain decimal, text values as UTF-8, and the trailing
// command after its first value or after "--". Help goes to standard output
// with status 0; every command-line error to standard error with status 2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tandel::sandbox::launcher {

struct Cli {
  std::optional<std::string> policy;
  std::optional<std::string> policy_json;
  bool run_proxy = false;
  bool run_socket_forwarder = false;
  std::optional<std::string> forwarder_socket;
  std::optional<std::string> forwarder_socks_socket;
  std::optional<std::uint16_t> forwarder_http_port;
  std::optional<std::uint16_t> forwarder_socks_port;
  bool run_linux_inner = false;
  std::optional<std::string> linux_network_mode;
  std::vector<std::string> command;
  bool preflight_only = false;
};

inline constexpr int kUsageExitStatus = 2;

// The parsed command line, or the exit status after the help (0) or a
// command-line error (2), whose texts have been written already.
// `arguments` holds the program path first.
std::variant<Cli, int> parse_command_line(const std::vector<std::string>& arguments);

}  // namespace tandel::sandbox::launcher
