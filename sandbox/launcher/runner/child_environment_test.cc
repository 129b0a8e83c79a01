/*
 * Tests how build_child_environment treats each network mode. Most tests use the Windows
 * constants, so those rules run on any system, and POSIX-only checks sit behind #ifndef _WIN32.
 * Each test gets its own temporary profile folder, which the fixture creates and removes. A fake
 * LauncherEnvironment looks up names while ignoring case and reports that folder as the profile,
 * so the deny shims land under it and can be inspected on disk. Other tests cover how names are
 * told apart per system, PATH and PATHEXT rewriting, what the shim folder may hold, and the order
 * of the exported entries.
 */
#include "sandbox/launcher/runner/child_environment.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/variable_names.h"

namespace tandel::sandbox::runner {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  return platform::read_file(platform::path_text(path)).value();
}

// Each "builtin export " starts one variable's form, so the count equals the number of variables
// in the restore text. The search resumes one byte past each match.
std::size_t count_forms(const std::string& restore) {
  std::size_t forms = 0;
  for (std::size_t at = restore.find("builtin export "); at != std::string::npos;
       at = restore.find("builtin export ", at + 1)) {
    ++forms;
  }
  return forms;
}

class ChildEnvironmentTest : public ::testing::Test {
 protected:
  ChildEnvironmentTest() {
    // The static counter gives each fixture in this process its own folder, and the process id
    // separates concurrent runs. remove_all first clears anything left over from an earlier crash.
    static int counter = 0;
    profile_ = fs::temp_directory_path() /
               ("tandel-env-" + std::to_string(platform::current_process_id()) + "-" +
                std::to_string(counter++));
    fs::remove_all(profile_);
    fs::create_directories(profile_);
  }
  ~ChildEnvironmentTest() override { fs::remove_all(profile_); }

  // A launcher whose block holds `entries`; by-name lookups ignore letter
  // case, as Windows does.
  LauncherEnvironment launcher(std::vector<std::string> entries) const {
    LauncherEnvironment l;
    l.entries = entries;
    // Like the Windows block, this finds the first entry whose name has the same length and
    // matches while ignoring ASCII case.
    l.lookup = [entries](const std::string& name) -> std::optional<std::string> {
      for (const std::string& e : entries) {
        const std::size_t eq = e.find('=', 1);
        if (eq == name.size() && strcasecmp_ascii(e.substr(0, eq), name)) return e.substr(eq + 1);
      }
      return std::nullopt;
    };
    const std::string profile = profile_.string();
    l.profile_folder = [profile]() -> Result<std::string> { return profile; };
    return l;
  }

  // Returns true when the names are equal, the opposite of the C library's strcasecmp, which
  // returns zero for a match.
  static bool strcasecmp_ascii(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(a[i])) !=
          std::toupper(static_cast<unsigned char>(b[i])))
        return false;
    }
    return true;
  }

  // On failure, the error is recorded as a test failure and an empty map comes back, so the
  // caller's lookups fail visibly.
  ChildEnvironment build(NetworkMode mode, std::vector<std::string> entries,
                         std::optional<ProxyPorts> ports = std::nullopt,
                         const EnvironmentConstants& constants = windows_constants()) {
    auto env = build_child_environment(mode, ports, launcher(std::move(entries)), constants);
    EXPECT_TRUE(env.ok()) << env.error().message();
    return env.ok() ? *env : ChildEnvironment{};
  }

  std::string shim_dir() const { return (profile_ / ".sbx-denybin").string(); }

  fs::path profile_;
};

TEST_F(ChildEnvironmentTest, DirectChangesOnlyNullDevicesAndPagers) {
  // Walkthrough: " /DEV/NULL " trims and lowercases to a match. "/dev/null2", "nul" and the forms
  // with fewer backslashes do not match. The existing PAGER and the empty GIT_PAGER are kept, and
  // LESS is added. "NOEQUALS" is dropped, while "=C:" survives.
  const ChildEnvironment env = build(
      NetworkMode::kDirect,
      {"A= /DEV/NULL ", "B=/dev/null2", "C=nul", "D=\\\\\\\\dev\\\\\\\\null", "E=\\\\dev\\\\null",
       "F=\\dev\\null", "PAGER=less", "GIT_PAGER=", "PATH=C:\\bin", "=C:=C:\\x", "NOEQUALS"});
  const ChildEnvironment want = {
      {"A", "NUL"},        {"B", "/dev/null2"},      {"C", "nul"},
      {"D", "NUL"},        {"E", "\\\\dev\\\\null"}, {"F", "\\dev\\null"},
      {"PAGER", "less"},   {"GIT_PAGER", ""},        {"LESS", ""},
      {"PATH", "C:\\bin"}, {"=C:", "C:\\x"},
  };
  EXPECT_EQ(env, want);
  // kDirect returns before the shim step, so no folder is created.
  EXPECT_FALSE(fs::exists(shim_dir()));
  // POSIX keeps /dev/null: it is the null device there.
  const ChildEnvironment posix =
      build(NetworkMode::kDirect, {"A=/dev/null"}, std::nullopt, posix_constants());
  EXPECT_EQ(posix.at("A"), "/dev/null");
  EXPECT_EQ(posix.at("PAGER"), "more");
}

