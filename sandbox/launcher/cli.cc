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
    "--policy",           "--policy-json",          "--forwarder-socket",
    "--forwarder-socks-socket", "--forwarder-http-port", "--forwarder-socks-port",
    "--linux-network-mode",
};

bool takes_value(std::string_view arg) {
  for (std::string_view option : kValueOptions) {
    if (arg == option) return true;
  }
  return false;
}

// The options before the command, then "--", then the command: the first
// argument that is neither an option nor an option's value starts the
// command, and so does whatever follows "--".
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
    out.push_back(arg);
    if (takes_value(arg) && i + 1 < arguments.size()) out.push_back(arguments[++i]);
  }
  out.push_back("--");
  out.insert(out.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  // CLI11 takes its arguments last to first.
  return {out.rbegin(), out.rend()};
}

std::string check_utf8(const std::string& value) {
  return base::is_valid_utf8(value) ? std::string() : "value is not valid Unicode";
}

std::string check_port(const std::string& value) {
  if (value.empty() || value.size() > 5 ||
      value.find_first_not_of("0123456789") != std::string::npos || std::stoul(value) > 65535) {
    return "value " + value + " is not a port from 0 to 65535";
  }
  return {};
}

}  // namespace

std::variant<Cli, int> parse_command_line(const std::vector<std::string>& arguments) {
  Cli cli;
  CLI::App app{std::string(kAbout), std::string(kProgramName)};
  if (!arguments.empty()) {
    const std::string file_name = std::filesystem::path(arguments[0]).filename().string();
    if (!file_name.empty()) app.name(file_name);
  }
  const CLI::Validator utf8(check_utf8, "UTF-8");
  const CLI::Validator port(check_port, "PORT");
  std::optional<std::string> http_port, socks_port;

  app.add_option("--policy", cli.policy,
                 "Path to the unified policy file (JSON). The file contains the sandbox "
                 "filesystem policy, optional network filtering policy, and the network-strict "
                 "flag")
      ->type_name("POLICY");
  app.add_option("--policy-json", cli.policy_json,
                 "Network policy as inline JSON string (internal, used by --run-proxy)")
      ->type_name("POLICY_JSON")
      ->check(utf8)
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
      ->check(port)
      ->group("");
  app.add_option("--forwarder-socks-port", socks_port,
                 "SOCKS port to listen on inside sandbox (for socket forwarder mode)")
      ->type_name("FORWARDER_SOCKS_PORT")
      ->check(port)
      ->group("");
  app.add_flag("--run-linux-inner", cli.run_linux_inner,
               "Run as the Bubblewrap inner helper stage (internal)")
      ->group("");
  app.add_option("--linux-network-mode", cli.linux_network_mode,
                 "Linux network mode for the inner helper stage (internal)")
      ->type_name("LINUX_NETWORK_MODE")
      ->check(utf8)
      ->group("");
  app.add_option("command", cli.command, "Command to execute under sandbox (everything after --)")
      ->type_name("COMMAND")
      ->expected(1, -1)
      ->check(utf8);
  app.add_flag("--preflight-only", cli.preflight_only,
               "Only perform sandbox preflight (no exec); exits 0 on success, 2 if unsupported");

  for (CLI::Option* option : app.get_options()) {
    if (!option->get_positional()) option->disable_flag_override();
  }

  std::vector<std::string> args = with_command_separated(arguments);
  try {
    app.parse(args);
    for (CLI::Option* option : app.get_options()) {
      if (!option->get_positional() && option->count() > 1) {
        throw CLI::ArgumentMismatch(option->get_name() + ": may be given only once");
      }
    }
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e, std::cout, std::cerr);
    return status == 0 ? 0 : kUsageExitStatus;
  }
  if (http_port) cli.forwarder_http_port = static_cast<std::uint16_t>(std::stoul(*http_port));
  if (socks_port) cli.forwarder_socks_port = static_cast<std::uint16_t>(std::stoul(*socks_port));
  return cli;
}

}  // namespace tandel::sandbox::launcher
