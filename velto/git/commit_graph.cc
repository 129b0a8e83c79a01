/*
 * Checks a commit-graph file's bytes and stacks checked files into one layered graph.
 * parse_commit_graph checks the header, maps the chunk table to spans over the caller's bytes,
 * checks chunk sizes against the commit count from the last fanout entry, and checks the order of
 * the ids. CommitGraph::add_layer then matches the file's BASE hashes to the layers it already
 * holds and checks every parent reference before it appends the file. After that, find, id_at and
 * for_each_parent read offsets without checking them again. Layers must be added lowest first, and
 * each layer's first position is the running total of the layers before it.
 */
#include "velto/git/commit_graph.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/digest.h"
#include "velto/git/big_endian.h"

namespace tandel::velto::git {
namespace {

constexpr std::array<std::uint8_t, 4> kSignature = {'C', 'G', 'P', 'H'};
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kSha1HashVersion = 1;
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kChunkEntryBytes = 12;  // 4-byte id, 8-byte offset
constexpr std::size_t kFanoutEntries = 256;
// A CDAT record is the tree id, two 4-byte parent fields and 8 bytes of generation and time: 20 +
// 16 = 36 bytes.
constexpr std::size_t kCommitDataBytes = kGraphHashBytes + 16;
constexpr std::size_t kEdgeBytes = 4;

// Packs four letters big-endian, as be32 reads an entry's id; the literal's closing NUL is
// ignored.
constexpr std::uint32_t chunk_id(const char (&name)[5]) {
  return std::uint32_t{static_cast<std::uint8_t>(name[0])} << 24 |
         std::uint32_t{static_cast<std::uint8_t>(name[1])} << 16 |
         std::uint32_t{static_cast<std::uint8_t>(name[2])} << 8 |
         std::uint32_t{static_cast<std::uint8_t>(name[3])};
}
constexpr std::uint32_t kFanoutChunk = chunk_id("OIDF");
constexpr std::uint32_t kOidChunk = chunk_id("OIDL");
constexpr std::uint32_t kDataChunk = chunk_id("CDAT");
constexpr std::uint32_t kEdgeChunk = chunk_id("EDGE");
constexpr std::uint32_t kBaseChunk = chunk_id("BASE");

tandel::Error damaged(const std::string& what) {
  return tandel::Error(tandel::ErrorCode::kInvalidArgument, "commit-graph: " + what);
}

struct Chunks {
  GraphBytes fanout, oids, data, edges, bases;
};

// The chunk table: ids with ascending offsets, ended by an entry of id 0 that
// marks where the last chunk ends, all inside [table end, checksum).
tandel::Result<Chunks> read_chunk_table(GraphBytes bytes, std::size_t chunk_count) {
  // The header, one entry per chunk, then the terminator. E.g. with 5 chunks, 8 + 6 * 12 = 80, so
  // no chunk may start before byte 80.
  const std::size_t table_end = kHeaderBytes + (chunk_count + 1) * kChunkEntryBytes;
  // This cannot underflow, because parse_commit_graph has already made sure the file holds a
  // header, one entry and the checksum.
  const std::size_t data_end = bytes.size() - kGraphHashBytes;
  if (table_end > data_end) return damaged("chunk table runs past the end of the file");
  Chunks chunks;
  std::vector<std::uint32_t> seen;
  for (std::size_t i = 0; i < chunk_count; ++i) {
    const std::uint8_t* entry = bytes.data() + kHeaderBytes + i * kChunkEntryBytes;
    const std::uint32_t id = be32(entry);
    const std::uint64_t begin = be64(entry + 4);
    // A chunk ends where the next entry's offset begins. For the last chunk that is the
    // terminator's offset, which table_end <= data_end keeps inside the file.
    const std::uint64_t end = be64(entry + kChunkEntryBytes + 4);
    if (id == 0) return damaged("chunk id 0 before the end of the chunk table");
    // The offsets come from the file, so they are bounded here before subspan, which must not
    // reach past the span.
    if (begin < table_end || end < begin || end > data_end) {
      return damaged(fmt::format("chunk {:08x} has improper offsets", id));
    }
    // A repeated id is refused whether it is known or not, so a later entry cannot quietly replace
    // a chunk already taken.
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
      return damaged(fmt::format("duplicate chunk {:08x}", id));
    }
    seen.push_back(id);
    const GraphBytes chunk = bytes.subspan(begin, end - begin);
    if (id == kFanoutChunk) chunks.fanout = chunk;
    if (id == kOidChunk) chunks.oids = chunk;
    if (id == kDataChunk) chunks.data = chunk;
    if (id == kEdgeChunk) chunks.edges = chunk;
    if (id == kBaseChunk) chunks.bases = chunk;
  }
  if (be32(bytes.data() + kHeaderBytes + chunk_count * kChunkEntryBytes) != 0) {
    return damaged("chunk table is not terminated");
  }
  return chunks;
}

// The fanout must count up to the number of ids, and the ids must ascend
// strictly, each in the bucket of its first byte: lookups rely on both.
tandel::Status check_ids(const Chunks& chunks, std::uint32_t count) {
  // Bucket b holds the indexes [fanout[b-1], fanout[b]). OIDL was sized to count before this runs,
  // and bucket_end <= count keeps each index inside it.
  std::uint32_t bucket_start = 0;
  for (std::size_t byte = 0; byte < kFanoutEntries; ++byte) {
    const std::uint32_t bucket_end = be32(chunks.fanout.data() + byte * 4);
    if (bucket_end < bucket_start || bucket_end > count) return damaged("fanout out of order");
    for (std::uint32_t i = bucket_start; i < bucket_end; ++i) {
      const std::uint8_t* id = chunks.oids.data() + std::size_t{i} * kGraphHashBytes;
      if (id[0] != byte) return damaged("commit id outside its fanout bucket");
      // The comparison with the previous id runs across bucket edges too, so the whole list
      // strictly ascends and holds no duplicates.
      if (i > 0 && std::memcmp(id - kGraphHashBytes, id, kGraphHashBytes) >= 0) {
        return damaged("commit ids out of order");
      }
    }
    bucket_start = bucket_end;
  }
  return tandel::Status();
}

}  // namespace

