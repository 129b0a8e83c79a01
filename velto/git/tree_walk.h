// The producer half of a repository build: a breadth-first walk of a commit's
// tree that hands every non-tree entry (files, symbolic links, gitlinks, any
// other mode) to a sink, without filtering and without reading file contents.
//
// Order: first every non-tree entry of the root tree in stored order, then
// the entries of the root's subtrees in the order they were met, then those of
// the subtrees found there, and so on. The non-tree entries of one tree come
// as one uninterrupted run. Subtrees wait in a queue, so depth costs no stack.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "velto/git/repository.h"

namespace tandel::velto {

// The git file modes the build tells apart.
inline constexpr std::uint16_t kRegularFileMode = 0100644;
inline constexpr std::uint16_t kGitlinkMode = 0160000;

// One non-tree entry of a commit's tree.
struct TreeBlobEntry {
  // The id stored in the tree entry (for a file, its blob).
  git::ObjectId id;
  // Relative to the walked repository's root tree, '/'-separated, never with a
  // leading or trailing '/'; the bytes as stored, not validated as UTF-8.
  std::string path;
  // The entry's git file mode: a gitlink names a commit of another
  // repository, which this one need not hold.
  std::uint16_t mode = kRegularFileMode;

  bool is_gitlink() const { return mode == kGitlinkMode; }
};

enum class WalkControl { kContinue, kStop };

// The walk's path bookkeeping and its sink. The current path is edited in
// place; every queued subtree keeps a copy of its full path, in queue order.
class TreeWalkDelegate {
 public:
  using Sink = std::function<WalkControl(TreeBlobEntry)>;

  explicit TreeWalkDelegate(Sink sink) : sink_(std::move(sink)) {}

  // Appends `name` (a '/' first unless the path is empty); an empty name adds
  // nothing.
  void push_component(std::string_view name);
  // Undoes the matching push_component.
  void pop_component();
  // push_component, then queues a copy of the whole path for a later visit.
  void push_tracked_path_component(std::string_view name);
  // Makes the oldest queued path the current one. An empty queue is a broken
  // invariant that ends the process.
  void pop_tracked_path();
  // Hands (id, current path, mode) to the sink and passes on its answer.
  WalkControl emit_entry(const git::ObjectId& id, std::uint16_t mode = kRegularFileMode);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::size_t> pushed_lengths_;  // path length before each open push
  std::deque<std::string> tracked_paths_;
  Sink sink_;
};

// Walks the tree of `commit` breadth first and emits every non-tree entry
// through `delegate`, which is dropped (and its sink with it) before this
// returns. `repo` may be shared with other threads: the walk reads through a
// handle of its own, opened from it.
//
// Errors, returned without added context: "An object with id <hex> could not
// be found"; in a partial clone that lawfully lacks a tree, "the tree
// \"<path>\" (<hex>) of commit <hex> is absent: this partial clone has not
// fetched it" ("the root tree (<hex>) ..." for the commit's own); "Expected
// object of kind <kind> but got <kind> at <hex>" when the commit is no commit
// or a subtree no tree; "object parsing failed" for a tree entry that cannot
// be decoded; "The delegate cancelled the operation" when the sink answers
// stop; otherwise the object store's own message.
tandel::Status walk_commit_tree(const git::Repository& repo, const git::ObjectId& commit,
                                TreeWalkDelegate delegate);

}  // namespace tandel::velto
