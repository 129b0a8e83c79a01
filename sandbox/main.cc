// tandelsandbox: runs one command under a network policy. This entry serves
// proxy mode (--run-proxy --policy-json <policy>).
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "sandbox/proxy/server.h"

namespace {

// Command-line errors end the program with this status.
constexpr int kUsageExitStatus = 2;

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs a command under a network policy"};
  bool run_proxy = false;
  std::optional<std::string> policy_json;
  app.add_flag("--run-proxy", run_proxy, "Run in proxy-only mode (internal)")->group("");
  app.add_option("--policy-json", policy_json,
                 "Network policy as inline JSON string (internal, used by --run-proxy)")
      ->group("");
  app.allow_extras();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : kUsageExitStatus;
  }
  if (run_proxy) return tandel::sandbox::proxy::proxy_mode_main(policy_json);
  std::fputs("Error: command mode is not available in this build\n", stderr);
  return 1;
}
