#include "velto/git/commit_graph.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/digest.h"

namespace tandel::velto::git {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put64(Bytes& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}

// The id of test commit `n`: its first byte spreads the ids over the fanout.
std::array<std::uint8_t, kGraphHashBytes> id_of(int n) {
  std::array<std::uint8_t, kGraphHashBytes> id{};
  id[0] = static_cast<std::uint8_t>(n * 37);
  id[1] = static_cast<std::uint8_t>(n);
  return id;
}

// A commit-graph file as git lays it out, from commits given in id order
// with their parent positions, plus a chunk git may add that readers skip.
struct GraphWriter {
  std::vector<std::vector<std::uint32_t>> parents;  // by position
  std::vector<std::array<std::uint8_t, kGraphHashBytes>> ids;
  std::vector<Bytes> bases;

  Bytes write() const {
    std::vector<std::pair<std::string, Bytes>> chunks;
    Bytes fanout;
    for (int byte = 0; byte < 256; ++byte) {
      std::uint32_t n = 0;
      for (const auto& id : ids) n += id[0] <= byte;
      put32(fanout, n);
    }
    chunks.emplace_back("OIDF", fanout);
    Bytes oids;
    for (const auto& id : ids) oids.insert(oids.end(), id.begin(), id.end());
    chunks.emplace_back("OIDL", oids);
    Bytes data, edges;
    for (const auto& list : parents) {
      data.insert(data.end(), kGraphHashBytes, 0xaa);
      put32(data, list.empty() ? 0x70000000 : list[0]);
      if (list.size() <= 2) {
        put32(data, list.size() == 2 ? list[1] : 0x70000000);
      } else {
        put32(data, 0x80000000 | static_cast<std::uint32_t>(edges.size() / 4));
        for (std::size_t i = 1; i < list.size(); ++i) {
          put32(edges, list[i] | (i + 1 == list.size() ? 0x80000000 : 0));
        }
      }
      put64(data, 0);
    }
    chunks.emplace_back("CDAT", data);
    chunks.emplace_back("GDA2", Bytes(ids.size() * 4, 0));
    if (!edges.empty()) chunks.emplace_back("EDGE", edges);
    if (!bases.empty()) {
      Bytes all;
      for (const auto& b : bases) all.insert(all.end(), b.begin(), b.end());
      chunks.emplace_back("BASE", all);
    }
    Bytes out = {'C',
                 'G',
                 'P',
                 'H',
                 1,
                 1,
                 static_cast<std::uint8_t>(chunks.size()),
                 static_cast<std::uint8_t>(bases.size())};
    std::uint64_t offset = 8 + (chunks.size() + 1) * 12;
    for (const auto& [name, bytes] : chunks) {
      out.insert(out.end(), name.begin(), name.end());
      put64(out, offset);
      offset += bytes.size();
    }
    put32(out, 0);
    put64(out, offset);
    for (const auto& chunk : chunks)
      out.insert(out.end(), chunk.second.begin(), chunk.second.end());
    return seal(out);
  }

