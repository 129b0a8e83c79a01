#include "velto/git/tree_walk.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include <git2.h>

#include "base/paths.h"
#include "velto/exit_status.h"
#include "velto/git/missing_object_check.h"

namespace tandel::velto {
namespace {

// The well-known id of the empty tree, answered without a store lookup.
constexpr std::uint8_t kEmptyTreeId[20] = {0x4b, 0x82, 0x5d, 0xc6, 0x42, 0xcb, 0x6e,
                                           0xb9, 0xa0, 0x60, 0xe5, 0x4b, 0xf8, 0xd6,
                                           0x92, 0x88, 0xfb, 0xee, 0x49, 0x04};

tandel::Error kind_mismatch(git_object_t expected, git_object_t actual, const git::ObjectId& id) {
  return tandel::Error("Expected object of kind " + std::string(git::object_kind_name(expected)) +
                       " but got " + std::string(git::object_kind_name(actual)) + " at " +
                       id.to_hex());
}

// One entry of a tree object as stored: "<octal mode> <name>\0<20-byte id>".
struct RawTreeEntry {
  std::uint16_t mode;
  std::string_view name;
  const std::uint8_t* id;
};

// Reads entries off a tree object's data in stored order.
class TreeEntryReader {
 public:
  TreeEntryReader() = default;
  explicit TreeEntryReader(std::string_view data) : rest_(data) {}

  bool done() const { return rest_.empty(); }

  // The next entry, or nothing when the data is malformed.
  std::optional<RawTreeEntry> next() {
    std::size_t i = 0;
    std::uint32_t mode = 0;
    while (i < rest_.size() && rest_[i] >= '0' && rest_[i] <= '7') {
      mode = mode * 8 + static_cast<std::uint32_t>(rest_[i] - '0');
      if (mode > 0xFFFF) return std::nullopt;
      ++i;
    }
    if (i == 0 || i >= rest_.size() || rest_[i] != ' ') return std::nullopt;
    const std::size_t name_start = i + 1;
    const std::size_t nul = rest_.find('\0', name_start);
    if (nul == std::string_view::npos || rest_.size() - (nul + 1) < 20) return std::nullopt;
    RawTreeEntry entry{static_cast<std::uint16_t>(mode), rest_.substr(name_start, nul - name_start),
                       reinterpret_cast<const std::uint8_t*>(rest_.data() + nul + 1)};
    rest_.remove_prefix(nul + 1 + 20);
    return entry;
  }

