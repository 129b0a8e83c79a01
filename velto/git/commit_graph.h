// Git's commit-graph files read without libgit2: one file parsed from its
// bytes, and a chain of files (a split graph, base first) put together into
// one graph whose positions run across every layer.
//
// Parsing does no I/O and copies nothing: a `CommitGraphFile` and a
// `CommitGraph` view bytes that the caller keeps alive. Chunks the parser does
// not need (generation data, Bloom filters, chunks of later git versions) are
// skipped. Every offset, size and position is checked when the value is made,
// so reading a finished value never goes out of bounds. A value may be read
// from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace tandel::velto::git {

inline constexpr std::size_t kGraphHashBytes = 20;  // SHA-1 object ids only

using GraphBytes = std::span<const std::uint8_t>;
using GraphHash = std::span<const std::uint8_t, kGraphHashBytes>;

// One commit-graph file: a header, a chunk table, the chunks and a trailing
// SHA-1 of everything before it.
struct CommitGraphFile {
  std::uint32_t commit_count = 0;
  std::uint8_t base_count = 0;  // layers below this one in a split graph
  GraphBytes fanout;            // OIDF: 256 big-endian cumulative counts
  GraphBytes oids;              // OIDL: commit ids, ascending
  GraphBytes commit_data;       // CDAT: tree id, two parent fields, generation and time
  GraphBytes extra_edges;       // EDGE: the parents of octopus merges past the first
  GraphBytes base_hashes;       // BASE: the checksums of the layers below, lowest first
  GraphBytes checksum;          // the trailing SHA-1, the file's name in a chain
};

// The structure of `bytes` as a commit-graph file of SHA-1 ids, or what is
// wrong with it. Does not verify the checksum (see `checksum_matches`).
tandel::Result<CommitGraphFile> parse_commit_graph(GraphBytes bytes);

// Whether the trailing SHA-1 of `bytes` is the SHA-1 of the bytes before it.
bool checksum_matches(GraphBytes bytes);

// Layers of parsed files, lowest first; empty when made. Position p names the p-th commit of
// the concatenated layers; a commit's parents are positions at or below its
// own layer.
class CommitGraph {
 public:
  // Puts `file` on top of the layers so far. It must name exactly those
  // layers as its bases, and every parent position and extra-edge list of it
  // must stay inside the graph; else the graph is left as it was.
  tandel::Status add_layer(const CommitGraphFile& file);

  std::uint32_t size() const { return total_; }
  std::size_t layer_count() const { return layers_.size(); }

  // The position of the commit `id`, if the graph holds it.
  std::optional<std::uint32_t> find(GraphHash id) const;
  GraphHash id_at(std::uint32_t position) const;

  // Calls `visit(parent_position)` for every parent of the commit at
  // `position`, first parent first.
  template <typename Visit>
  void for_each_parent(std::uint32_t position, Visit&& visit) const;

 private:
  struct Layer {
    CommitGraphFile file;
    std::uint32_t first = 0;  // position of the layer's first commit
  };
  static constexpr std::uint32_t kNoParent = 0x70000000;
  static constexpr std::uint32_t kExtraEdges = 0x80000000;
  static constexpr std::uint32_t kLastEdge = 0x80000000;
  static constexpr std::uint32_t kPositionMask = 0x7fffffff;
  static constexpr std::size_t kFirstParentOffset = kGraphHashBytes;
  static constexpr std::size_t kSecondParentOffset = kGraphHashBytes + 4;

  const Layer& layer_of(std::uint32_t position) const;
  static std::uint32_t read_u32(GraphBytes bytes, std::size_t offset);
  static tandel::Status check_parents(const Layer& layer);

  std::vector<Layer> layers_;
  std::uint32_t total_ = 0;
};

template <typename Visit>
void CommitGraph::for_each_parent(std::uint32_t position, Visit&& visit) const {
  constexpr std::size_t kDataBytes = kGraphHashBytes + 16;
  const Layer& layer = layer_of(position);
  const std::size_t at = std::size_t{position - layer.first} * kDataBytes;
  const std::uint32_t first = read_u32(layer.file.commit_data, at + kFirstParentOffset);
  if (first == kNoParent) return;
  visit(first);
  const std::uint32_t second = read_u32(layer.file.commit_data, at + kSecondParentOffset);
  if (second == kNoParent) return;
  if ((second & kExtraEdges) == 0) {
    visit(second);
    return;
  }
  for (std::size_t edge = second & kPositionMask;; ++edge) {
    const std::uint32_t value = read_u32(layer.file.extra_edges, edge * 4);
    visit(value & kPositionMask);
    if ((value & kLastEdge) != 0) return;
  }
}

}  // namespace tandel::velto::git