  // Appends the SHA-1 trailer.
  static Bytes seal(Bytes out) {
    const auto digest =
        platform::sha1(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
  }
};

// Five commits: a root, two children, a merge of both, an octopus of four.
GraphWriter small_history() {
  GraphWriter w;
  for (int n = 0; n < 5; ++n) w.ids.push_back(id_of(n));
  std::sort(w.ids.begin(), w.ids.end());
  w.parents = {{}, {0}, {0}, {1, 2}, {3, 0, 1, 2}};
  return w;
}

std::vector<std::uint32_t> parents_of(const CommitGraph& graph, std::uint32_t position) {
  std::vector<std::uint32_t> out;
  graph.for_each_parent(position, [&](std::uint32_t p) { out.push_back(p); });
  return out;
}

TEST(CommitGraph, ReadsIdsAndParentsAndSkipsUnknownChunks) {
  const GraphWriter w = small_history();
  const Bytes bytes = w.write();
  EXPECT_TRUE(checksum_matches(bytes));
  auto file = parse_commit_graph(bytes);
  ASSERT_TRUE(file.ok()) << file.error().message();
  CommitGraph graph;
  ASSERT_TRUE(graph.add_layer(*file).ok());
  ASSERT_EQ(graph.size(), 5u);
  for (std::uint32_t p = 0; p < 5; ++p) {
    EXPECT_EQ(graph.find(GraphHash(w.ids[p])), p);
    EXPECT_TRUE(std::equal(w.ids[p].begin(), w.ids[p].end(), graph.id_at(p).begin()));
    EXPECT_EQ(parents_of(graph, p), w.parents[p]);
  }
  EXPECT_FALSE(graph.find(GraphHash(id_of(9))).has_value());
}

TEST(CommitGraph, SplitLayersContinueThePositions) {
  const GraphWriter base = small_history();
  const Bytes base_bytes = base.write();
  GraphWriter top;
  top.ids = {id_of(7), id_of(6)};
  std::sort(top.ids.begin(), top.ids.end());
  top.parents = {{4}, {5, 2}};
  top.bases = {Bytes(base_bytes.end() - kGraphHashBytes, base_bytes.end())};
  const Bytes top_bytes = top.write();

  CommitGraph graph;
  ASSERT_TRUE(graph.add_layer(*parse_commit_graph(base_bytes)).ok());
  ASSERT_TRUE(graph.add_layer(*parse_commit_graph(top_bytes)).ok());
  EXPECT_EQ(graph.size(), 7u);
  EXPECT_EQ(graph.find(GraphHash(top.ids[1])), 6u);
  EXPECT_EQ(parents_of(graph, 6), (std::vector<std::uint32_t>{5, 2}));
  EXPECT_EQ(parents_of(graph, 4), base.parents[4]);

  // The top layer alone does not sit on anything.
  CommitGraph alone;
  EXPECT_FALSE(alone.add_layer(*parse_commit_graph(top_bytes)).ok());
  EXPECT_EQ(alone.size(), 0u);
  // Nor on a base it does not name.
  GraphWriter other = small_history();
  other.parents[1] = {};
  const Bytes other_bytes = other.write();  // the graph views it
  CommitGraph wrong_base;
  ASSERT_TRUE(wrong_base.add_layer(*parse_commit_graph(other_bytes)).ok());
  EXPECT_FALSE(wrong_base.add_layer(*parse_commit_graph(top_bytes)).ok());
  EXPECT_EQ(wrong_base.size(), 5u);
}

TEST(CommitGraph, ParentsOutsideTheGraphAreRefused) {
  const std::vector<std::vector<std::vector<std::uint32_t>>> cases = {
      {{}, {5}},           // first parent past the end
      {{}, {0, 2}},        // second parent past the end
      {{}, {0, 0, 0, 9}},  // an extra edge past the end
  };
  for (const auto& parents : cases) {
    GraphWriter w;
    w.ids = {id_of(1), id_of(2)};
    w.parents = parents;
    const Bytes bytes = w.write();
    auto file = parse_commit_graph(bytes);
    ASSERT_TRUE(file.ok());
    CommitGraph graph;
    EXPECT_FALSE(graph.add_layer(*file).ok()) << parents[1].size();
  }
}

TEST(CommitGraph, DamagedStructureIsAnError) {
  const Bytes good = small_history().write();
  // Every cut of the file fails (without reading past it).
  for (std::size_t size = 0; size < good.size(); ++size) {
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(parse_commit_graph(cut).ok() && checksum_matches(cut)) << size;
  }
  const auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes bytes = good;
    bytes[at] = value;
    return parse_commit_graph(bytes);
  };
  EXPECT_FALSE(with(0, 'X').ok());                // signature
  EXPECT_FALSE(with(4, 2).ok());                  // version
  EXPECT_FALSE(with(5, 2).ok());                  // SHA-256 graphs
  EXPECT_FALSE(with(6, 9).ok());                  // more chunks than the table holds
  EXPECT_FALSE(with(7, 1).ok());                  // a base without a BASE chunk
  EXPECT_FALSE(with(8 + 12 + 4 + 7, 0xff).ok());  // OIDL offset past the end
  Bytes duplicate = good;
  std::copy(good.begin() + 8, good.begin() + 12, duplicate.begin() + 8 + 12);  // OIDF twice
  EXPECT_FALSE(parse_commit_graph(duplicate).ok());
  // Ids out of order: swap the first two.
  Bytes swapped = good;
  const std::size_t oids = 8 + 6 * 12 + 1024;
  std::swap_ranges(swapped.begin() + oids, swapped.begin() + oids + 20,
                   swapped.begin() + oids + 20);
  EXPECT_FALSE(parse_commit_graph(swapped).ok());
  EXPECT_FALSE(checksum_matches(swapped));
}

}  // namespace
}  // namespace tandel::velto::git
