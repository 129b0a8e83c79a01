#include "velto/git/revision.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <git2.h>
#include <git2/sys/odb_backend.h>

#include "base/paths.h"
#include "platform/platform.h"
#include "platform/regular_file.h"
#include "velto/git/commit_graph.h"
#include "velto/git/commit_parents.h"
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
  const std::string path = base::join_path(common, "shallow");
  auto content = platform::read_regular_file(path);
  if (!content.ok()) {
    if (content.error().code() != tandel::ErrorCode::kInvalidArgument) {
      return std::move(content).error();
    }
    return tandel::Error(tandel::ErrorCode::kInvalidArgument,
                         "shallow file is not a regular file: " + base::quoted_path(path));
  }
  if (!content->has_value()) return shallow;
  std::istringstream lines(**content);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    git_oid id;
    if (line.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, line.data(), line.size()) != 0) {
      return tandel::Error("invalid shallow file entry: " + line);
    }
    shallow.insert(id);
  }
  return shallow;
}

// The content of a file that the graph is made of; nothing when it is
// missing, unreadable or no regular file.
std::optional<std::string> read_graph_file(const std::string& path) {
  auto content = platform::read_regular_file(path);
  if (!content.ok()) return std::nullopt;
  return std::move(content).value();
}

// The bytes of the commit-graph files and the graph that views them.
struct LoadedGraph {
  std::vector<std::unique_ptr<const std::string>> files;
  git::CommitGraph graph;

  // Reads, checks and adds the graph file at `path` as the next layer; false
  // when it is missing, damaged or does not fit on the layers so far. With
  // `expected`, the file's checksum must be that id.
  bool add(const std::string& path, const git_oid* expected) {
    auto bytes = read_graph_file(path);
    if (!bytes) return false;
    auto owned = std::make_unique<const std::string>(std::move(*bytes));
    const git::GraphBytes view(reinterpret_cast<const std::uint8_t*>(owned->data()), owned->size());
    auto file = git::parse_commit_graph(view);
    if (!file.ok() || !git::checksum_matches(view)) return false;
    if (expected != nullptr &&
        std::memcmp(expected->id, file->checksum.data(), GIT_OID_RAWSZ) != 0) {
      return false;
    }
    if (!graph.add_layer(*file).ok()) return false;
    files.push_back(std::move(owned));
    return true;
  }
};

// The repository's commit-graph as git reads it: objects/info/commit-graph,
// else the split graph that objects/info/commit-graphs/commit-graph-chain
// lists, base first, as far as its layers are intact. Graphs of alternate
// object stores are not read (libgit2 does not read them either). Null when
// there is no usable graph; the walk then reads every commit.
std::unique_ptr<LoadedGraph> load_commit_graph(git_repository* repo) {
  const char* common = git_repository_commondir(repo);
  if (common == nullptr) return nullptr;
  const std::string info = base::join_path(base::join_path(common, "objects"), "info");
  auto loaded = std::make_unique<LoadedGraph>();
  if (loaded->add(base::join_path(info, "commit-graph"), nullptr)) return loaded;
  loaded = std::make_unique<LoadedGraph>();
  const std::string chain_dir = base::join_path(info, "commit-graphs");
  auto chain = read_graph_file(base::join_path(chain_dir, "commit-graph-chain"));
  if (!chain) return nullptr;
  std::istringstream lines(*chain);
  std::string hex;
  while (std::getline(lines, hex)) {
    // A line that is no id names no file of the chain: nothing else is opened.
    auto id = git::ObjectId::from_hex(hex);
    if (!id.ok()) break;
    const git_oid named = id->to_git();
    if (!loaded->add(base::join_path(chain_dir, "graph-" + hex + ".graph"), &named)) break;
  }
  if (loaded->graph.layer_count() == 0) return nullptr;
  return loaded;
}

// Reads commits that the graph does not hold from the object store.
class CommitReader {
 public:
  // The count reads through pack handles of its own: through the build's,
  // it took half as long again as alone (60,000 commits: 0.41 against 0.66 s).
  explicit CommitReader(git_repository* repo) {
    auto odb = git::open_object_stores(repo, git::kRevisionCountHandles);
    if (odb.ok()) {
      odb_ = std::move(odb).value();
    } else {
      git_error_clear();
    }
  }

