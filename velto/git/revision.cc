#include "velto/git/revision.h"

#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>

#include <absl/container/flat_hash_set.h>
#include <git2.h>

#include "platform/platform.h"
#include "velto/git/repository.h"

namespace tandel::velto {
namespace {

struct OidHash {
  std::size_t operator()(const git_oid& id) const {
    std::size_t h;
    std::memcpy(&h, id.id, sizeof h);
    return h;
  }
};
struct OidEq {
  bool operator()(const git_oid& a, const git_oid& b) const {
    return std::memcmp(a.id, b.id, GIT_OID_RAWSZ) == 0;
  }
};
using OidSet = absl::flat_hash_set<git_oid, OidHash, OidEq>;

// The commits listed in the repository's shallow file, if it has one. Their
// parents were never fetched, so the walk must stop at them.
tandel::Result<OidSet> read_shallow_list(git_repository* repo) {
  OidSet shallow;
  const char* common = git_repository_commondir(repo);
  if (common == nullptr) return shallow;
  const std::string path = std::string(common) + "shallow";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) return shallow;
    return tandel::Error(tandel::platform::os_error_text(code));
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    git_oid id;
    if (line.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, line.data(), line.size()) != 0) {
      return tandel::Error("invalid shallow file entry: " + line);
    }
    shallow.insert(id);
  }
  if (in.bad()) return tandel::Error(tandel::platform::os_error_text(errno));
  return shallow;
}

// A breadth-first walk over parent links that counts every commit once, one
// that cannot be read included, and does not go past the shallow boundary.
std::uint64_t count_by_parents(git_repository* repo, const git_oid& tip, const OidSet& shallow) {
  OidSet seen;
  std::deque<git_oid> queue;
  seen.insert(tip);
  queue.push_back(tip);
  std::uint64_t count = 0;
  while (!queue.empty()) {
    const git_oid id = queue.front();
    queue.pop_front();
    ++count;
    if (shallow.contains(id)) continue;
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, &id) != 0) {
      git_error_clear();
      continue;
    }
    const git::CommitPtr commit(raw);
    const unsigned parents = git_commit_parentcount(commit.get());
    for (unsigned i = 0; i < parents; ++i) {
      const git_oid* parent = git_commit_parent_id(commit.get(), i);
      if (parent != nullptr && seen.insert(*parent).second) queue.push_back(*parent);
    }
  }
  return count;
}

}  // namespace

tandel::Result<std::uint64_t> count_git_revision(git_repository* repo, const git_oid& commit) {
  auto shallow = read_shallow_list(repo);
  if (!shallow.ok()) return std::move(shallow).error();
  // Libgit2's revision walker knows nothing of shallow boundaries: it would
  // fail on the first parent that was never fetched.
  if (!shallow->empty()) return count_by_parents(repo, commit, *shallow);

  git_revwalk* raw = nullptr;
  if (const int rc = git_revwalk_new(&raw, repo); rc != 0) return git::last_error(rc);
  const git::RevwalkPtr walk(raw);
  if (const int rc = git_revwalk_push(walk.get(), &commit); rc != 0) return git::last_error(rc);

  std::uint64_t count = 0;
  git_oid id;
  for (;;) {
    const int rc = git_revwalk_next(&id, walk.get());
    if (rc == GIT_ITEROVER) return count;
    // The walker cannot resume after a commit it failed to read; the slower
    // walk counts such a commit and goes on with the rest of the history.
    if (rc != 0) return count_by_parents(repo, commit, *shallow);
    ++count;
  }
}

}  // namespace tandel::velto
