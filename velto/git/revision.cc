#include "velto/git/revision.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <git2.h>
#include <git2/sys/odb_backend.h>

#include "base/paths.h"
#include "platform/file_io.h"
#include "platform/platform.h"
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
  const std::string path = std::string(common) + "shallow";
  // A FIFO or a device would block the read or never end it.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return tandel::Error(tandel::ErrorCode::kInvalidArgument,
                         "shallow file is not a regular file: " + base::quoted_path(path));
  }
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

// The bytes of the commit-graph files and the graph that views them.
struct LoadedGraph {
  std::vector<std::unique_ptr<const std::string>> files;
  git::CommitGraph graph;

  // Reads, checks and adds the graph file at `path` as the next layer; false
  // when it is missing, damaged or does not fit on the layers so far.
  bool add(const std::filesystem::path& path, const std::string* expected_hex) {
    auto bytes = platform::read_file(path);
    if (!bytes.ok()) return false;
    auto owned = std::make_unique<const std::string>(std::move(bytes).value());
    const git::GraphBytes view(reinterpret_cast<const std::uint8_t*>(owned->data()), owned->size());
    auto file = git::parse_commit_graph(view);
    if (!file.ok() || !git::checksum_matches(view)) return false;
    if (expected_hex != nullptr) {
      git_oid named;
      if (expected_hex->size() != GIT_OID_HEXSZ ||
          git_oid_fromstrn(&named, expected_hex->data(), expected_hex->size()) != 0 ||
          std::memcmp(named.id, file->checksum.data(), GIT_OID_RAWSZ) != 0) {
        git_error_clear();
        return false;
      }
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
  const std::filesystem::path info = std::filesystem::path(common) / "objects" / "info";
  auto loaded = std::make_unique<LoadedGraph>();
  if (loaded->add(info / "commit-graph", nullptr)) return loaded;
  loaded = std::make_unique<LoadedGraph>();
  const std::filesystem::path chain_dir = info / "commit-graphs";
  auto chain = platform::read_file(chain_dir / "commit-graph-chain");
  if (!chain.ok()) return nullptr;
  std::istringstream lines(*chain);
  std::string hex;
  while (std::getline(lines, hex)) {
    if (!loaded->add(chain_dir / ("graph-" + hex + ".graph"), &hex)) break;
  }
  if (loaded->graph.layer_count() == 0) return nullptr;
  return loaded;
}

// Reads commits that the graph does not hold from the object store.
class CommitReader {
 public:
  // libgit2 keeps one handle per pack file, with its locks, shared by every
  // reader that names the pack by the same path; the build's workers read
  // blobs through it all the while, and a count through the same handle took
  // half as long again as one alone (60,000 commits: 0.41 against 0.66 s).
  // The object folder named as "objects/." gives the count handles of its
  // own: the same files, under other names.
  explicit CommitReader(git_repository* repo) {
    git_odb* raw = nullptr;
    const char* common = git_repository_commondir(repo);
    if (common != nullptr && git_odb_open(&raw, (std::string(common) + "objects/.").c_str()) == 0) {
      odb_.reset(raw);
      return;
    }
    git_error_clear();
    if (git_repository_odb(&raw, repo) == 0) odb_.reset(raw);
    git_error_clear();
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
