/*
 * Builds the environment for the sandboxed command and keeps the deny-shim folder on disk.
 * build_child_environment copies the launcher's variables into a map ordered by the system's own
 * name rule, rewrites null-device values and adds pager defaults. For kDeny or kProxy it then adds
 * that mode's variables, writes the shims, puts their folder first on PATH and, on Windows,
 * reorders PATHEXT. Each later step writes through set_if_absent (inherited values win) or
 * override_value (the mode's value wins). Because the map's comparator decides which names are one
 * variable, both helpers follow the system's notion of a name. Writing the shims is the only step
 * that touches the disk.
 */
#include "sandbox/launcher/runner/child_environment.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/paths.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/owned_files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/variable_names.h"
#include "sandbox/launcher/runner/command_line.h"

namespace tandel::sandbox::runner {

namespace {

namespace fs = std::filesystem;

// The value that deny mode gives the proxy variables the launcher did not set.
constexpr std::string_view kClosedPortProxy = "http://127.0.0.1:9";
constexpr std::string_view kDenyNoProxy = "localhost,127.0.0.1,::1";

// try_emplace leaves any existing entry alone. Under the case-ignoring order, an inherited
// "Http_Proxy" counts as present and keeps its value.
void set_if_absent(ChildEnvironment& env, const std::string& name, std::string_view value) {
  env.try_emplace(name, value);
}

// On an existing key, insert_or_assign replaces only the value, so the inherited spelling of the
// name ("Path", say) is what the command receives.
void override_value(ChildEnvironment& env, const std::string& name, std::string value) {
  env.insert_or_assign(name, std::move(value));
}

// Only ASCII letters change; other bytes, including the parts of multi-byte UTF-8 characters, pass
// through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Always returns at least one piece: "" gives {""}, and "a,,b" gives {"a", "", "b"}. The views
// point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Entries with no '=' after the first character ("NOEQUALS") are skipped, and so are entries whose
// name or value is not valid UTF-8. For example, "=C:=C:\x" splits into the name "=C:" and the
// value "C:\x".
void seed(ChildEnvironment& env, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    // The first "=" that is not the first character: Windows keeps per-drive
    // folders in names that begin with "=".
    const std::size_t eq = entry.find('=', 1);
    if (entry.empty() || eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    std::string value = entry.substr(eq + 1);
    if (!base::is_valid_utf8(name) || !base::is_valid_utf8(value)) continue;
    // Where a block holds a name twice (in two spellings that the system
    // takes for one), its own lookups find the first: that one stays.
    env.try_emplace(std::move(name), std::move(value));
  }
}

// Only a whole value matches, after trimming and ASCII lowercasing: " /DEV/NULL " becomes the null
// device, but "/dev/null2" does not. POSIX has an empty null_device, so values are left as they
// are.
void replace_null_devices(ChildEnvironment& env, std::string_view null_device) {
  if (null_device.empty()) return;
  for (auto& [name, value] : env) {
    const std::string lowered = ascii_lower(base::trim_unicode_white_space(value));
    if (lowered == "/dev/null" || lowered == "\\\\\\\\dev\\\\\\\\null") value = null_device;
  }
}

// SBX_NONET_ACTIVE is forced to "1" even over an inherited "0". Every other variable is set only
// where absent, so a launcher's own HTTP_PROXY or NO_PROXY survives. An empty GIT_ALLOW_PROTOCOLS
// is written when none is inherited.
void apply_deny_rules(ChildEnvironment& env, const EnvironmentConstants& constants) {
  override_value(env, "SBX_NONET_ACTIVE", "1");
  set_if_absent(env, "HTTP_PROXY", kClosedPortProxy);
  set_if_absent(env, "HTTPS_PROXY", kClosedPortProxy);
  set_if_absent(env, "ALL_PROXY", kClosedPortProxy);
  set_if_absent(env, "NO_PROXY", kDenyNoProxy);
  set_if_absent(env, "PIP_NO_INDEX", "1");
  set_if_absent(env, "PIP_DISABLE_PIP_VERSION_CHECK", "1");
  set_if_absent(env, "NPM_CONFIG_OFFLINE", "true");
  set_if_absent(env, "CARGO_NET_OFFLINE", "true");
  set_if_absent(env, "GIT_HTTP_PROXY", kClosedPortProxy);
  set_if_absent(env, "GIT_HTTPS_PROXY", kClosedPortProxy);
  set_if_absent(env, "GIT_SSH_COMMAND", constants.failing_ssh);
  set_if_absent(env, "GIT_ALLOW_PROTOCOLS", "");
}

// localhost, 127.0.0.1 and ::1 with the pieces of an inherited NO_PROXY,
// each once, sorted by bytes.
std::string merged_no_proxy(const std::optional<std::string>& inherited) {
  std::set<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
  if (inherited) {
    for (std::string_view piece : split(*inherited, ',')) {
      piece = base::trim_unicode_white_space(piece);
      if (!piece.empty()) hosts.emplace(piece);
    }
  }
  return join(std::vector<std::string>(hosts.begin(), hosts.end()), ",");
}

// "builtin export NAME='VALUE'" for each pair, a single quote written '\''.
std::string restore_text(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> forms;
  for (const auto& [name, value] : pairs) {
    std::string form = "builtin export " + name + "='";
    for (char c : value) {
      if (c == '\'') {
        form += "'\\''";
      } else {
        form.push_back(c);
      }
    }
    form += "'";
    forms.push_back(std::move(form));
  }
  return join(forms, "; ");
}

Status apply_proxy_rules(ChildEnvironment& env, const std::optional<ProxyPorts>& ports,
                         const EnvironmentConstants& constants) {
  // This returns before the environment is changed, and build_child_environment then stops before
  // any shim is written.
  if (!ports) return Error(ErrorCode::kInvalidArgument, "Proxy ports missing for network policy");
  std::optional<std::string> inherited_no_proxy;
  // The inherited NO_PROXY is read before the loop below overwrites it. On Windows this lookup
  // also finds a "No_Proxy" spelling.
  if (auto it = env.find("NO_PROXY"); it != env.end()) inherited_no_proxy = it->second;
  const std::string http = "http://127.0.0.1:" + std::to_string(ports->http_port);
  const std::string socks = "socks5://127.0.0.1:" + std::to_string(ports->socks_port);
  // The order of these pairs is the order of the restore text's forms: six HTTP names, four SOCKS
  // names when there is a SOCKS port, then ALL_PROXY, all_proxy, NO_PROXY and no_proxy. That makes
  // 14 forms, or 10 without SOCKS.
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"HTTP_PROXY", http},  {"HTTPS_PROXY", http},    {"http_proxy", http},
      {"https_proxy", http}, {"GIT_HTTP_PROXY", http}, {"GIT_HTTPS_PROXY", http},
  };
  if (ports->socks_port != 0) {
    for (const char* name : {"SOCKS_PROXY", "SOCKS5_PROXY", "socks_proxy", "socks5_proxy"}) {
      pairs.emplace_back(name, socks);
    }
  }
  const std::string no_proxy = merged_no_proxy(inherited_no_proxy);
  // ALL_PROXY takes the HTTP URL, not the SOCKS one.
  pairs.emplace_back("ALL_PROXY", http);
  pairs.emplace_back("all_proxy", http);
  pairs.emplace_back("NO_PROXY", no_proxy);
  pairs.emplace_back("no_proxy", no_proxy);
  // The restore text is built from the pairs before it is appended, so it lists every proxy
  // variable but not itself.
  pairs.emplace_back("__TANDEL_SANDBOX_ENV_RESTORE", restore_text(pairs));
  // On Windows, "HTTP_PROXY" and "http_proxy" are one map key, so both writes land on the same
  // entry with the same value. The entry keeps the spelling it was inherited with.
  for (auto& [name, value] : pairs) override_value(env, name, std::move(value));
  set_if_absent(env, "GIT_SSH_COMMAND", constants.failing_ssh);
  // Unlike deny mode's empty value, proxy mode lets git use http and https, which reach the proxy
  // through the variables above.
  set_if_absent(env, "GIT_ALLOW_PROTOCOLS", "http,https");
  return {};
}

}  // namespace

