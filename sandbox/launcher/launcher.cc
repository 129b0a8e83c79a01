#include "sandbox/launcher/launcher.h"

#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <variant>

#include "base/escape.h"
#include "base/utf8.h"
#include "platform/owned_files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/termination_relay.h"
#include "sandbox/launcher/cli.h"
#include "sandbox/launcher/policy_file.h"
#include "sandbox/launcher/proxy_child.h"
#include "sandbox/launcher/runner/runner.h"
#include "sandbox/log/decision_log.h"
#include "sandbox/log/labels.h"
#include "sandbox/proxy/server.h"

namespace tandel::sandbox::launcher {

namespace {

using runner::NetworkMode;

constexpr int kErrorExitStatus = 1;

// Messages carry texts from the policy and the command line: written with
// their control characters escaped, as the command log writes them, so that
// they cannot steer the terminal or forge lines.
void write_error_line(std::string_view line) {
  log::write_stderr_line(base::escape_control_characters(line));
}

int fail(std::string_view message) {
  write_error_line("Error: " + std::string(message));
  return kErrorExitStatus;
}

bool debug_present() { return platform::environment_variable_present("SBX_DEBUG"); }

// The path as the user wrote it, with bytes that are not UTF-8 shown as
// replacement characters.
std::string displayed_path(const std::string& path) {
  std::string out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    const std::size_t start = pos;
    char32_t c = 0;
    if (base::decode_utf8(path, pos, c)) {
      out.append(path, start, pos - start);
    } else {
      out += "\xef\xbf\xbd";
      pos = start + 1;
    }
  }
  return out;
}

Result<std::string> read_policy_text(const std::string& path, platform::FileIdentity& identity) {
  ASSIGN_OR_RETURN(text, platform::read_regular_file(path, kMaxPolicyFileBytes, &identity));
  if (!base::is_valid_utf8(text)) {
    return Error(ErrorCode::kInvalidArgument, "stream did not contain valid UTF-8");
  }
  return text;
}

// The reader's tree is several times the size of the text: a large policy
// may not fit in the memory the process may have.
Result<PolicyFile> parse_policy_text(const std::string& text) {
  try {
    return parse_policy_file(text);
  } catch (const std::bad_alloc&) {
    return Error(ErrorCode::kResourceExhausted, "out of memory");
  }
}

// What command mode keeps until its end.
struct CommandRun {
  bool debug = false;
  std::optional<log::DecisionLogger> logger;
  std::optional<ProxyChild> proxy;

