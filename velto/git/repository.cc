#include "velto/git/repository.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/limits.h"
#include "platform/platform.h"
#include "platform/regular_file.h"
#include "velto/git/alternates.h"
#include "velto/git/missing_object_check.h"
#include "velto/git/ownership.h"
#include "velto/git/worktree_config.h"

namespace tandel::velto::git {
namespace {

constexpr std::size_t kPackWindowBytes = std::size_t{16} << 20;
// Room for the windows of several readers over the packs: each build worker
// can read through pack handles of its own (open_object_stores).
constexpr std::size_t kPackMappedLimitBytes = std::size_t{1} << 30;
// libgit2's default for its object cache.
constexpr std::size_t kObjectCacheBytes = std::size_t{128} << 20;
// Under a small limit: windows no larger than a quarter of the mapped total,
// and no fewer bytes mapped than a few windows of this size.
constexpr std::size_t kSmallPackWindowBytes = std::size_t{1} << 20;
constexpr std::size_t kWindowsPerMappedLimit = 4;

// The value of each hexadecimal digit, upper or lower case; kNotHexDigit
// (all bits of a nibble and more) for every other byte.
constexpr std::uint8_t kNotHexDigit = 0xFF;
constexpr std::array<std::uint8_t, 256> kHexDigitValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotHexDigit);
  for (int digit = 0; digit < 10; ++digit) values['0' + digit] = static_cast<std::uint8_t>(digit);
  for (int letter = 0; letter < 6; ++letter) {
    values['a' + letter] = static_cast<std::uint8_t>(10 + letter);
    values['A' + letter] = static_cast<std::uint8_t>(10 + letter);
  }
  return values;
}();

// Pack files kept open: a share of the descriptor limit, at least a few;
// from kMaxPackFileLimit on, as many as there are.
constexpr std::uint64_t kPackFileShareOfDescriptors = 8;
constexpr std::uint64_t kMinPackFileLimit = 4;
constexpr std::uint64_t kMaxPackFileLimit = 4096;

// How a bare repository is opened again at its git directory.
constexpr unsigned kBareFlags = GIT_REPOSITORY_OPEN_BARE | GIT_REPOSITORY_OPEN_NO_SEARCH;

// As libgit2 compares them: lower case.
constexpr std::array<const char*, 4> kReadableExtensions = {"noop", "worktreeconfig",
                                                            "partialclone", "preciousobjects"};

// Git's depth limit for alternates that name alternates of their own.
constexpr int kMaxAlternateDepth = 5;
// libgit2's default priorities: packs are asked before loose objects.
constexpr int kLoosePriority = 1;
constexpr int kPackedPriority = 2;

// Why the folder `path`, named by an alternates file, cannot be used;
// nothing when it can.
std::optional<std::string> unusable_folder(const std::string& path) {
  const auto kind = platform::file_kind(path, true);
  if (!kind.ok()) return "cannot be read: " + kind.error().message();
  if (*kind == platform::FileKind::kNotFound) return std::string("does not exist");
  if (*kind != platform::FileKind::kDirectory) return std::string("is not a folder");
  if (auto listed = platform::list_directory(path); !listed.ok()) {
    return "cannot be read: " + listed.error().message();
  }
  return std::nullopt;
}

// Appends the object folder `dir`, at `depth` alternates from the
// repository's own, and then the folders its alternates file names (relative
// ones from `dir`), as git reads them: each folder once (`seen` holds the
// canonical paths of those met), and the file of a folder more than
// kMaxAlternateDepth alternates away is not read. What cannot be used goes
// to `folders.unusable`.
void collect_object_folders(const std::string& dir, int depth, ObjectFolders& folders,
                            std::vector<std::string>& seen) {
  auto canonical = platform::canonical_path(dir);
  const std::string& identity = canonical.ok() ? *canonical : dir;
  if (std::find(seen.begin(), seen.end(), identity) != seen.end()) return;
  seen.push_back(identity);
  folders.usable.push_back({dir, depth});
  if (depth > kMaxAlternateDepth) return;
  const std::string file = base::join_path(base::join_path(dir, "info"), "alternates");
  auto alternates = platform::read_regular_file(file);
  if (!alternates.ok()) {
    folders.unusable.push_back(tandel::Error(
        alternates.error().code(),
        "cannot read " + base::quoted_path(file) + ": " + alternates.error().message()));
    return;
  }
  if (!alternates->has_value()) return;
  for (const AlternatesEntry& entry : parse_alternates(**alternates)) {
    // A rooted path ("/x", on Windows "\\x" too) is taken as given, as git does.
    const std::string& line = entry.path;
    const bool rooted = base::is_absolute_path(line) || line.front() == '/' ||
                        line.front() == platform::preferred_separator();
    const std::string path = rooted ? line : base::join_path(dir, line);
    if (auto why = unusable_folder(path)) {
      folders.unusable.push_back(tandel::Error("line " + std::to_string(entry.line) + " of " +
                                               base::quoted_path(file) + " names the folder " +
                                               base::quoted_path(path) + ", which " + *why));
      continue;
    }
    collect_object_folders(path, depth + 1, folders, seen);
  }
}