bool VariableNameOrder::operator()(const std::string& a, const std::string& b) const {
  return platform::compare_variable_names(a, b) < 0;
}

// The initializer is positional, so its order must match the fields of EnvironmentConstants. A
// function-local static is built once, and the returned reference stays valid for the rest of the
// program.
const EnvironmentConstants& windows_constants() {
  static const EnvironmentConstants constants{
      ';',
      true,
      true,
      true,
      "NUL",
      "more.com",
      "cmd /c exit 1",
      {"ssh.bat", "ssh.cmd", "scp.bat", "scp.cmd"},
      "@echo off\r\nexit /b 1\r\n",
      false,
  };
  return constants;
}

const EnvironmentConstants& posix_constants() {
  // The empty null_device makes replace_null_devices skip its work, and shims_executable is true.
  static const EnvironmentConstants constants{
      ':', false, false, false, "", "more", "false", {"ssh", "scp"}, "#!/bin/sh\nexit 1\n", true,
  };
  return constants;
}

const EnvironmentConstants& native_constants() {
#ifdef _WIN32
  return windows_constants();
#else
  return posix_constants();
#endif
}

LauncherEnvironment current_launcher_environment() {
  return LauncherEnvironment{platform::process_environment(), &platform::environment_variable,
                             &platform::user_profile_folder};
}