  // The parents of commit `id` into `parents`; false when it cannot be read
  // or is no commit.
  bool read_parents(const git_oid& id, std::vector<git_oid>& parents) {
    if (odb_ == nullptr) return false;
    // Straight from the stores, in the object database's order: the database
    // itself would look the commit up in its cache, then copy it into an
    // object of its own, for a commit that is read exactly once.
    for (std::size_t i = 0; i < git_odb_num_backends(odb_.get()); ++i) {
      git_odb_backend* backend = nullptr;
      if (git_odb_get_backend(&backend, odb_.get(), i) != 0 || backend->read == nullptr) continue;
      void* data = nullptr;
      std::size_t size = 0;
      git_object_t type = GIT_OBJECT_INVALID;
      if (backend->read(&data, &size, &type, backend, &id) != 0) continue;
      const bool parsed = parse_commit(type, {static_cast<const char*>(data), size}, parents);
      git_odb_backend_data_free(backend, data);
      git_error_clear();
      return parsed;
    }
    git_error_clear();
    // Not in any store as they were when opened: the database looks again
    // (a pack written since, for one).
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb_.get(), &id) != 0) {
      git_error_clear();
      return false;
    }
    const git::OdbObjectPtr object(raw);
    return parse_commit(git_odb_object_type(object.get()),
                        {static_cast<const char*>(git_odb_object_data(object.get())),
                         git_odb_object_size(object.get())},
                        parents);
  }

 private:
  static bool parse_commit(git_object_t type, std::string_view bytes,
                           std::vector<git_oid>& parents) {
    return type == GIT_OBJECT_COMMIT && git::parse_commit_parents(bytes, parents).ok();
  }

  git::OdbPtr odb_;
};

// Counts every commit reachable from `tip` once, one that cannot be read
// included, without going past the shallow boundary. Commits of the graph
// are tracked by position and take their parents from it; the others (newer
// than the graph, or all of them without one) are read from the objects.
std::uint64_t count_ancestry(const git::CommitGraph* graph, const git_oid& tip,
                             const OidSet& shallow, CommitReader& reader) {
  std::vector<bool> seen_positions(graph != nullptr ? graph->size() : 0);
  std::vector<std::uint32_t> positions;
  OidSet seen_ids;
  std::vector<git_oid> ids;
  const auto reach = [&](const git_oid& id) {
    if (graph != nullptr) {
      if (auto position = graph->find(git::GraphHash(id.id, GIT_OID_RAWSZ))) {
        if (!seen_positions[*position]) {
          seen_positions[*position] = true;
          positions.push_back(*position);
        }
        return;
      }
    }
    if (seen_ids.insert(id).second) ids.push_back(id);
  };
  const auto on_boundary = [&shallow](const std::uint8_t* id) {
    if (shallow.empty()) return false;
    git_oid oid;
    std::memcpy(oid.id, id, GIT_OID_RAWSZ);
    return shallow.contains(oid);
  };

  reach(tip);
  std::uint64_t count = 0;
  std::vector<git_oid> parents;
  while (!positions.empty() || !ids.empty()) {
    ++count;
    if (!positions.empty()) {
      const std::uint32_t position = positions.back();
      positions.pop_back();
      if (on_boundary(graph->id_at(position).data())) continue;
      graph->for_each_parent(position, [&](std::uint32_t parent) {
        if (!seen_positions[parent]) {
          seen_positions[parent] = true;
          positions.push_back(parent);
        }
      });
      continue;
    }
    const git_oid id = ids.back();
    ids.pop_back();
    if (on_boundary(id.id)) continue;
    if (!reader.read_parents(id, parents)) continue;
    for (const git_oid& parent : parents) reach(parent);
  }
  return count;
}

}  // namespace

tandel::Result<std::function<std::uint64_t()>> prepare_revision_count(git_repository* repo,
                                                                      const git_oid& commit) {
  auto shallow = read_shallow_list(repo);
  if (!shallow.ok()) return std::move(shallow).error();
  std::shared_ptr<const LoadedGraph> loaded = load_commit_graph(repo);
  auto boundary = std::make_shared<const OidSet>(std::move(shallow).value());
  return std::function<std::uint64_t()>([repo, commit, loaded, boundary] {
    CommitReader reader(repo);
    return count_ancestry(loaded != nullptr ? &loaded->graph : nullptr, commit, *boundary, reader);
  });
}

tandel::Result<std::uint64_t> count_git_revision(git_repository* repo, const git_oid& commit) {
  ASSIGN_OR_RETURN(walk, prepare_revision_count(repo, commit));
  return walk();
}

}  // namespace tandel::velto