// Adds the stores of the object folder `folder` to `odb`, named with `dots`
// "." folders behind (see open_object_stores): as its own stores for the
// repository's folder, as alternates for the others.
void add_object_stores(git_odb* odb, const ObjectFolder& folder, unsigned dots) {
  std::string own_name = folder.path;
  for (unsigned i = 0; i < dots; ++i) own_name = base::join_path(own_name, ".");
  const auto add = [&](git_odb_backend* backend, int priority) {
    const int rc = folder.depth == 0 ? git_odb_add_backend(odb, backend, priority)
                                     : git_odb_add_alternate(odb, backend, priority);
    if (rc != 0) backend->free(backend);
  };
  git_odb_backend* backend = nullptr;
  if (git_odb_backend_loose(&backend, own_name.c_str(), -1, 0, 0, 0) == 0) {
    add(backend, kLoosePriority);
  }
  if (git_odb_backend_pack(&backend, own_name.c_str()) == 0) add(backend, kPackedPriority);
  git_error_clear();
}

// How many pack files libgit2 keeps open at once under a limit of
// `open_files` descriptors (0: none known): an eighth of them, so that the
// packs of many readers never take the descriptors the rest of the build
// needs. Beyond it libgit2 closes the pack used longest ago.
std::size_t pack_file_limit(std::uint64_t open_files) {
  if (open_files == 0 || open_files / kPackFileShareOfDescriptors >= kMaxPackFileLimit) return 0;
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(open_files / kPackFileShareOfDescriptors, kMinPackFileLimit));
}

}  // namespace

void ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    // Rehashing every object read costs more than a third of the blob reads;
    // git itself checks object hashes only when asked to (fsck).
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
    // Pack files are read through mapped windows, which count toward the
    // process's memory like any other page: keep them to a fraction of the
    // smallest memory limit instead of mapping whole packs.
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, kPackWindowBytes);
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, kPackMappedLimitBytes);
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_FILE_LIMIT, pack_file_limit(platform::open_file_limit()));
    // Ownership is checked as git checks it (check_repository_owner): this
    // libgit2 reports a repository without a safe.directory entry as not
    // found, and knows no "*".
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    // The extensions git knows that change nothing in how objects and refs
    // are found; libgit2 knows only "noop" and refuses a repository that
    // sets another. Every other one stays refused, by name.
    git_libgit2_opts(GIT_OPT_SET_EXTENSIONS, kReadableExtensions.data(),
                     kReadableExtensions.size());
  });
}

void limit_pack_memory(std::uint64_t bytes) {
  ensure_initialized();
  const std::size_t mapped = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      bytes, kSmallPackWindowBytes * kWindowsPerMappedLimit, kPackMappedLimitBytes));
  const std::size_t window =
      std::clamp(mapped / kWindowsPerMappedLimit, kSmallPackWindowBytes, kPackWindowBytes);
  git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, window);
  git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, mapped);
  // The object cache (trees and commits; blobs are never cached) is held to
  // the same share, and to libgit2's default.
  git_libgit2_opts(GIT_OPT_SET_CACHE_MAX_SIZE,
                   static_cast<ssize_t>(std::min(mapped, kObjectCacheBytes)));
  // Commits are read once each, by the revision count; caching every one of
  // them only grew the heap and the cache's table (60,000 commits: 1.1 ->
  // 0.6 s for the count).
  git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_COMMIT, std::size_t{0});
}