Result<std::string> usable_profile_folder(const LauncherEnvironment& launcher,
                                          const EnvironmentConstants& constants) {
  // A failure from the profile lookup passes through unchanged. For example, "rel" (not absolute)
  // or a Windows path containing ';' is rejected.
  ASSIGN_OR_RETURN(folder, launcher.profile_folder());
  if (!base::is_absolute_path(folder) ||
      folder.find(constants.path_list_separator) != std::string::npos) {
    return Error(ErrorCode::kNotFound, "the profile folder is not an absolute path of its own");
  }
  return folder;
}

namespace {

// Where a shim is written before it is renamed into place. Another run's
// file of this form may be on its way in; it is left alone.
std::string shim_temp_name(std::string_view shim) {
  // For example, "ssh.bat" written by process 4242 goes first to ".ssh.bat.4242.tmp". The process
  // id keeps concurrent launchers from writing the same temporary file.
  return "." + std::string(shim) + "." + std::to_string(platform::current_process_id()) +
         std::string(kShimTempSuffix);
}

// Matches any name that starts with '.' and ends with ".tmp" and is longer than the suffix plus
// one character. It does not check the pid or the shim name, so another run's ".ssh.cmd.4242.tmp"
// is kept, while ".hidden" is not.
bool is_shim_temp_name(const std::string& name) {
  return name.size() > kShimTempSuffix.size() + 1 && name[0] == '.' &&
         name.ends_with(kShimTempSuffix);
}

// A regular file (no link) that holds exactly the shim's bytes, and can be
// run where that matters.
bool shim_is_intact(const fs::path& file, const EnvironmentConstants& constants) {
  // A link counts as not intact even when its target holds the right bytes, so the shim is written
  // again as a file of its own.
  if (platform::is_symbolic_link(platform::path_text(file))) return false;
  Result<std::string> content =
      platform::read_regular_file(platform::path_text(file), constants.shim_content.size());
  if (!content.ok() || *content != constants.shim_content) return false;
  if (!constants.shims_executable) return true;
  std::error_code ec;
  return (fs::status(file, ec).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

}  // namespace

Result<std::string> write_deny_shims(const LauncherEnvironment& launcher,
                                     const EnvironmentConstants& constants) {
  Result<std::string> profile = usable_profile_folder(launcher, constants);
  // Any reason the profile folder is unusable becomes the single message "no home dir".
  if (!profile.ok()) return Error(ErrorCode::kNotFound, "no home dir");
  const fs::path folder = platform::fs_path(*profile) / kShimFolderName;
  RETURN_IF_ERROR(platform::ensure_private_folder(platform::path_text(folder)));
  // Foreign files are removed after the folder is known to be private and before any shim is
  // checked. An entry that cannot be removed stops the whole build.
  RETURN_IF_ERROR(remove_foreign_files(platform::path_text(folder), constants));
  for (std::string_view name : constants.shim_files) {
    const fs::path file = folder / name;
    if (shim_is_intact(file, constants)) continue;
    std::error_code ec;
    // A folder in a shim's place cannot be renamed over.
    if (!platform::is_symbolic_link(platform::path_text(file)) && fs::is_directory(file, ec)) {
      (void)platform::remove_tree(platform::path_text(file));
    }
    RETURN_IF_ERROR(platform::replace_file(
        platform::path_text(file), platform::path_text(folder / shim_temp_name(name)),
        std::string(constants.shim_content), constants.shims_executable));
  }
  // This is the text that prepend_path_dir puts first on PATH.
  return platform::path_text(folder);
}

Status remove_foreign_files(const std::string& folder, const EnvironmentConstants& constants) {
  std::error_code ec;
  std::vector<fs::path> foreign;
  // Entries are collected first and removed afterwards, so removal never disturbs the running
  // directory iteration. An iteration error returns before anything is removed.
  for (fs::directory_iterator it(platform::fs_path(folder), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = platform::path_text(it->path().filename());
    // Names are compared with shim_files byte for byte, without ignoring case.
    const bool shim = std::find(constants.shim_files.begin(), constants.shim_files.end(), name) !=
                      constants.shim_files.end();
    if (!shim && !is_shim_temp_name(name)) foreign.push_back(it->path());
  }
  if (ec) return Error(ErrorCode::kIo, platform::error_code_text(ec));
  for (const fs::path& path : foreign) {
    // A link goes, not what it points to.
    RETURN_IF_ERROR(platform::remove_tree(platform::path_text(path)));
  }
  return {};
}

void prepend_path_dir(ChildEnvironment& env, const std::string& folder,
                      const LauncherEnvironment& launcher, const EnvironmentConstants& constants) {
  // The map's PATH wins. The launcher's lookup is asked only when seeding dropped PATH, for
  // example for invalid UTF-8.
  std::string old;
  if (auto it = env.find("PATH"); it != env.end()) {
    old = it->second;
  } else if (auto own = launcher.lookup("PATH")) {
    old = *own;
  }
  // front() is always safe because split returns at least one piece. With Windows constants, an
  // uppercase spelling of the folder already in first place counts as first, and PATH is left
  // alone.
  const std::string_view first = split(old, constants.path_list_separator).front();
  const bool already_first = constants.path_names_ignore_case
                                 ? ascii_lower(first) == ascii_lower(folder)
                                 : first == folder;
  if (already_first) return;
  std::string value = folder;
  // With no PATH, or an empty one, PATH becomes the folder alone, with no trailing separator. A
  // copy of the folder further down the list is not removed, so it then appears twice.
  if (!old.empty()) value += constants.path_list_separator + old;
  override_value(env, "PATH", std::move(value));
}

void prioritize_pathext(ChildEnvironment& env, const LauncherEnvironment& launcher) {
  // This default applies only when PATHEXT is unset everywhere. An inherited empty PATHEXT stays
  // empty here and ends up as ".BAT;.CMD".
  std::string value = ".COM;.EXE;.BAT;.CMD";
  if (auto it = env.find("PATHEXT"); it != env.end()) {
    value = it->second;
  } else if (auto own = launcher.lookup("PATHEXT")) {
    value = *own;
  }
  std::optional<std::string> bat, cmd;
  std::vector<std::string> rest;
  // Empty pieces are dropped, and so are later copies of .BAT and .CMD. Copies among the other
  // extensions are kept in their order. For example, ".com;.exe;.bat;.cmd;.BAT" becomes
  // ".bat;.cmd;.com;.exe".
  for (std::string_view piece : split(value, ';')) {
    if (piece.empty()) continue;
    const std::string upper = ascii_upper(piece);
    if (upper == ".BAT") {
      if (!bat) bat = std::string(piece);
    } else if (upper == ".CMD") {
      if (!cmd) cmd = std::string(piece);
    } else {
      rest.emplace_back(piece);
    }
  }
  // The first entry of each keeps its spelling; a missing one is added.
  std::vector<std::string> ordered = {bat.value_or(".BAT"), cmd.value_or(".CMD")};
  ordered.insert(ordered.end(), rest.begin(), rest.end());
  override_value(env, "PATHEXT", join(ordered, ";"));
}

Result<ChildEnvironment> build_child_environment(NetworkMode mode,
                                                 const std::optional<ProxyPorts>& ports,
                                                 const LauncherEnvironment& launcher,
                                                 const EnvironmentConstants& constants) {
  ChildEnvironment env;
  // Seeding comes first so that every set_if_absent after it respects the inherited values.
  seed(env, launcher.entries);
  replace_null_devices(env, constants.null_device);
  set_if_absent(env, "GIT_PAGER", constants.pager);
  set_if_absent(env, "PAGER", constants.pager);
  set_if_absent(env, "LESS", "");
  switch (mode) {
    case NetworkMode::kDirect:
      // kDirect returns before the shim step, so this mode never touches the disk.
      return env;
    case NetworkMode::kDeny:
      apply_deny_rules(env, constants);
      break;
    case NetworkMode::kProxy:
      RETURN_IF_ERROR(apply_proxy_rules(env, ports, constants));
      break;
  }
  // Shims are written only after the mode rules succeed. Any disk error fails the whole build,
  // leaving no environment.
  ASSIGN_OR_RETURN(folder, write_deny_shims(launcher, constants));
  prepend_path_dir(env, folder, launcher, constants);
  // Only the Windows constants have PATHEXT, which makes the batch-file shims findable by name
  // alone.
  if (constants.has_pathext) prioritize_pathext(env, launcher);
  return env;
}

std::vector<std::string> environment_entries(const ChildEnvironment& env) {
  // The pairs are copied out of the map and reordered by compare_env_names, which can differ from
  // the map's own order. The stable sort keeps map order among names that compare equal.
  std::vector<std::pair<std::string, std::string>> pairs(env.begin(), env.end());
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return compare_env_names(a.first, b.first);
  });
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (const auto& [name, value] : pairs) out.push_back(name + "=" + value);
  return out;
}

}  // namespace tandel::sandbox::runner
