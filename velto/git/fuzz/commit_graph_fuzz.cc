// The commit-graph parser on arbitrary bytes: the input is one file, or, cut
// at a point its first byte gives, two layers of a split graph. Whatever
// parses and fits together is read whole (every id looked up again, every
// parent list walked), never out of bounds.
#include <cstddef>
#include <cstdint>

#include "velto/git/commit_graph.h"

namespace git = tandel::velto::git;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const git::GraphBytes input(data + 1, size - 1);
  const std::size_t cut = data[0] % 2 == 0 ? input.size() : data[0] * input.size() / 256;
  git::CommitGraph graph;
  for (const git::GraphBytes bytes : {input.first(cut), input.subspan(cut)}) {
    if (bytes.empty()) continue;
    auto file = git::parse_commit_graph(bytes);
    if (!file.ok() || !graph.add_layer(*file).ok()) break;
  }
  std::uint64_t sum = 0;
  for (std::uint32_t p = 0; p < graph.size(); ++p) {
    if (graph.find(graph.id_at(p)) != p) __builtin_trap();
    graph.for_each_parent(p, [&](std::uint32_t parent) {
      if (parent >= graph.size()) __builtin_trap();
      sum += parent;
    });
  }
  return sum == 1 ? 1 : 0;
}