namespace {

// An object database over the object folders of `repo`, named with `dots`
// "." folders behind (see open_object_stores).
tandel::Result<OdbPtr> object_stores(git_repository* repo, unsigned dots) {
  git_odb* raw = nullptr;
  const char* common = git_repository_commondir(repo);
  if (common == nullptr) return tandel::Error("repository has no object folder");
  if (const int rc = git_odb_new(&raw); rc != 0) return last_error(rc);
  OdbPtr odb(raw);
  for (const ObjectFolder& folder : object_folders(repo).usable) {
    add_object_stores(odb.get(), folder, dots);
  }
  return odb;
}

// The worktree that config.worktree's `settings` give `repo` (not a linked
// worktree), where they differ from what libgit2 read from the rest of the
// configuration: core.worktree, relative to the git directory as git takes
// it. A core.bare = false there, which would make a worktree of the
// directory that a bare repository is opened from, is refused.
tandel::Status apply_worktree_settings(git_repository* repo, const WorktreeSettings& settings) {
  if (settings.bare == false && git_repository_is_bare(repo)) {
    return tandel::Error(base::quoted_path(settings.path) +
                         " sets core.bare to false for a repository that is bare otherwise; "
                         "it has no worktree that can be told");
  }
  if (!settings.worktree || git_repository_is_bare(repo)) return {};
  const std::string& value = *settings.worktree;
  const std::string worktree =
      base::is_absolute_path(value) ? value : base::join_path(git_repository_path(repo), value);
  if (const int rc = git_repository_set_workdir(repo, worktree.c_str(), 0); rc != 0) {
    return tandel::Error("core.worktree in " + base::quoted_path(settings.path) + " names " +
                         base::quoted_path(value) + ": " + last_error(rc).message());
  }
  return {};
}

}  // namespace

tandel::Result<OdbPtr> open_object_stores(git_repository* repo, unsigned handles) {
  return object_stores(repo, handles + 1);
}

ObjectFolders object_folders(git_repository* repo) {
  ObjectFolders folders;
  std::vector<std::string> seen;
  if (const char* common = git_repository_commondir(repo)) {
    collect_object_folders(base::join_path(common, "objects"), 0, folders, seen);
  }
  return folders;
}

bool packs_fit_mapped_limit(git_repository* repo, std::size_t readers) {
  const char* common = git_repository_commondir(repo);
  if (common == nullptr) return false;
  const std::string dir = base::join_path(base::join_path(common, "objects"), "pack");
  auto names = platform::list_directory(dir);
  if (!names.ok()) return false;
  std::uint64_t packs = 0;
  for (const std::string& name : *names) {
    if (!name.ends_with(".pack")) continue;
    auto size = platform::file_size(base::join_path(dir, name));
    if (!size.ok()) return false;
    packs += *size;
  }
  std::size_t mapped = 0;
  if (git_libgit2_opts(GIT_OPT_GET_MWINDOW_MAPPED_LIMIT, &mapped) != 0) return false;
  return packs * readers <= mapped;
}

tandel::Error last_error(int code) {
  const git_error* error = git_error_last();
  if (error != nullptr && error->message != nullptr && error->message[0] != '\0') {
    return tandel::Error(error->message);
  }
  return tandel::Error("git error " + std::to_string(code));
}

tandel::Result<ObjectId> ObjectId::from_hex(std::string_view hex) {
  if (hex.size() != 40) {
    return tandel::Error("A hash sized " + std::to_string(hex.size()) +
                         " hexadecimal characters is invalid");
  }
  // A table, not comparisons: the revision count decodes two ids or more
  // for every commit it reads, and digits and letters alternate at random.
  ObjectId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    const std::uint8_t high = kHexDigitValues[static_cast<unsigned char>(hex[2 * i])];
    const std::uint8_t low = kHexDigitValues[static_cast<unsigned char>(hex[2 * i + 1])];
    if ((high | low) == kNotHexDigit) return tandel::Error("Invalid character encountered");
    id.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return id;
}

ObjectId ObjectId::from_git(const git_oid& oid) {
  ObjectId id;
  std::copy(std::begin(oid.id), std::begin(oid.id) + id.bytes.size(), id.bytes.begin());
  return id;
}

git_oid ObjectId::to_git() const {
  git_oid oid;
  std::copy(bytes.begin(), bytes.end(), std::begin(oid.id));
  return oid;
}

std::string ObjectId::to_hex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string_view object_kind_name(git_object_t kind) {
  switch (kind) {
    case GIT_OBJECT_COMMIT:
      return "commit";
    case GIT_OBJECT_TREE:
      return "tree";
    case GIT_OBJECT_BLOB:
      return "blob";
    case GIT_OBJECT_TAG:
      return "tag";
    default:
      return "unknown";
  }
}