TEST_F(ChildEnvironmentTest, DenySetsOnlyWhatIsAbsent) {
  const ChildEnvironment env = build(
      NetworkMode::kDeny,
      {"HTTP_PROXY=http://corp:1", "NO_PROXY=corp", "SBX_NONET_ACTIVE=0", "PATH=C:\\Windows"});
  // The inherited HTTP_PROXY and NO_PROXY win over deny mode's values, while SBX_NONET_ACTIVE is
  // forced from "0" to "1".
  EXPECT_EQ(env.at("HTTP_PROXY"), "http://corp:1");
  EXPECT_EQ(env.at("NO_PROXY"), "corp");
  EXPECT_EQ(env.at("SBX_NONET_ACTIVE"), "1");
  for (const char* name : {"HTTPS_PROXY", "ALL_PROXY", "GIT_HTTP_PROXY", "GIT_HTTPS_PROXY"}) {
    EXPECT_EQ(env.at(name), "http://127.0.0.1:9") << name;
  }
  EXPECT_EQ(env.at("PIP_NO_INDEX"), "1");
  EXPECT_EQ(env.at("PIP_DISABLE_PIP_VERSION_CHECK"), "1");
  EXPECT_EQ(env.at("NPM_CONFIG_OFFLINE"), "true");
  EXPECT_EQ(env.at("CARGO_NET_OFFLINE"), "true");
  EXPECT_EQ(env.at("GIT_SSH_COMMAND"), "cmd /c exit 1");
  EXPECT_EQ(env.at("GIT_ALLOW_PROTOCOLS"), "");
  EXPECT_EQ(env.at("PATH"), shim_dir() + ";C:\\Windows");
  // With PATHEXT unset everywhere, the default ".COM;.EXE;.BAT;.CMD" is reordered with the batch
  // types first.
  EXPECT_EQ(env.at("PATHEXT"), ".BAT;.CMD;.COM;.EXE");
  EXPECT_EQ(build(NetworkMode::kDeny, {})["NO_PROXY"], "localhost,127.0.0.1,::1");
}

TEST_F(ChildEnvironmentTest, ProxyPointsEveryVariableAtTheChild) {
  auto missing =
      build_child_environment(NetworkMode::kProxy, std::nullopt, launcher({}), windows_constants());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Proxy ports missing for network policy");
  // The missing-ports error comes before the shim step, so the folder is never created.
  EXPECT_FALSE(fs::exists(shim_dir()));

  const ChildEnvironment env =
      build(NetworkMode::kProxy,
            {"HTTP_PROXY=old", "NO_PROXY= 10.1.2.3 , ,localhost,LOCALHOST,it's", "no_proxy=old",
             "GIT_SSH_COMMAND=mine", "SBX_NONET_ACTIVE=x"},
            ProxyPorts{53211, 53212});
  const std::string h = "http://127.0.0.1:53211", s = "socks5://127.0.0.1:53212";
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy",
                           "GIT_HTTP_PROXY", "GIT_HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    EXPECT_EQ(env.at(name), h) << name;
  }
  for (const char* name : {"SOCKS_PROXY", "SOCKS5_PROXY", "socks_proxy", "socks5_proxy"}) {
    EXPECT_EQ(env.at(name), s) << name;
  }
  // Byte order puts digits before "::1", and uppercase "LOCALHOST" before lowercase "it's" and
  // "localhost". The whitespace piece is dropped.
  const std::string n = "10.1.2.3,127.0.0.1,::1,LOCALHOST,it's,localhost";
  EXPECT_EQ(env.at("NO_PROXY"), n);
  EXPECT_EQ(env.at("no_proxy"), n);
  EXPECT_EQ(env.at("GIT_SSH_COMMAND"), "mine");
  EXPECT_EQ(env.at("GIT_ALLOW_PROTOCOLS"), "http,https");
  EXPECT_EQ(env.at("SBX_NONET_ACTIVE"), "x");
  EXPECT_EQ(env.count("PIP_NO_INDEX"), 0u);
  const std::string& r = env.at("__TANDEL_SANDBOX_ENV_RESTORE");
  // rfind with position 0 returns 0 only when the text starts with the given prefix, so this
  // checks the first two forms in order.
  EXPECT_EQ(r.rfind("builtin export HTTP_PROXY='" + h + "'; builtin export HTTPS_PROXY=", 0), 0u)
      << r;
  EXPECT_NE(r.find("builtin export no_proxy='10.1.2.3,127.0.0.1,::1,LOCALHOST,it'\\''s,localhost'"),
            std::string::npos)
      << r;
  // 14 forms: six HTTP names, four SOCKS names, two ALL_PROXY spellings and two NO_PROXY
  // spellings. Without a SOCKS port there are 10.
  EXPECT_EQ(count_forms(r), 14u);

  const ChildEnvironment no_socks = build(NetworkMode::kProxy, {}, ProxyPorts{53211, 0});
  EXPECT_EQ(no_socks.count("SOCKS_PROXY") + no_socks.count("socks5_proxy"), 0u);
  EXPECT_EQ(no_socks.at("NO_PROXY"), "127.0.0.1,::1,localhost");
  EXPECT_EQ(count_forms(no_socks.at("__TANDEL_SANDBOX_ENV_RESTORE")), 10u);
}