  void debug_record(std::string message) const {
    if (debug && logger) log::log_debug_event(*logger, std::move(message));
  }
};

log::DecisionLogger open_session_logger(const std::string& session_id, const std::string& path) {
  return log::open_decision_log(path, session_id);
}

// The policy file that was read: its name, and the file itself held from
// the reading on (none when it could not be held).
struct ReadPolicy {
  std::string path;
  std::optional<platform::HeldFile> file;
};

// Terminates the proxy child, deletes the policy file unless SBX_DEBUG is set
// now, and gives the status to exit with. Only the regular file that was
// read is deleted, and only under the name it was read by: a link there (to
// it or not), a device or another file is left alone.
int exit_with_cleanup(std::optional<ProxyChild>& proxy, const ReadPolicy& policy,
                      std::uint32_t status) {
  if (proxy) proxy->process.terminate();
  if (!debug_present() && policy.file) (void)policy.file->delete_name(policy.path);
  return static_cast<int>(status);
}

// The network mode, starting the proxy child when the policy asks for
// filtered access.
NetworkMode choose_network_mode(const Cli& cli, const PolicyFile& policy,
                                const std::optional<std::string>& network_policy_text,
                                const std::string& session_id, CommandRun& run) {
  const bool restricted = is_network_restricted(policy.sandbox);
  NetworkMode mode = restricted ? NetworkMode::kDeny : NetworkMode::kDirect;
  if (!cli.preflight_only && network_policy_text && !restricted) {
    ProxyStart started = start_proxy_child(*network_policy_text, session_id);
    if (auto* child = std::get_if<ProxyChild>(&started)) {
      run.debug_record(
          "network proxy started (http_port=" + std::to_string(child->ports.http_port) +
          ", socks_port=" + std::to_string(child->ports.socks_port) + ")");
      run.proxy.emplace(std::move(*child));
      mode = NetworkMode::kProxy;
    } else {
      const std::string e = std::get<proxy::ProxyError>(started).display();
      run.debug_record("failed to start network proxy: " + e);
      write_error_line("Error: Failed to start network proxy: " + e);
      if (policy.network_policy_strict) {
        log::write_stderr_line("sandbox: policy strict enabled; network access disabled");
        run.debug_record("policy strict enabled; forcing network mode to deny");
        mode = NetworkMode::kDeny;
      } else {
        run.debug_record("policy strict disabled; falling back to direct network access");
        mode = NetworkMode::kDirect;
      }
    }
  }
  if (restricted && network_policy_text) {
    log::write_stderr_line("sandbox: network policy provided but network_access is false");
    run.debug_record("network policy provided while sandbox network_access=false");
  }
  return mode;
}

int command_mode(const Cli& cli) {
  if (cli.command.empty()) return fail("No command specified to execute");
  if (!cli.policy) return fail("--policy is required");
  platform::FileIdentity identity;
  Result<std::string> text = read_policy_text(*cli.policy, identity);
  if (!text.ok()) {
    return fail("Failed to read policy file " + displayed_path(*cli.policy) + ": " +
                text.error().message());
  }
  Result<PolicyFile> policy = parse_policy_text(*text);
  if (!policy.ok()) return fail("Failed to parse policy file: " + policy.error().message());
  text = std::string();
  const ReadPolicy read{*cli.policy, platform::HeldFile::hold(*cli.policy, identity)};

  CommandRun run;
  run.debug = debug_present();
  const std::string session_id = log::new_session_id();
  if (policy->decision_log_path) {
    run.logger.emplace(open_session_logger(session_id, *policy->decision_log_path));
  }
  // From here on, where there is a proxy child and a command to clean up
  // after, a request to end goes to the command, and the launcher cleans up
  // after it. (Until then it ends the launcher, which has started nothing.)
  platform::install_termination_relay();
  std::optional<std::string> network_policy_text;
  if (policy->network_policy) {
    network_policy_text = serialize_network_policy(*policy->network_policy);
  }
  const NetworkMode mode = choose_network_mode(cli, *policy, network_policy_text, session_id, run);

  runner::RunRequest request;
  request.working_directory = working_directory(policy->sandbox);
  request.command = cli.command;
  request.preflight_only = cli.preflight_only;
  request.mode = mode;
  if (mode == NetworkMode::kProxy) request.proxy_ports = run.proxy->ports;
  Result<std::uint32_t> code =
      runner::run_sandboxed_command(request, runner::current_launcher_environment());
  if (!code.ok()) {
    write_error_line("Error: Failed to apply sandbox: " + code.error().message());
    return exit_with_cleanup(run.proxy, read, kErrorExitStatus);
  }
  return exit_with_cleanup(run.proxy, read, *code);
}

int socket_forwarder_mode(const Cli& cli) {
  if (!cli.forwarder_socket) return fail("--forwarder-socket is required in socket forwarder mode");
  if (!cli.forwarder_http_port) {
    return fail("--forwarder-http-port is required in socket forwarder mode");
  }
  return fail("Socket forwarder failed: Socket forwarder is only supported on Unix platforms");
}

}  // namespace

int launcher_main(const std::vector<std::string>& arguments) {
  std::variant<Cli, int> parsed = parse_command_line(arguments);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Cli& cli = std::get<Cli>(parsed);
  if (cli.run_proxy) return proxy::proxy_mode_main(cli.policy_json);
  if (cli.run_socket_forwarder) return socket_forwarder_mode(cli);
  return command_mode(cli);
}

}  // namespace tandel::sandbox::launcher
