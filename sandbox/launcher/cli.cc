/*
 * Turns the launcher's argument list into a Cli, or into an exit status when parsing stops.
 * separate_arguments first takes every value option by hand and passes only the flags and the
 * command on to CLI11. The value options are registered with CLI11 for the help text only. Their
 * values are copied into the Cli after parsing, with UTF-8 checks on some and range checks on the
 * two ports. Every CLI11 parse error, a help request included, goes through app.exit; a zero
 * status stays zero and any other becomes kUsageExitStatus.
 */
#include "sandbox/launcher/cli.h"

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string_view>

#include <CLI/CLI.hpp>

#include "base/utf8.h"
#include "platform/files.h"

namespace tandel::sandbox::launcher {

namespace {

constexpr std::string_view kProgramName = "tandelsandbox";
constexpr std::string_view kAbout = "Sandboxing helper for Omnivale shell-exec";

// Options that take a value, written "--opt value" or "--opt=value". Their
// values are taken here, not by the parser: it would read an empty
// "--opt=" as "take the next argument", and an argument that looks like an
// option as no value at all.
constexpr std::string_view kValueOptions[] = {
    "--policy",
    "--policy-json",
    "--forwarder-socket",
    "--forwarder-socks-socket",
    "--forwarder-http-port",
    "--forwarder-socks-port",
    "--linux-network-mode",
};

constexpr std::string_view kFlags[] = {
    "--run-proxy", "--run-socket-forwarder", "--run-linux-inner", "--preflight-only", "--help",
    "-h"};

// Exact match against each name in the list.
template <std::size_t N>
bool is_one_of(std::string_view name, const std::string_view (&names)[N]) {
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return false;
}

// The value options as given, by option name.
using OptionValues = std::map<std::string, std::string, std::less<>>;

// Splits the arguments before the command into the options' values and the
// flags; the first argument that is not an option (or whatever follows "--")
// starts the command. Returns what the parser gets: the flags, then "--" and
// the command, in the reverse order in which the parser takes them. Every
// error names only what the user wrote.
std::vector<std::string> separate_arguments(const std::vector<std::string>& arguments,
                                            OptionValues& values) {
  std::vector<std::string> out;
  // Index 0 is the program's own path and is skipped.
  std::size_t i = 1;
  for (; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg == "--") {
      ++i;
      break;
    }
    // A lone "-" or any argument not starting with '-' begins the command, as does everything
    // after "--".
    if (arg.size() < 2 || arg[0] != '-') break;
    // Only the first '=' splits, so "--policy=a=b" gives the value "a=b" and "--policy=" gives an
    // empty value, while "--policy --x" takes "--x" as the value.
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    if (is_one_of(name, kValueOptions)) {
      std::string value;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < arguments.size()) {
        value = arguments[++i];
      } else {
        throw CLI::ArgumentMismatch(name + ": a value is required");
      }
      // emplace keeps the first value and reports the repeat.
      if (!values.emplace(name, std::move(value)).second) {
        throw CLI::ArgumentMismatch(name + ": may be given only once");
      }
    } else if (is_one_of(name, kFlags)) {
      if (eq != std::string::npos) throw CLI::ArgumentMismatch(name + ": takes no value");
      out.push_back(arg);
    } else {
      // Anything else starting with '-' is an unknown option.
      throw CLI::ExtrasError({arg});
    }
  }
  // For "prog --run-proxy --policy p ls -l" the policy goes into values and out becomes
  // "--run-proxy", "--", "ls", "-l", returned as "-l", "ls", "--", "--run-proxy".
  if (i < arguments.size()) {
    out.push_back("--");
    out.insert(out.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  }
  // CLI11 takes its arguments last to first.
  return {out.rbegin(), out.rend()};
}

// Returns a copy of the value, or nothing when the option was absent.
std::optional<std::string> value_of(const OptionValues& values, std::string_view option) {
  const auto it = values.find(option);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

void require_utf8(std::string_view option, const std::string& value) {
  if (!base::is_valid_utf8(value))
    throw CLI::ValidationError(std::string(option), "value is not valid Unicode");
}

// A port: plain decimal digits, at most 65535.
std::optional<std::uint16_t> read_port(std::string_view option,
                                       const std::optional<std::string>& value) {
  // An absent option stays absent. The length limit comes before stoul, so stoul never sees more
  // than five digits and cannot overflow. Leading zeros pass, so "00080" is 80, while "65536",
  // "+1" and "" are refused.
  if (!value) return std::nullopt;
  if (value->empty() || value->size() > 5 ||
      value->find_first_not_of("0123456789") != std::string::npos || std::stoul(*value) > 65535) {
    throw CLI::ValidationError(std::string(option),
                               "value '" + *value + "' is not a port from 0 to 65535");
  }
  return static_cast<std::uint16_t>(std::stoul(*value));
}

}  // namespace

std::variant<Cli, int> parse_command_line(const std::vector<std::string>& arguments) {
  Cli cli;
  CLI::App app{std::string(kAbout), std::string(kProgramName)};
  if (!arguments.empty()) {
    // The help names the program by argv[0]'s file name; kProgramName stays when that name is
    // empty.
    const std::string file_name = platform::path_text(platform::fs_path(arguments[0]).filename());
    if (!file_name.empty()) app.name(file_name);
  }
  std::optional<std::string> http_port, socks_port;

  // The value options are registered here for the help text. Their values never reach CLI11 and
  // are assigned from `values` after parsing.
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

  // Set on every named option, so a flag given with a value is refused.
  for (CLI::Option* option : app.get_options()) {
    if (!option->get_positional()) option->disable_flag_override();
  }

  try {
    OptionValues values;
    std::vector<std::string> args = separate_arguments(arguments, values);
    app.parse(args);
    // CLI11 counts repeats, so a flag given twice, such as "--run-proxy --run-proxy", is refused
    // like a repeated value option.
    for (CLI::Option* option : app.get_options()) {
      if (!option->get_positional() && option->count() > 1) {
        throw CLI::ArgumentMismatch("--" + option->get_lnames().front() +
                                    ": may be given only once");
      }
    }
    cli.policy = value_of(values, "--policy");
    cli.policy_json = value_of(values, "--policy-json");
    cli.forwarder_socket = value_of(values, "--forwarder-socket");
    cli.forwarder_socks_socket = value_of(values, "--forwarder-socks-socket");
    cli.linux_network_mode = value_of(values, "--linux-network-mode");
    http_port = value_of(values, "--forwarder-http-port");
    socks_port = value_of(values, "--forwarder-socks-port");
    // Only these two values and the command's elements are checked for valid UTF-8; the ports are
    // checked after them.
    if (cli.policy_json) require_utf8("--policy-json", *cli.policy_json);
    if (cli.linux_network_mode) require_utf8("--linux-network-mode", *cli.linux_network_mode);
    for (const std::string& element : cli.command) require_utf8("COMMAND", element);
    cli.forwarder_http_port = read_port("--forwarder-http-port", http_port);
    cli.forwarder_socks_port = read_port("--forwarder-socks-port", socks_port);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error; a help request yields 0, which is returned as it is.
    const int status = app.exit(e, std::cout, std::cerr);
    return status == 0 ? 0 : kUsageExitStatus;
  }
  return cli;
}

}  // namespace tandel::sandbox::launcher