tandel::Result<Repository> Repository::open_with(const std::string& path, unsigned flags,
                                                 bool check_owner) {
  ensure_initialized();
  git_repository* repo = nullptr;
  const int rc = git_repository_open_ext(&repo, path.c_str(), flags, nullptr);
  if (rc == 0) {
    Repository opened(repo, path, flags);
    ASSIGN_OR_RETURN(settings, read_worktree_settings(repo));
    if (settings && !git_repository_is_worktree(repo)) {
      if (settings->bare.value_or(false) && !git_repository_is_bare(repo)) {
        // Opened again as what it is: without a worktree, at its git directory.
        return open_with(git_repository_path(repo), kBareFlags, check_owner);
      }
      RETURN_IF_ERROR(apply_worktree_settings(repo, *settings));
    }
    if (check_owner) RETURN_IF_ERROR(check_repository_owner(repo));
    // Every read of the repository goes through the object folders as git
    // finds them: libgit2's own reading of alternates knows no quoted lines,
    // and relative ones only at the first level.
    ASSIGN_OR_RETURN(odb, object_stores(repo, 0));
    if (const int set = git_repository_set_odb(repo, odb.get()); set != 0) return last_error(set);
    return opened;
  }
  if (rc == GIT_ENOTFOUND) {
    if (flags & GIT_REPOSITORY_OPEN_NO_SEARCH) {
      return tandel::Error("\"" + path + "\" does not appear to be a git repository");
    }
    return tandel::Error("Could not find a git repository in '" + path +
                         "' or in any of its parents");
  }
  return last_error(rc);
}

tandel::Result<Repository> Repository::open(const std::string& path) {
  return open_with(path, GIT_REPOSITORY_OPEN_NO_SEARCH, true);
}

tandel::Result<Repository> Repository::discover(const std::string& start) {
  return open_with(start, 0, true);
}

tandel::Result<Repository> Repository::reopen() const {
  // The same repository, whose owner was checked when it was first opened.
  return open_with(opened_path_, flags_, false);
}

Repository::Repository(Repository&& other) noexcept
    : repo_(std::exchange(other.repo_, nullptr)),
      opened_path_(std::move(other.opened_path_)),
      flags_(other.flags_) {}

Repository& Repository::operator=(Repository&& other) noexcept {
  if (this != &other) {
    if (repo_ != nullptr) git_repository_free(repo_);
    repo_ = std::exchange(other.repo_, nullptr);
    opened_path_ = std::move(other.opened_path_);
    flags_ = other.flags_;
  }
  return *this;
}

Repository::~Repository() {
  if (repo_ != nullptr) git_repository_free(repo_);
}

tandel::Result<ObjectId> Repository::head_commit_id() const {
  git_reference* raw_head = nullptr;
  int rc = git_repository_head(&raw_head, repo_);
  if (rc == GIT_EUNBORNBRANCH) {
    git_reference* raw_symbolic = nullptr;
    if (git_reference_lookup(&raw_symbolic, repo_, "HEAD") == 0) {
      ReferencePtr symbolic(raw_symbolic);
      if (const char* target = git_reference_symbolic_target(symbolic.get())) {
        return tandel::Error(std::string("Branch '") + target + "' does not have any commits");
      }
    }
  }
  if (rc != 0) return last_error(rc);
  ReferencePtr head(raw_head);

  const git_oid* target = git_reference_target(head.get());
  if (target == nullptr) return tandel::Error("HEAD does not point to an object");
  git_object* raw_object = nullptr;
  rc = git_object_lookup(&raw_object, repo_, target, GIT_OBJECT_ANY);
  if (rc != 0) return lookup_error(rc, ObjectId::from_git(*target), repo_);
  ObjectPtr object(raw_object);

  while (git_object_type(object.get()) == GIT_OBJECT_TAG) {
    git_object* raw_target = nullptr;
    rc = git_tag_target(&raw_target, reinterpret_cast<git_tag*>(object.get()));
    if (rc != 0) return last_error(rc);
    object.reset(raw_target);
  }
  const git_object_t kind = git_object_type(object.get());
  const ObjectId id = ObjectId::from_git(*git_object_id(object.get()));
  if (kind != GIT_OBJECT_COMMIT) {
    return tandel::Error("Object named " + id.to_hex() +
                         " was supposed to be of kind commit, but was kind " +
                         std::string(object_kind_name(kind)) + ".");
  }
  return id;
}

std::string Repository::git_dir() const { return git_repository_path(repo_); }

std::string Repository::common_dir() const {
  const char* common = git_repository_commondir(repo_);
  return common != nullptr ? common : git_dir();
}

}  // namespace tandel::velto::git
