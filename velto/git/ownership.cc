#include "velto/git/ownership.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/ownership.h"
#include "platform/platform.h"

namespace tandel::velto::git {
namespace {

std::string without_trailing_separators(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

// `path` as the file system names it (links resolved); as given when that
// cannot be had.
std::string canonical_or_given(const std::string& path) {
  auto canonical = platform::canonical_path(path);
  return without_trailing_separators(canonical.ok() ? *canonical : path);
}

// Whether two canonical paths name one folder: on Windows letter case and
// the kind of separator do not count, as for git there.
bool same_folder(std::string_view a, std::string_view b) {
  if (platform::preferred_separator() == '/') return a == b;
  const auto fold = [](char c) {
    return c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return fold(x) == fold(y); });
}

bool environment_flag(const char* name) {
  const std::optional<std::string> value = platform::environment_variable(name);
  if (!value) return false;
  std::string lower = *value;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(lower.empty() || lower == "0" || lower == "false" || lower == "no" || lower == "off");
}

// The path of a configuration file from libgit2's search, or nothing.
std::optional<std::string> found(int (*find)(git_buf*)) {
  git_buf buf = GIT_BUF_INIT;
  std::optional<std::string> path;
  if (find(&buf) == 0) path.emplace(buf.ptr, buf.size);
  git_buf_dispose(&buf);
  git_error_clear();
  return path;
}

// The files of the user's git configuration, in the order git reads them:
// the system's, then the user's global one.
std::vector<std::string> user_configuration_files() {
  std::vector<std::string> files;
  const auto add = [&](std::optional<std::string> path) {
    if (path) files.push_back(std::move(*path));
  };
  if (!environment_flag("GIT_CONFIG_NOSYSTEM")) {
    if (auto system = platform::environment_variable("GIT_CONFIG_SYSTEM")) {
      add(std::move(system));
    } else {
      add(found(git_config_find_programdata));
      add(found(git_config_find_system));
    }
  }
  if (auto global = platform::environment_variable("GIT_CONFIG_GLOBAL")) {
    add(std::move(global));
  } else {
    add(found(git_config_find_xdg));
    add(found(git_config_find_global));
  }
  return files;
}

int collect_value(const git_config_entry* entry, void* payload) {
  static_cast<std::vector<std::string>*>(payload)->emplace_back(entry->value ? entry->value : "");
  return 0;
}

// Every safe.directory value of the user's configuration, in reading order;
// a "~/" in front stands for the home folder.
std::vector<std::string> safe_directory_values() {
  std::vector<std::string> values;
  for (const std::string& file : user_configuration_files()) {
    // Only a regular file: reading a FIFO would wait for ever.
    const auto kind = platform::file_kind(file, true);
    if (!kind.ok() || *kind != platform::FileKind::kRegular) continue;
    git_config* raw = nullptr;
    if (git_config_open_ondisk(&raw, file.c_str()) != 0) {
      git_error_clear();
      continue;
    }
    std::vector<std::string> in_file;
    git_config_get_multivar_foreach(raw, "safe.directory", nullptr, collect_value, &in_file);
    git_error_clear();
    git_config_free(raw);
    for (std::string& value : in_file) {
      git_buf expanded = GIT_BUF_INIT;
      if (value.starts_with("~/") && git_config_parse_path(&expanded, value.c_str()) == 0) {
        value.assign(expanded.ptr, expanded.size);
      }
      git_buf_dispose(&expanded);
      git_error_clear();
      values.push_back(std::move(value));
    }
  }
  return values;
}

}  // namespace

bool safe_directory_allows(const std::vector<std::string>& values, const std::string& repository,
                           std::string (*canonical)(const std::string&)) {
  bool safe = false;
  for (const std::string& value : values) {
    if (value.empty()) {
      safe = false;
    } else if (value == "*" || same_folder(canonical(value), repository)) {
      safe = true;
    }
  }
  return safe;
}

tandel::Status check_repository_owner(git_repository* repo) {
  const char* workdir = git_repository_workdir(repo);
  const std::string git_dir = git_repository_path(repo);
  std::vector<std::string> checked;
  if (workdir != nullptr) {
    checked.push_back(without_trailing_separators(workdir));
    const std::string dot_git = base::join_path(checked.front(), ".git");
    const auto kind = platform::file_kind(dot_git, false);
    if (kind.ok() && *kind == platform::FileKind::kRegular) checked.push_back(dot_git);
  }
  checked.push_back(without_trailing_separators(git_dir));
  const auto foreign = std::find_if(checked.begin(), checked.end(), [](const std::string& path) {
    const auto owned = platform::owned_by_current_user(path);
    return !owned.ok() || !*owned;
  });
  if (foreign == checked.end()) return {};

  const std::string& key = checked.front();
  if (safe_directory_allows(safe_directory_values(), canonical_or_given(key), canonical_or_given)) {
    return {};
  }
  return tandel::Error("detected dubious ownership in repository at '" + key + "': '" + *foreign +
                       "' is owned by another user; to add an exception for this directory, "
                       "call: git config --global --add safe.directory " +
                       key);
}

}  // namespace tandel::velto::git