 private:
  std::string_view rest_;
};

bool is_tree_mode(std::uint16_t mode) { return ((mode | 0x8000) & 0xF000) == 0xC000; }

git::ObjectId id_from_bytes(const std::uint8_t* bytes) {
  git::ObjectId id;
  std::memcpy(id.bytes.data(), bytes, id.bytes.size());
  return id;
}

// Where a tree stands in the commit being walked, for messages.
struct TreePlace {
  const git::ObjectId& commit;
  // Nothing for the commit's root tree.
  std::optional<std::string_view> path;
};

// The error of the tree `id` at `place` that a lookup failed to find with
// libgit2's code `rc`. A partial clone may lawfully lack it, but then the
// files under it cannot be indexed: the error says which tree and why.
tandel::Error tree_lookup_error(git_repository* repo, int rc, const git::ObjectId& id,
                                const TreePlace& place) {
  if (auto error = git::lookup_error_unless_absent(rc, id, repo)) return std::move(*error);
  const std::string tree =
      place.path ? "the tree " + base::quoted_path(*place.path) : std::string("the root tree");
  return tandel::Error(tree + " (" + id.to_hex() + ") of commit " + place.commit.to_hex() +
                       " is absent: this partial clone has not fetched it");
}

// Reads the tree `id` at `place` into `object` (replacing what it held) and
// returns a reader over its entries.
tandel::Result<TreeEntryReader> read_tree(git_repository* repo, git_odb* odb,
                                          const git::ObjectId& id, const TreePlace& place,
                                          git::OdbObjectPtr& object) {
  object.reset();
  if (std::memcmp(id.bytes.data(), kEmptyTreeId, sizeof kEmptyTreeId) == 0) {
    return TreeEntryReader();
  }
  const git_oid oid = id.to_git();
  git_odb_object* raw = nullptr;
  if (const int rc = git_odb_read(&raw, odb, &oid); rc != 0) {
    return tree_lookup_error(repo, rc, id, place);
  }
  object.reset(raw);
  const git_object_t kind = git_odb_object_type(raw);
  if (kind != GIT_OBJECT_TREE) return kind_mismatch(GIT_OBJECT_TREE, kind, id);
  return TreeEntryReader(std::string_view(static_cast<const char*>(git_odb_object_data(raw)),
                                          git_odb_object_size(raw)));
}

// The root tree id of the commit `id`.
tandel::Result<git::ObjectId> root_tree_id(git_repository* repo, const git::ObjectId& id) {
  const git_oid oid = id.to_git();
  git_object* raw = nullptr;
  if (const int rc = git_object_lookup(&raw, repo, &oid, GIT_OBJECT_ANY); rc != 0) {
    return git::lookup_error(rc, id, repo);
  }
  const git::ObjectPtr object(raw);
  const git_object_t kind = git_object_type(raw);
  if (kind != GIT_OBJECT_COMMIT) return kind_mismatch(GIT_OBJECT_COMMIT, kind, id);
  return git::ObjectId::from_git(*git_commit_tree_id(reinterpret_cast<git_commit*>(raw)));
}

tandel::Status walk(const git::Repository& shared, const git::ObjectId& commit,
                    TreeWalkDelegate& delegate) {
  ASSIGN_OR_RETURN(repo, shared.reopen());
  ASSIGN_OR_RETURN(root, root_tree_id(repo.raw(), commit));
  git_odb* raw_odb = nullptr;
  if (const int rc = git_repository_odb(&raw_odb, repo.raw()); rc != 0) return git::last_error(rc);
  const git::OdbPtr odb(raw_odb);

  git::OdbObjectPtr tree_object;
  ASSIGN_OR_RETURN(entries,
                   read_tree(repo.raw(), odb.get(), root, TreePlace{commit, {}}, tree_object));
  std::deque<git::ObjectId> subtrees;
  for (;;) {
    while (!entries.done()) {
      const std::optional<RawTreeEntry> entry = entries.next();
      if (!entry) return tandel::Error("object parsing failed");
      if (is_tree_mode(entry->mode)) {
        delegate.push_tracked_path_component(entry->name);
        subtrees.push_back(id_from_bytes(entry->id));
        delegate.pop_component();
        continue;
      }
      delegate.push_component(entry->name);
      const WalkControl control = delegate.emit_entry(id_from_bytes(entry->id), entry->mode);
      delegate.pop_component();
      if (control == WalkControl::kStop) {
        return tandel::Error("The delegate cancelled the operation");
      }
    }
    if (subtrees.empty()) return {};
    const git::ObjectId next = subtrees.front();
    subtrees.pop_front();
    delegate.pop_tracked_path();
    auto read =
        read_tree(repo.raw(), odb.get(), next, TreePlace{commit, delegate.path()}, tree_object);
    if (!read.ok()) return std::move(read).error();
    entries = *read;
  }
}

}  // namespace

void TreeWalkDelegate::push_component(std::string_view name) {
  pushed_lengths_.push_back(path_.size());
  if (name.empty()) return;
  if (!path_.empty()) path_.push_back('/');
  path_.append(name);
}

void TreeWalkDelegate::pop_component() {
  // Restoring the saved length keeps the path right even for names that
  // hold a '/' or are empty, which a cut at the last '/' would not.
  if (pushed_lengths_.empty()) {
    const std::size_t slash = path_.rfind('/');
    path_.resize(slash == std::string::npos ? 0 : slash);
    return;
  }
  path_.resize(pushed_lengths_.back());
  pushed_lengths_.pop_back();
}

void TreeWalkDelegate::push_tracked_path_component(std::string_view name) {
  push_component(name);
  tracked_paths_.push_back(path_);
}

void TreeWalkDelegate::pop_tracked_path() {
  if (tracked_paths_.empty()) {
    tandel::fatal_invariant("every call is matched with push_tracked_path_component",
                            kInvariantExitStatus);
  }
  path_ = std::move(tracked_paths_.front());
  tracked_paths_.pop_front();
  pushed_lengths_.clear();
}

WalkControl TreeWalkDelegate::emit_entry(const git::ObjectId& id, std::uint16_t mode) {
  return sink_(TreeBlobEntry{id, path_, mode});
}

tandel::Status walk_commit_tree(const git::Repository& repo, const git::ObjectId& commit,
                                TreeWalkDelegate delegate) {
  return walk(repo, commit, delegate);
}

}  // namespace tandel::velto
