// A small libgit2 wrapper: library set-up, RAII handles, object ids and the
// repository opens and HEAD resolution of start-up.
//
// libgit2 objects are not shared across threads: a `Repository` is used by one
// thread at a time, and each thread that reads objects opens its own handle
// (`reopen`). Failures carry libgit2's message, except where the program's
// messages use a different wording; those are mapped here.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <git2.h>

#include "base/error.h"

namespace tandel::velto::git {

// Initialises libgit2 once per process (idempotent, thread-safe). Every
// function of this header calls it; code that calls libgit2 directly before
// opening a Repository calls it first.
void ensure_initialized();

// Keeps the pack windows that libgit2 maps, which count toward the process's
// resident memory, within `bytes` together (never more than 1 GiB, never less
// than a few small windows), and its object cache too (never more than its
// default of 128 MiB). Applies to windows mapped from then on; call it once,
// before the build reads blobs. Commits are not cached at all.
void limit_pack_memory(std::uint64_t bytes);

// libgit2's message for the failure `code` that the calling thread's last
// libgit2 call returned.
tandel::Error last_error(int code);

// Owning handles for libgit2 objects.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Handle = std::unique_ptr<T, Deleter<T, Free>>;

using ObjectPtr = Handle<git_object, git_object_free>;
using CommitPtr = Handle<git_commit, git_commit_free>;
using TreePtr = Handle<git_tree, git_tree_free>;
using TreeEntryPtr = Handle<git_tree_entry, git_tree_entry_free>;
using BlobPtr = Handle<git_blob, git_blob_free>;
using ReferencePtr = Handle<git_reference, git_reference_free>;
using OdbPtr = Handle<git_odb, git_odb_free>;
using OdbObjectPtr = Handle<git_odb_object, git_odb_object_free>;
using RevwalkPtr = Handle<git_revwalk, git_revwalk_free>;
using IndexPtr = Handle<git_index, git_index_free>;
using ConfigPtr = Handle<git_config, git_config_free>;

// Which pack handles a reader of `open_object_stores` gets: the revision
// count's, or those of build worker n (kWorkerHandles + n).
inline constexpr unsigned kRevisionCountHandles = 0;
inline constexpr unsigned kWorkerHandles = 1;

// An object database over `repo`'s object folder and the folders its
// alternates file names (read as git reads them, and only when it is a
// regular file: libgit2 would wait on a FIFO for ever), with pack handles of
// its own. Every Repository reads through such a database, with the pack
// handles of the folder's plain name. libgit2 keeps one handle per pack path,
// with its locks, shared by every reader that names the pack by that path:
// readers given different `handles` name the folder apart ("objects/.",
// "objects/./.", ...) and never wait on each other's locks, at the price of
// windows mapped for each.
tandel::Result<OdbPtr> open_object_stores(git_repository* repo, unsigned handles);

// An object folder of a repository: its own (depth 0) or one that alternates
// name, `depth` alternates files away.
struct ObjectFolder {
  std::string path;
  int depth = 0;
};

// The object folders of a repository as git finds them.
struct ObjectFolders {
  // The repository's own first, each once.
  std::vector<ObjectFolder> usable;
  // Each alternates line that names a folder that does not exist or cannot
  // be read, and each alternates file that cannot be read, as an error that
  // names it: the objects behind it cannot be found.
  std::vector<tandel::Error> unusable;
};

// The object folders that open_object_stores reads, and those it cannot.
ObjectFolders object_folders(git_repository* repo);

// Whether `readers` sets of pack handles (open_object_stores) can all keep
// windows over all of `repo`'s packs within the mapped limit of
// `limit_pack_memory`. Beyond it each set would unmap the others' windows
// over and over, under libgit2's one lock over all windows.
bool packs_fit_mapped_limit(git_repository* repo, std::size_t readers);

// A 20-byte git object id (SHA-1).
struct ObjectId {
  std::array<std::uint8_t, 20> bytes{};

  // Exactly 40 hexadecimal digits, upper or lower case. Errors: "A hash sized
  // N hexadecimal characters is invalid" (N the length in bytes), "Invalid
  // character encountered".
  static tandel::Result<ObjectId> from_hex(std::string_view hex);
  static ObjectId from_git(const git_oid& oid);

  git_oid to_git() const;
  std::string to_hex() const;  // 40 lowercase digits

  auto operator<=>(const ObjectId&) const = default;
};

class Repository {
 public:
  // Opens the repository at exactly `path` with default options, no search
  // upward, reading objects through the folders that object_folders finds:
  // `path`/.git (a directory, or a file naming the git directory), else
  // `path` itself as a git directory. A directory that is no repository gives
  // "\"<path>\" does not appear to be a git repository"; one that git would
  // refuse to work in, check_repository_owner's error.
  static tandel::Result<Repository> open(const std::string& path);

  // Finds the repository that contains `start`: `start` first, then each
  // parent in turn. None gives "Could not find a git repository in '<start>'
  // or in any of its parents"; the repository found is checked as by `open`.
  static tandel::Result<Repository> discover(const std::string& start);

  Repository(Repository&& other) noexcept;
  Repository& operator=(Repository&& other) noexcept;
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;
  ~Repository();

  // A new handle of the same repository (opened the same way), for another thread.
  tandel::Result<Repository> reopen() const;

  // HEAD, following symbolic references, peeled through tags to a commit.
  // Errors: "Branch '<full ref name>' does not have any commits" for an unborn
  // HEAD; "Object named <id> was supposed to be of kind commit, but was kind
  // <kind>." when peeling ends at another kind; for an object that cannot be
  // found, lookup_error's; else libgit2's message.
  tandel::Result<ObjectId> head_commit_id() const;

  // The git directory, as libgit2 reports it (absolute, ending with '/').
  std::string git_dir() const;
  // The common directory (shared by linked worktrees); the git directory when
  // the repository has no separate one.
  std::string common_dir() const;

  git_repository* raw() const { return repo_; }

 private:
  Repository(git_repository* repo, std::string opened_path, unsigned flags)
      : repo_(repo), opened_path_(std::move(opened_path)), flags_(flags) {}
  static tandel::Result<Repository> open_with(const std::string& path, unsigned flags,
                                              bool check_owner);

  git_repository* repo_ = nullptr;
  std::string opened_path_;
  unsigned flags_ = 0;
};

// The name of an object kind as the error messages spell it: "commit",
// "tree", "blob", "tag".
std::string_view object_kind_name(git_object_t kind);

}  // namespace tandel::velto::git