tandel::Result<CommitGraphFile> parse_commit_graph(GraphBytes bytes) {
  if (bytes.size() < kHeaderBytes + kChunkEntryBytes + kGraphHashBytes) {
    return damaged("file too short");
  }
  if (!std::equal(kSignature.begin(), kSignature.end(), bytes.begin())) {
    return damaged("bad signature");
  }
  if (bytes[4] != kVersion) return damaged(fmt::format("unsupported version {}", bytes[4]));
  if (bytes[5] != kSha1HashVersion) {
    return damaged(fmt::format("unsupported hash version {}", bytes[5]));
  }
  ASSIGN_OR_RETURN(chunks, read_chunk_table(bytes, bytes[6]));
  if (chunks.fanout.size() != kFanoutEntries * 4) return damaged("missing or bad OIDF chunk");
  const std::uint32_t count = be32(chunks.fanout.data() + (kFanoutEntries - 1) * 4);
  if (chunks.oids.size() != std::size_t{count} * kGraphHashBytes) {
    return damaged("OIDL chunk does not match the fanout");
  }
  if (chunks.data.size() != std::size_t{count} * kCommitDataBytes) {
    return damaged("CDAT chunk does not match the fanout");
  }
  // Only the size of EDGE is checked here, because its contents depend on CDAT; check_parents
  // checks them.
  if (chunks.edges.size() % kEdgeBytes != 0) return damaged("EDGE chunk of partial entries");
  const std::uint8_t base_count = bytes[7];
  if (chunks.bases.size() != std::size_t{base_count} * kGraphHashBytes) {
    return damaged("BASE chunk does not match the base count");
  }
  RETURN_IF_ERROR(check_ids(chunks, count));
  CommitGraphFile file;
  file.commit_count = count;
  file.base_count = base_count;
  file.fanout = chunks.fanout;
  file.oids = chunks.oids;
  file.commit_data = chunks.data;
  file.extra_edges = chunks.edges;
  file.base_hashes = chunks.bases;
  // Kept so that a higher layer's BASE entry can be matched against this file.
  file.checksum = bytes.last(kGraphHashBytes);
  return file;
}

bool checksum_matches(GraphBytes bytes) {
  if (bytes.size() < kGraphHashBytes) return false;
  const std::size_t covered = bytes.size() - kGraphHashBytes;
  const auto digest =
      platform::sha1(std::string_view(reinterpret_cast<const char*>(bytes.data()), covered));
  static_assert(platform::kSha1Bytes == kGraphHashBytes);
  return std::memcmp(digest.data(), bytes.data() + covered, kGraphHashBytes) == 0;
}

