#include "velto/git/submodules.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <git2.h>

#include "base/paths.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/regular_file.h"
#include "velto/git/config_text.h"
#include "velto/git/index_file.h"
#include "velto/git/missing_object_check.h"

namespace tandel::velto {
namespace {

constexpr char kGitmodules[] = ".gitmodules";

using git::BlobPtr;
using git::ConfigPtr;
using git::TreeEntryPtr;
using git::TreePtr;
using ConfigIteratorPtr = git::Handle<git_config_iterator, git_config_iterator_free>;

tandel::Result<ConfigPtr> parse_config_file(const std::string& path) {
  git_config* cfg = nullptr;
  if (const int rc = git_config_open_ondisk(&cfg, path.c_str()); rc != 0)
    return git::last_error(rc);
  return ConfigPtr(cfg);
}

// The blob `id` of the .gitmodules that `source` (the index, HEAD's tree)
// records; nothing when a partial clone has not fetched it. A blob that
// cannot be read otherwise (a bad id in the index, a pack that cannot be
// used) is named as .gitmodules, with the cause.
tandel::Result<std::optional<BlobPtr>> read_gitmodules_blob(git_repository* repo, const git_oid& id,
                                                            std::string_view source) {
  const auto failed = [&](const tandel::Error& cause) {
    return tandel::Error(cause.code(), "failed to read " + base::quoted_path(kGitmodules) + " of " +
                                           std::string(source) + ": " + cause.message());
  };
  const git::ObjectId object_id = git::ObjectId::from_git(id);
  git_object* raw = nullptr;
  if (const int rc = git_object_lookup(&raw, repo, &id, GIT_OBJECT_ANY); rc != 0) {
    if (auto error = git::lookup_error_unless_absent(rc, object_id, repo)) return failed(*error);
    return std::optional<BlobPtr>();
  }
  git::ObjectPtr object(raw);
  if (git_object_type(raw) != GIT_OBJECT_BLOB) {
    return failed(tandel::Error("Expected object of kind blob but got " +
                                std::string(git::object_kind_name(git_object_type(raw))) + " at " +
                                object_id.to_hex()));
  }
  return std::optional<BlobPtr>(BlobPtr(reinterpret_cast<git_blob*>(object.release())));
}

// A .gitmodules held as a blob is parsed where it is, in memory: its URLs may
// carry credentials, and no copy of it is written anywhere. Parse errors
// name the source as ".gitmodules". Nothing when a partial clone lacks the
// blob: its id goes to `absent`.
tandel::Result<std::optional<ConfigPtr>> parse_config_blob(git_repository* repo, const git_oid& id,
                                                           std::string_view source,
                                                           std::optional<git::ObjectId>& absent) {
  ASSIGN_OR_RETURN(blob, read_gitmodules_blob(repo, id, source));
  if (!blob) {
    absent = git::ObjectId::from_git(id);
    return std::optional<ConfigPtr>();
  }
  const auto size = static_cast<std::size_t>(git_blob_rawsize(blob->get()));
  ASSIGN_OR_RETURN(
      config,
      git::parse_config_text(
          std::string_view(static_cast<const char*>(git_blob_rawcontent(blob->get())), size),
          kGitmodules));
  return std::optional<ConfigPtr>(std::move(config));
}

// HEAD's root tree, or the reason it cannot be had.
tandel::Result<TreePtr> head_tree(const git::Repository& repo) {
  auto head = repo.head_commit_id();
  if (!head.ok()) return std::move(head).error();
  const git_oid id = head->to_git();
  git_commit* raw_commit = nullptr;
  if (const int rc = git_commit_lookup(&raw_commit, repo.raw(), &id); rc != 0) {
    return git::last_error(rc);
  }
  const git::CommitPtr commit(raw_commit);
  git_tree* tree = nullptr;
  if (const int rc = git_commit_tree(&tree, commit.get()); rc != 0) return git::last_error(rc);
  return TreePtr(tree);
}

// Whether `path` is (or links to) a FIFO, a device or a socket: reading one
// could block for ever or never end, so such a .gitmodules counts as absent.
bool is_special_file(const std::string& path) {
  const auto kind = platform::file_kind(path, true);
  return kind.ok() && *kind == platform::FileKind::kOther;
}

// The id of the .gitmodules entry of the worktree's index file (stage 0, else
// 2), read by find_index_file_entry: only the index file is read, as a
// regular file and without waiting, whatever else it holds. A split index's
// shared index lies beside it. Errors name the index file.
tandel::Result<std::optional<git_oid>> index_gitmodules_entry(const git::Repository& repo) {
  if (git_repository_workdir(repo.raw()) == nullptr) return std::optional<git_oid>();
  const std::string dir = git_repository_path(repo.raw());
  const std::string index_path = base::join_path(dir, "index");
  const auto failure = [&](const std::string& path, const tandel::Error& cause) {
    return tandel::Error(cause.code(), "failed to read the git index " + base::quoted_path(path) +
                                           ": " + cause.message());
  };
  auto bytes = platform::read_regular_file(index_path);
  if (!bytes.ok()) return failure(index_path, bytes.error());
  if (!bytes->has_value()) return std::optional<git_oid>();
  // The shared index's own failure names its file.
  std::optional<tandel::Error> shared_failure;
  const git::SharedIndexSource shared_index =
      [&](const std::string& name) -> tandel::Result<std::string> {
    const std::string path = base::join_path(dir, name);
    auto shared = platform::read_regular_file(path);
    if (shared.ok() && shared->has_value()) return std::move(**shared);
    shared_failure = failure(path, shared.ok() ? tandel::Error("no such file") : shared.error());
    return *shared_failure;
  };
  auto match = git::find_index_file_entry(**bytes, kGitmodules, shared_index);
  if (shared_failure) return std::move(*shared_failure);
  if (!match.ok()) return failure(index_path, match.error());
  return std::optional<git_oid>(match->merged ? match->merged : match->ours);
}

// The submodule definitions from the first source that exists, or nothing
// when no source has a .gitmodules or a partial clone lacks the blob of the
// one that has (its id goes to `absent`).
tandel::Result<std::optional<ConfigPtr>> read_definitions(const git::Repository& repo,
                                                          std::optional<git::ObjectId>& absent) {
  if (const char* workdir = git_repository_workdir(repo.raw())) {
    const std::string path = std::string(workdir) + kGitmodules;
    const auto kind = platform::file_kind(path, false);
    if (kind.ok() && *kind != platform::FileKind::kNotFound && !is_special_file(path)) {
      auto cfg = parse_config_file(path);
      if (!cfg.ok()) return std::move(cfg).error();
      return std::optional<ConfigPtr>(std::move(cfg).value());
    }
  }

  // The index's entry, at stage 0 or else 2; a worktree without an index
  // file has an empty one.
  ASSIGN_OR_RETURN(in_index, index_gitmodules_entry(repo));
  if (in_index) return parse_config_blob(repo.raw(), *in_index, "the index", absent);

  auto tree = head_tree(repo);
  if (!tree.ok()) return std::move(tree).error();
  const git_tree_entry* head_entry = git_tree_entry_byname(tree->get(), kGitmodules);
  if (head_entry == nullptr) return std::optional<ConfigPtr>();
  return parse_config_blob(repo.raw(), *git_tree_entry_id(head_entry), "HEAD's tree", absent);
}

// The subsection names of the "submodule" sections, in order of first
// appearance, each once.
tandel::Result<std::vector<std::string>> submodule_names(git_config* cfg) {
  git_config_iterator* raw_it = nullptr;
  if (const int rc = git_config_iterator_glob_new(&raw_it, cfg, "^submodule\\..*\\."); rc != 0) {
    return git::last_error(rc);
  }
  ConfigIteratorPtr it(raw_it);
  std::vector<std::string> names;
  git_config_entry* entry = nullptr;
  int rc;
  while ((rc = git_config_next(&entry, it.get())) == 0) {
    const std::string_view key = entry->name;
    const auto first = key.find('.');
    const auto last = key.rfind('.');
    if (first == last) continue;
    std::string name(key.substr(first + 1, last - first - 1));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  if (rc != GIT_ITEROVER) return git::last_error(rc);
  return names;
}

// A path that stays inside the worktree: relative, not empty, no ".." part.
bool is_acceptable_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.size() >= 2 && path[1] == ':') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::string> submodule_path(git_config* cfg, const std::string& name) {
  git_buf buf = GIT_BUF_INIT;
  const std::string key = "submodule." + name + ".path";
  if (git_config_get_string_buf(&buf, cfg, key.c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  std::string path(buf.ptr, buf.size);
  git_buf_dispose(&buf);
  if (!is_acceptable_path(path)) return std::nullopt;
  return path;
}

std::string_view without_trailing_separators(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  return path;
}

}  // namespace

tandel::Result<SubmoduleSelection> select_submodule_targets(const git::Repository& repo) {
  SubmoduleSelection selection;
  auto definitions = read_definitions(repo, selection.absent_definitions);
  if (!definitions.ok()) return std::move(definitions).error();
  if (!definitions->has_value()) return selection;
  std::vector<SubmoduleTarget>& targets = selection.targets;
  git_config* cfg = definitions->value().get();

  auto names = submodule_names(cfg);
  if (!names.ok()) return std::move(names).error();

  // The gitlinks of HEAD decide, whatever commit is being indexed. A HEAD
  // that cannot be read selects nothing.
  auto tree = head_tree(repo);
  if (!tree.ok()) {
    git_error_clear();
    return selection;
  }

  for (const std::string& name : *names) {
    std::optional<std::string> path = submodule_path(cfg, name);
    if (!path || !tandel::base::is_valid_utf8(*path)) continue;
    git_tree_entry* raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, tree->get(), path->c_str()) != 0) {
      git_error_clear();
      continue;
    }
    TreeEntryPtr entry(raw_entry);
    if (git_tree_entry_filemode(entry.get()) != GIT_FILEMODE_COMMIT) continue;
    // Two names for one path would put its files into the path list twice,
    // while the index keeps each path once: build every path only once.
    const std::string_view key = without_trailing_separators(*path);
    const bool repeated = std::any_of(targets.begin(), targets.end(), [&](const auto& t) {
      return without_trailing_separators(t.path) == key;
    });
    if (repeated) continue;
    targets.push_back({std::move(*path), git::ObjectId::from_git(*git_tree_entry_id(entry.get()))});
  }
  return selection;
}

}  // namespace tandel::velto
