// The sandboxed command's environment for each network mode: the launcher's
// own variables, null-device values rewritten, pager defaults, and in the
// restricted modes the proxy variables, the deny shims first on PATH and
// batch files first in PATHEXT.
//
// The rules are pure over a table of platform constants, so the Windows
// values are tested on any system; only writing the shims touches the disk.
// Which names are one variable is the running system's own rule, tested
// where it runs. Runs on the launcher's main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tandel::sandbox::runner {

enum class NetworkMode { kDirect = 0, kDeny = 1, kProxy = 2 };

// The proxy child's ports; socks_port 0: the child reported no SOCKS port.
struct ProxyPorts {
  std::uint16_t http_port = 0;
  std::uint16_t socks_port = 0;
};

// The order of variable names in a ChildEnvironment: the system's own
// (platform/variable_names.h). Where it ignores letter case (Windows),
// "PATH", "Path" and "path" are one name: a lookup by any spelling finds it
// and writing a value keeps the spelling it has. Elsewhere names are exact.
struct VariableNameOrder {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Variable name to value, one entry per name as the system tells names apart.
using ChildEnvironment = std::map<std::string, std::string, VariableNameOrder>;

// What differs between the systems the rules run for.
struct EnvironmentConstants {
  char path_list_separator;      // between PATH entries
  bool path_entries_quoted;      // PATH entries read as cmd.exe reads them (quotes taken off)
  bool path_names_ignore_case;   // the shim folder matches PATH's first entry ignoring ASCII case
  bool has_pathext;              // PATHEXT is rewritten (batch files first)
  std::string_view null_device;  // what "/dev/null" values become; empty: left as they are
  std::string_view pager;        // GIT_PAGER and PAGER when absent
  std::string_view failing_ssh;  // GIT_SSH_COMMAND in the restricted modes
  std::vector<std::string_view> shim_files;  // in the shim folder, written in this order
  std::string_view shim_content;             // each shim's bytes
  bool shims_executable;
};

// Windows: ";" lists of entries that may be quoted, "NUL", "more.com",
// "cmd /c exit 1", ssh/scp .bat and .cmd shims. POSIX: ":" lists, /dev/null
// as it is, "more", "false", executable ssh and scp scripts that exit 1.
const EnvironmentConstants& windows_constants();
const EnvironmentConstants& posix_constants();
// The constants of the system this program runs on.
const EnvironmentConstants& native_constants();

// The launcher's side of the inputs.
struct LauncherEnvironment {
  // The process environment block, "NAME=VALUE" each.
  std::vector<std::string> entries;
  // A variable read by name by the system's own rules (Windows ignores letter
  // case); nothing when unset or not valid Unicode.
  std::function<std::optional<std::string>(const std::string&)> lookup;
  // The user's profile folder (where the shim folder lives).
  std::function<Result<std::string>()> profile_folder;
};

// The launcher environment of this process.
LauncherEnvironment current_launcher_environment();

// The profile folder as the launcher may use it: an absolute path without
// the PATH list separator, so that the shim folder becomes one PATH entry
// and never a relative one, which the command would look up under its
// working directory. Any other folder counts as none: an error, as when
// there is none.
Result<std::string> usable_profile_folder(const LauncherEnvironment& launcher,
                                          const EnvironmentConstants& constants);

inline constexpr std::string_view kShimFolderName = ".sbx-denybin";
inline constexpr std::string_view kWindowsProxyNote =
    "sandbox: note - on Windows, network filtering is via proxy env vars only (no kernel egress "
    "block)";

// The command's environment for `mode`; `ports` are required in kProxy
// ("Proxy ports missing for network policy"). In kDeny and kProxy it also
// makes sure the deny shims exist.
Result<ChildEnvironment> build_child_environment(NetworkMode mode,
                                                 const std::optional<ProxyPorts>& ports,
                                                 const LauncherEnvironment& launcher,
                                                 const EnvironmentConstants& constants);

// Makes sure the shim folder is a private folder of the user's own, not a
// link (ensure_private_folder), and holds the shims and nothing else:
// whatever else is in it would run ahead of every command; it is removed
// without following any link inside. A shim that is not exactly what the launcher
// writes is written again, renamed into place so that it is never missing
// or half written. Returns the folder.
Result<std::string> write_deny_shims(const LauncherEnvironment& launcher,
                                     const EnvironmentConstants& constants);
// Removes from the shim folder everything but the shims (and shims on
// their way in, named "." + shim + "." + process id + kShimTempSuffix);
// an entry that cannot be removed is an error.
Status remove_foreign_files(const std::string& folder, const EnvironmentConstants& constants);
inline constexpr std::string_view kShimTempSuffix = ".tmp";
// Puts `folder` first on PATH unless it is first already.
void prepend_path_dir(ChildEnvironment& env, const std::string& folder,
                      const LauncherEnvironment& launcher, const EnvironmentConstants& constants);
// PATHEXT with .BAT and .CMD first, added when it lacks them: the shims are
// batch files, and every search the command makes must find them.
void prioritize_pathext(ChildEnvironment& env, const LauncherEnvironment& launcher);

// The entries of `env` as "NAME=VALUE", sorted by compare_env_names.
std::vector<std::string> environment_entries(const ChildEnvironment& env);

}  // namespace tandel::sandbox::runner
