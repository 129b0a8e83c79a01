/*
 * Reads a worktree's config.worktree into WorktreeSettings, but only once the repository's local
 * configuration turns on extensions.worktreeconfig. read_worktree_settings checks that flag in the
 * local level of a configuration snapshot. It then reads the file from the git directory and hands
 * the text to parse_worktree_settings. That function parses the text with parse_config_text and
 * takes core.bare and core.worktree. It then walks every entry, refusing include directives and
 * noting any promisor remote. libgit2's error state is cleared after each lookup that is allowed
 * to fail, so an expected miss leaves no error behind.
 */
#include "velto/git/worktree_config.h"

#include <string_view>
#include <utility>

#include "base/paths.h"
#include "platform/regular_file.h"
#include "velto/git/config_text.h"
#include "velto/git/repository.h"

namespace tandel::velto::git {
namespace {

constexpr char kWorktreeConfigFile[] = "config.worktree";
// Names as libgit2 gives them: section and key lower case.
constexpr char kWorktreeConfigKey[] = "extensions.worktreeconfig";
constexpr char kBareKey[] = "core.bare";
constexpr char kWorktreeKey[] = "core.worktree";
constexpr std::string_view kRemoteSection = "remote.";
constexpr std::string_view kPromisorKey = ".promisor";
constexpr std::string_view kIncludeKey = "include.path";
constexpr std::string_view kConditionalIncludeSection = "includeif.";
constexpr std::string_view kPathKey = ".path";

using ConfigIteratorPtr = Handle<git_config_iterator, git_config_iterator_free>;

// The boolean `key` of `config`: nothing when it is not set. Error: a value
// that is no boolean, named with its key and where it was read.
tandel::Result<std::optional<bool>> boolean_setting(git_config* config, const char* key,
                                                    const std::string& where) {
  int value = 0;
  const int rc = git_config_get_bool(&value, config, key);
  if (rc == GIT_ENOTFOUND) {
    // An absent key is not an error here, so libgit2's pending error is cleared before returning
    // an empty optional.
    git_error_clear();
    return std::optional<bool>();
  }
  if (rc != 0) {
    return tandel::Error(std::string(key) + " in " + base::quoted_path(where) + ": " +
                         last_error(rc).message());
  }
  return std::optional<bool>(value != 0);
}

// Matches the plain include.path and every includeif.<condition>.path; for example
// "includeif.gitdir:/x/.path" matches, while "includeif.path" does not.
bool is_include(std::string_view name) {
  return name == kIncludeKey ||
         (name.starts_with(kConditionalIncludeSection) && name.ends_with(kPathKey));
}

}  // namespace

// The size check requires a non-empty remote name between the two parts. "remote.promisor" (15
// characters) passes both affix tests by sharing its dot, but 15 is not greater than 16.
// "remote.x.promisor" (17) passes. A value that does not parse as a boolean counts as not promisor
// rather than as an error.
bool is_promisor_entry(const git_config_entry& entry) {
  const std::string_view name(entry.name);
  int value = 0;
  return name.starts_with(kRemoteSection) && name.ends_with(kPromisorKey) &&
         name.size() > kRemoteSection.size() + kPromisorKey.size() &&
         git_config_parse_bool(&value, entry.value) == 0 && value != 0;
}

tandel::Result<std::optional<WorktreeSettings>> read_worktree_settings(git_repository* repo) {
  constexpr std::optional<WorktreeSettings> kNone;
  git_config* raw = nullptr;
  if (const int rc = git_repository_config_snapshot(&raw, repo); rc != 0) return last_error(rc);
  const ConfigPtr config(raw);
  // git takes the extension from the repository's own file only.
  git_config* raw_local = nullptr;
  // Any failure to open the local level is taken as the extension being off, not as an error.
  if (git_config_open_level(&raw_local, config.get(), GIT_CONFIG_LEVEL_LOCAL) != 0) {
    git_error_clear();
    return kNone;
  }
  const ConfigPtr local(raw_local);
  // Names the repository's own config file, used only in the error for a non-boolean
  // extensions.worktreeconfig.
  const std::string common_file = base::join_path(git_repository_commondir(repo), "config");
  ASSIGN_OR_RETURN(enabled, boolean_setting(local.get(), kWorktreeConfigKey, common_file));
  // Both an unset extension and one set to false mean the file is not read.
  if (!enabled.value_or(false)) return kNone;

  // The file sits in this repository's git directory, not in the common directory used for the
  // flag above.
  const std::string path = base::join_path(git_repository_path(repo), kWorktreeConfigFile);
  auto text = platform::read_regular_file(path);
  if (!text.ok()) {
    // Keeps the read error's code while adding the file's quoted path to its message.
    return tandel::Error(text.error().code(),
                         "cannot read " + base::quoted_path(path) + ": " + text.error().message());
  }
  // A successful read with no value means there is no such file, which is not an error.
  if (!text->has_value()) return kNone;
  ASSIGN_OR_RETURN(settings, parse_worktree_settings(**text, path));
  return std::optional<WorktreeSettings>(std::move(settings));
}

tandel::Result<WorktreeSettings> parse_worktree_settings(std::string_view text,
                                                         const std::string& path) {
  WorktreeSettings settings;
  // The path is set first so that it appears in every error from parsing.
  settings.path = path;
  ASSIGN_OR_RETURN(file, parse_config_text(text, path));
  ASSIGN_OR_RETURN(bare, boolean_setting(file.get(), kBareKey, path));
  settings.bare = bare;
  git_config_entry* raw_entry = nullptr;
  if (git_config_get_entry(&raw_entry, file.get(), kWorktreeKey) == 0) {
    settings.worktree = raw_entry->value;
    git_config_entry_free(raw_entry);
  }
  git_error_clear();

  git_config_iterator* raw_iterator = nullptr;
  if (const int rc = git_config_iterator_new(&raw_iterator, file.get()); rc != 0) {
    return last_error(rc);
  }
  const ConfigIteratorPtr iterator(raw_iterator);
  git_config_entry* entry = nullptr;
  // The loop ends on the iterator's end and equally on any iteration error. Neither is reported;
  // both are cleared after the loop.
  while (git_config_next(&entry, iterator.get()) == 0) {
    // The first include found fails the whole file, even after settings already taken, so the file
    // is never used in part.
    if (is_include(entry->name)) {
      return tandel::Error(base::quoted_path(path) + " includes other files (" + entry->name +
                           "), which are not read here");
    }
    // Once a promisor remote is seen the flag stays true, and the short circuit skips later
    // checks.
    settings.promisor_remote = settings.promisor_remote || is_promisor_entry(*entry);
  }
  git_error_clear();
  return settings;
}

}  // namespace tandel::velto::git
