#include "sandbox/launcher/cli.h"

#include <filesystem>
#include <iostream>
#include <string_view>

#include <CLI/CLI.hpp>

#include "base/utf8.h"

namespace tandel::sandbox::launcher {

namespace {

constexpr std::string_view kProgramName = "tandelsandbox";
constexpr std::string_view kAbout = "Sandboxing helper for Omnivale shell-exec";

// Options that take a value: the argument after one of them is its value,
// not the start of the command.
constexpr std::string_view kValueOptions[] = {
    "--policy",
    "--policy-json",
    "--forwarder-socket",
    "--forwarder-socks-socket",
    "--forwarder-http-port",
    "--forwarder-socks-port",
    "--linux-network-mode",
};

bool takes_value(std::string_view arg) {
  for (std::string_view option : kValueOptions) {
    if (arg == option) return true;
  }
  return false;
}

constexpr std::string_view kFlags[] = {"--run-proxy", "--run-socket-forwarder", "--run-linux-inner",
                                       "--preflight-only", "--help"};

// The options before the command, then "--" and the command: the first
// argument that is neither an option nor an option's value starts the
// command, and so does whatever follows "--". A flag written with a value is
// an error.
std::vector<std::string> with_command_separated(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  std::size_t i = 1;
  for (; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    for (std::string_view flag : kFlags) {
      if (arg.size() > flag.size() && arg.compare(0, flag.size(), flag) == 0 &&
          arg[flag.size()] == '=') {
        throw CLI::ArgumentMismatch(std::string(flag) + ": takes no value");
      }
    }
    out.push_back(arg);
    if (takes_value(arg) && i + 1 < arguments.size()) out.push_back(arguments[++i]);
  }
  if (i < arguments.size()) {
    out.push_back("--");
    out.insert(out.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  }
  // CLI11 takes its arguments last to first.
  return {out.rbegin(), out.rend()};
}

void require_utf8(std::string_view option, const std::string& value) {
  if (!base::is_valid_utf8(value))
    throw CLI::ValidationError(std::string(option), "value is not valid Unicode");
}

// A port: plain decimal digits, at most 65535.
std::optional<std::uint16_t> read_port(std::string_view option,
                                       const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  if (value->empty() || value->size() > 5 ||
      value->find_first_not_of("0123456789") != std::string::npos || std::stoul(*value) > 65535) {
    throw CLI::ValidationError(std::string(option),
                               "value " + *value + " is not a port from 0 to 65535");
  }
  return static_cast<std::uint16_t>(std::stoul(*value));
}

}  // namespace

std::variant<Cli, int> parse_command_line(const std::vector<std::string>& arguments) {
  Cli cli;
  CLI::App app{std::string(kAbout), std::string(kProgramName)};
  if (!arguments.empty()) {
    const std::string file_name = std::filesystem::path(arguments[0]).filename().string();
    if (!file_name.empty()) app.name(file_name);
  }
  std::optional<std::string> http_port, socks_port;

  app.add_option("--policy", cli.policy,
                 "Path to the unified policy file (JSON). The file contains the sandbox "
                 "filesystem policy, optional network filtering policy, and the network-strict "
                 "flag")
      ->type_name("POLICY");
  app.add_option("--policy-json", cli.policy_json,
                 "Network policy as inline JSON string (internal, used by --run-proxy)")
      ->type_name("POLICY_JSON")
      ->group("");
  app.add_flag("--run-proxy", cli.run_proxy, "Run in proxy-only mode (internal)")->group("");
  app.add_flag("--run-socket-forwarder", cli.run_socket_forwarder,
               "Run as socket forwarder (internal, runs inside sandbox)")
      ->group("");
  app.add_option("--forwarder-socket", cli.forwarder_socket,
                 "UNIX socket path to forward to (for socket forwarder mode)")
      ->type_name("FORWARDER_SOCKET")
      ->group("");
  app.add_option("--forwarder-socks-socket", cli.forwarder_socks_socket,
                 "UNIX SOCKS socket path to forward to (for socket forwarder mode)")
      ->type_name("FORWARDER_SOCKS_SOCKET")
      ->group("");
  app.add_option("--forwarder-http-port", http_port,
                 "HTTP port to listen on inside sandbox (for socket forwarder mode)")
      ->type_name("FORWARDER_HTTP_PORT")
      ->group("");
  app.add_option("--forwarder-socks-port", socks_port,
                 "SOCKS port to listen on inside sandbox (for socket forwarder mode)")
      ->type_name("FORWARDER_SOCKS_PORT")
      ->group("");
  app.add_flag("--run-linux-inner", cli.run_linux_inner,
               "Run as the Bubblewrap inner helper stage (internal)")
      ->group("");
  app.add_option("--linux-network-mode", cli.linux_network_mode,
                 "Linux network mode for the inner helper stage (internal)")
      ->type_name("LINUX_NETWORK_MODE")
      ->group("");
  app.add_option("command", cli.command, "Command to execute under sandbox (everything after --)")
      ->type_name("COMMAND")
      ->expected(1, -1);
  app.add_flag("--preflight-only", cli.preflight_only,
               "Only perform sandbox preflight (no exec); exits 0 on success, 2 if unsupported");

  for (CLI::Option* option : app.get_options()) {
    if (!option->get_positional()) option->disable_flag_override();
  }

  try {
    std::vector<std::string> args = with_command_separated(arguments);
    app.parse(args);
    for (CLI::Option* option : app.get_options()) {
      if (!option->get_positional() && option->count() > 1) {
        throw CLI::ArgumentMismatch("--" + option->get_lnames().front() +
                                    ": may be given only once");
      }
    }
    if (cli.policy_json) require_utf8("--policy-json", *cli.policy_json);
    if (cli.linux_network_mode) require_utf8("--linux-network-mode", *cli.linux_network_mode);
    for (const std::string& element : cli.command) require_utf8("COMMAND", element);
    cli.forwarder_http_port = read_port("--forwarder-http-port", http_port);
    cli.forwarder_socks_port = read_port("--forwarder-socks-port", socks_port);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e, std::cout, std::cerr);
    return status == 0 ? 0 : kUsageExitStatus;
  }
  return cli;
}

}  // namespace tandel::sandbox::launcher