// Names are told apart as the system tells them apart. Windows takes
// "Path", "PATH" and "path" for one variable: the command gets one entry per
// name, under the spelling it inherited, with the value the mode's rules give
// that name. Pairs that Windows keeps apart stay two variables, and a name
// that only Unicode's case table would take for one of the mode's variables
// does not stand in for it. POSIX names are exact.
TEST_F(ChildEnvironmentTest, NamesAreToldApartAsTheSystemDoes) {
#ifdef _WIN32
  // "Path" comes before "PATH", so seeding keeps "C:\first" under the spelling "Path". The four
  // entries with non-ASCII bytes in their names must not merge with any variable the modes write.
  const std::vector<std::string> inherited = {"Path=C:\\first",
                                              "PATH=C:\\second",
                                              "Http_Proxy=http://corp:1",
                                              "Pip_No_Index=0",
                                              "No_Proxy=corp",
                                              "pathext=.EXE;.Bat",
                                              "git_pager=less",
                                              "HTTP\xC5\xBF_PROXY=http://evil:1",
                                              "G\xC4\xB1T_SSH_COMMAND=ssh",
                                              "\xCE\xA3X=upper",
                                              "\xCF\x82X=final"};
  const std::string h = "http://127.0.0.1:53211";
  struct Case {
    NetworkMode mode;
    std::map<std::string, std::string> want;  // each name spelled as the command gets it
  };
  // Deny mode keeps the inherited proxy values and adds what is missing. Proxy mode overwrites
  // under the inherited spelling ("Http_Proxy") and merges "corp" into NO_PROXY. The PATHEXT
  // ".EXE;.Bat" becomes ".Bat;.CMD;.EXE", keeping the inherited ".Bat" spelling.
  const Case cases[] = {
      {NetworkMode::kDirect,
       {{"Path", "C:\\first"},
        {"Http_Proxy", "http://corp:1"},
        {"Pip_No_Index", "0"},
        {"No_Proxy", "corp"},
        {"pathext", ".EXE;.Bat"},
        {"git_pager", "less"}}},
      {NetworkMode::kDeny,
       {{"Path", shim_dir() + ";C:\\first"},
        {"Http_Proxy", "http://corp:1"},
        {"HTTPS_PROXY", "http://127.0.0.1:9"},
        {"GIT_SSH_COMMAND", "cmd /c exit 1"},
        {"Pip_No_Index", "0"},
        {"No_Proxy", "corp"},
        {"pathext", ".Bat;.CMD;.EXE"},
        {"git_pager", "less"}}},
      {NetworkMode::kProxy,
       {{"Path", shim_dir() + ";C:\\first"},
        {"Http_Proxy", h},
        {"HTTPS_PROXY", h},
        {"GIT_SSH_COMMAND", "cmd /c exit 1"},
        {"Pip_No_Index", "0"},
        {"No_Proxy", "127.0.0.1,::1,corp,localhost"},
        {"pathext", ".Bat;.CMD;.EXE"},
        {"git_pager", "less"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // socks_port 0 keeps the SOCKS variables out, so only the HTTP URL is expected.
    const ChildEnvironment env = build(c.mode, inherited, ProxyPorts{53211, 0});
    const std::vector<std::string> entries = environment_entries(env);
    // Checks that no two neighbouring sorted entries name one variable, so the command never
    // inherits a name twice.
    for (std::size_t i = 1; i < entries.size(); ++i) {
      EXPECT_NE(
          platform::compare_variable_names(entries[i - 1].substr(0, entries[i - 1].find('=', 1)),
                                           entries[i].substr(0, entries[i].find('=', 1))),
          0)
          << "twice: " << entries[i];
    }
    for (const auto& [name, value] : c.want) {
      const auto it = env.find(name);
      ASSERT_NE(it, env.end()) << name;
      // Compares the stored key itself, not only the lookup, to prove that the inherited spelling
      // survives.
      EXPECT_EQ(it->first, name);
      EXPECT_EQ(it->second, value) << name;
    }
    for (const char* kept : {"HTTP\xC5\xBF_PROXY=http://evil:1", "G\xC4\xB1T_SSH_COMMAND=ssh",
                             "\xCE\xA3X=upper", "\xCF\x82X=final"}) {
      EXPECT_NE(std::find(entries.begin(), entries.end(), kept), entries.end()) << kept;
    }
  }
#else
  // Two spellings are two variables. (A Windows profile path holds ":",
  // the POSIX list separator.)
  const ChildEnvironment posix =
      build(NetworkMode::kDeny, {"Path=/first", "PATH=/bin", "http_proxy=x"}, std::nullopt,
            posix_constants());
  EXPECT_EQ(posix.at("Path"), "/first");
  EXPECT_EQ(posix.at("PATH"), shim_dir() + ":/bin");
  EXPECT_EQ(posix.at("http_proxy"), "x");
  EXPECT_EQ(posix.at("HTTP_PROXY"), "http://127.0.0.1:9");
#endif
}

TEST_F(ChildEnvironmentTest, PathAndPathextRewriting) {
  // An unset PATH and an empty one both end up as the shim folder alone.
  EXPECT_EQ(build(NetworkMode::kDeny, {})["PATH"], shim_dir());
  EXPECT_EQ(build(NetworkMode::kDeny, {"PATH="})["PATH"], shim_dir());
  std::string upper = shim_dir();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // With the Windows constants, an uppercase copy of the shim folder in first place already counts
  // as first.
  EXPECT_EQ(build(NetworkMode::kDeny, {"PATH=" + upper + ";C:\\x"})["PATH"], upper + ";C:\\x");
  // A copy further down the list does not count: the folder is put in front again.
  EXPECT_EQ(build(NetworkMode::kDeny, {"PATH=C:\\x;" + shim_dir()})["PATH"],
            shim_dir() + ";C:\\x;" + shim_dir());
  // Each pair is an input PATHEXT and the expected result. A later duplicate .BAT is dropped, an
  // empty piece is dropped, missing batch types are added, and the first spelling of each is kept.
  const std::pair<std::string, std::string> pathext[] = {
      {".com;.exe;.bat;.cmd;.BAT", ".bat;.cmd;.com;.exe"},
      // The shims are batch files: without .BAT and .CMD no search finds them.
      {".EXE;;.COM", ".BAT;.CMD;.EXE;.COM"},
      {".COM;.EXE;.PY", ".BAT;.CMD;.COM;.EXE;.PY"},
      {".exe;.cmd", ".BAT;.cmd;.exe"},
      {"", ".BAT;.CMD"},
  };
  for (const auto& [in, want] : pathext) {
    EXPECT_EQ(build(NetworkMode::kDeny, {"PATHEXT=" + in})["PATHEXT"], want) << in;
  }
#ifndef _WIN32
  // POSIX: ":" lists, exact comparison, no PATHEXT. (A Windows profile path
  // holds ":", the POSIX list separator, after its drive letter.)
  const ChildEnvironment posix =
      build(NetworkMode::kDeny, {"PATH=/usr/bin:/bin"}, std::nullopt, posix_constants());
  EXPECT_EQ(posix.at("PATH"), shim_dir() + ":/usr/bin:/bin");
  EXPECT_EQ(posix.count("PATHEXT"), 0u);
  EXPECT_EQ(posix.at("GIT_SSH_COMMAND"), "false");
#endif
  // A profile folder that is not absolute, or holds the list separator,
  // counts as none: its shim folder would not be one absolute PATH entry.
  for (const std::string& profile : {std::string("rel"), profile_.string() + ";x"}) {
    LauncherEnvironment odd = launcher({});
    odd.profile_folder = [profile]() -> Result<std::string> { return profile; };
    auto env = build_child_environment(NetworkMode::kDeny, std::nullopt, odd, windows_constants());
    ASSERT_FALSE(env.ok()) << profile;
    EXPECT_EQ(env.error().message(), "no home dir");
  }
}

TEST_F(ChildEnvironmentTest, TheShimFolderHoldsTheShimsAndNothingElse) {
  // The folder is pre-filled with a wrong ssh.bat, a non-empty directory named like a shim,
  // foreign files, a directory and another run's temporary file.
  const fs::path shims = shim_dir();
  fs::create_directories(shims);
  fs::permissions(shims, fs::perms::owner_all);
  // Whatever is in the folder would run ahead of every command.
  { std::ofstream(shims / "ssh.bat") << "mine"; }
  fs::create_directories(shims / "scp.cmd" / "inner");
  for (const char* dropped : {"curl.cmd", "git.bat", "git.exe", ".hidden"}) {
    std::ofstream(shims / dropped) << "x";
  }
  fs::create_directories(shims / "dir");
  // Another run's shim on its way in stays.
  { std::ofstream(shims / ".ssh.cmd.4242.tmp") << "partial"; }
  build(NetworkMode::kDeny, {});
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(shims))
    names.insert(entry.path().filename().string());
  // After one build, only the four shims and the temporary file remain. The wrong ssh.bat and the
  // scp.cmd directory have been replaced by real shims.
  EXPECT_EQ(names, (std::set<std::string>{".ssh.cmd.4242.tmp", "scp.bat", "scp.cmd", "ssh.bat",
                                          "ssh.cmd"}));
  for (const char* shim : {"ssh.bat", "ssh.cmd", "scp.bat", "scp.cmd"}) {
    EXPECT_EQ(read(shims / shim), "@echo off\r\nexit /b 1\r\n") << shim;
  }
#ifndef _WIN32
  // A link to the right bytes is written again as a file of its own.
  fs::remove(shims / "ssh.cmd");
  { std::ofstream(profile_ / "elsewhere") << "@echo off\r\nexit /b 1\r\n"; }
  fs::create_symlink(profile_ / "elsewhere", shims / "ssh.cmd");
  build(NetworkMode::kDeny, {});
  EXPECT_FALSE(fs::is_symlink(shims / "ssh.cmd"));
  EXPECT_EQ(read(shims / "ssh.cmd"), "@echo off\r\nexit /b 1\r\n");
  // A shim that cannot be run is written again.
  build(NetworkMode::kDeny, {}, std::nullopt, posix_constants());
  fs::permissions(shims / "scp", fs::perms::owner_read | fs::perms::owner_write);
  build(NetworkMode::kDeny, {}, std::nullopt, posix_constants());
  EXPECT_EQ(fs::status(shims / "scp").permissions() & fs::perms::all, fs::perms(0755));
  // A folder writable by others fails ensure_private_folder, with an error that names the folder.
  // Its mode is restored afterwards so later builds can succeed.
  fs::permissions(shims, fs::perms::owner_all | fs::perms::others_write);
  auto open =
      build_child_environment(NetworkMode::kDeny, std::nullopt, launcher({}), windows_constants());
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().message(), shims.string() + " can be written by other users");
  fs::permissions(shims, fs::perms::owner_all);

  // Proxy mode writes the shims too.
  build(NetworkMode::kProxy, {}, ProxyPorts{1, 2}, posix_constants());
  EXPECT_EQ(read(shims / "ssh"), "#!/bin/sh\nexit 1\n");
#endif

  LauncherEnvironment homeless = launcher({});
  // A profile lookup that fails outright gives the same "no home dir" message as an unusable
  // folder.
  homeless.profile_folder = []() -> Result<std::string> { return Error("none"); };
  auto env =
      build_child_environment(NetworkMode::kDeny, std::nullopt, homeless, windows_constants());
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().message(), "no home dir");
}

TEST_F(ChildEnvironmentTest, EntriesSortLikeABlock) {
  // The two expected lists differ only in where "_x" falls relative to "z". POSIX byte order puts
  // '_' before 'z', while the Windows order puts it after. "=C:" comes first on both.
  const std::vector<std::string> entries =
      environment_entries({{"_x", "3"}, {"PATH", "a"}, {"z", "1"}, {"A", "2"}, {"=C:", "C:\\"}});
#ifdef _WIN32
  EXPECT_EQ(entries, (std::vector<std::string>{"=C:=C:\\", "A=2", "PATH=a", "z=1", "_x=3"}));
#else
  EXPECT_EQ(entries, (std::vector<std::string>{"=C:=C:\\", "A=2", "PATH=a", "_x=3", "z=1"}));
#endif
}

}  // namespace
}  // namespace tandel::sandbox::runner