tandel::Status CommitGraph::add_layer(const CommitGraphFile& file) {
  // The file's i-th base hash must equal the checksum of the i-th layer held, so a chain has to be
  // added completely and lowest first.
  if (file.base_count != layers_.size())
    return damaged("layer does not sit on the layers below it");
  for (std::size_t base = 0; base < layers_.size(); ++base) {
    const GraphBytes named = file.base_hashes.subspan(base * kGraphHashBytes, kGraphHashBytes);
    if (!std::equal(named.begin(), named.end(), layers_[base].file.checksum.begin())) {
      return damaged("layer names other base layers");
    }
  }
  // Positions must fit in 31 bits, because the top bit of a parent field flags an extra-edge list.
  // The sum is done in 64 bits so it cannot wrap.
  if (std::uint64_t{total_} + file.commit_count > kPositionMask) return damaged("too many commits");
  const Layer layer{file, total_};
  // The check comes before push_back, so a failure leaves layers_ and total_ unchanged.
  RETURN_IF_ERROR(check_parents(layer));
  layers_.push_back(layer);
  total_ += file.commit_count;
  return tandel::Status();
}

// Every parent position below the end of its layer, every extra-edge list
// inside the EDGE chunk and ended there.
tandel::Status CommitGraph::check_parents(const Layer& layer) {
  // One past this layer's last position: a parent may name a commit of this layer or of any layer
  // below, but never one above.
  const std::uint64_t end = std::uint64_t{layer.first} + layer.file.commit_count;
  const std::size_t edges = layer.file.extra_edges.size() / kEdgeBytes;
  const auto inside = [end](std::uint32_t position) { return position < end; };
  for (std::size_t i = 0; i < layer.file.commit_count; ++i) {
    const std::size_t at = i * kCommitDataBytes;
    const std::uint32_t first = read_u32(layer.file.commit_data, at + kFirstParentOffset);
    const std::uint32_t second = read_u32(layer.file.commit_data, at + kSecondParentOffset);
    if (first == kNoParent) {
      if (second != kNoParent) return damaged("second parent without a first");
      continue;
    }
    if (!inside(first)) return damaged("parent position out of range");
    if (second == kNoParent) continue;
    // Without the top bit, the field is a plain parent. With it, the low 31 bits index the first
    // EDGE entry of a list that ends at an entry with the top bit set.
    if ((second & kExtraEdges) == 0) {
      if (!inside(second)) return damaged("parent position out of range");
      continue;
    }
    // Each list is walked to its end here, which is what lets for_each_parent loop without checks;
    // a list with no last entry fails at edge >= edges.
    for (std::size_t edge = second & kPositionMask;; ++edge) {
      if (edge >= edges) return damaged("extra-edge list out of range");
      const std::uint32_t value = read_u32(layer.file.extra_edges, edge * kEdgeBytes);
      if (!inside(value & kPositionMask)) return damaged("parent position out of range");
      if ((value & kLastEdge) != 0) break;
    }
  }
  return tandel::Status();
}

const CommitGraph::Layer& CommitGraph::layer_of(std::uint32_t position) const {
  // layers_ ascend by first, so the layer just before the first one starting past position holds
  // it. E.g. with firsts 0 and 5, position 6 makes upper_bound return end, which picks the layer
  // with first 5. Requires position < size().
  auto above = std::upper_bound(layers_.begin(), layers_.end(), position,
                                [](std::uint32_t p, const Layer& l) { return p < l.first; });
  return *(above - 1);
}

std::uint32_t CommitGraph::read_u32(GraphBytes bytes, std::size_t offset) {
  return be32(bytes.data() + offset);
}

std::optional<std::uint32_t> CommitGraph::find(GraphHash id) const {
  for (const Layer& layer : layers_) {
    const GraphBytes fanout = layer.file.fanout;
    // Each layer is searched on its own. Ids starting with byte b sit at the local indexes
    // [fanout[b-1], fanout[b]), starting from 0 when b is 0, and a hit adds the layer's first
    // position.
    const std::uint32_t begin = id[0] == 0 ? 0 : be32(fanout.data() + (id[0] - 1) * 4);
    std::uint32_t lo = begin;
    std::uint32_t hi = be32(fanout.data() + std::size_t{id[0]} * 4);
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      const int order = std::memcmp(layer.file.oids.data() + std::size_t{mid} * kGraphHashBytes,
                                    id.data(), kGraphHashBytes);
      if (order == 0) return layer.first + mid;
      if (order < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  }
  return std::nullopt;
}

GraphHash CommitGraph::id_at(std::uint32_t position) const {
  const Layer& layer = layer_of(position);
  return GraphHash(layer.file.oids.data() + std::size_t{position - layer.first} * kGraphHashBytes,
                   kGraphHashBytes);
}

}  // namespace tandel::velto::git
