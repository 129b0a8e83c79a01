#include "velto/git/index_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "velto/git/big_endian.h"

namespace tandel::velto::git {
namespace {

constexpr std::size_t kHeaderBytes = 12;
// ctime, mtime, dev, ino, mode, uid, gid, size: ten 32-bit fields.
constexpr std::size_t kStatBytes = 40;
constexpr std::size_t kIdBytes = 20;
constexpr std::size_t kFlagsBytes = 2;
constexpr std::uint16_t kExtendedFlag = 0x4000;
constexpr unsigned kStageShift = 12;
constexpr std::uint16_t kStageMask = 0x3000;
// A name length field of this value means "this long or longer".
constexpr std::size_t kNameLengthMask = 0xFFF;
constexpr std::size_t kExtensionHeaderBytes = 8;
constexpr std::string_view kSharedIndexPrefix = "sharedindex.";
// An EWAH bitmap's words: a run-length word (bit 0 the run's bit, then 32
// bits of run length in words, then 31 bits of how many literal words
// follow) and its literal words.
constexpr unsigned kWordBits = 64;
constexpr unsigned kRunLengthBits = 32;
// Past every position an index entry can have.
constexpr std::uint64_t kMostBitmapBits = std::uint64_t{1} << 33;

tandel::Error malformed(std::string_view what) {
  return tandel::Error("git index file: " + std::string(what));
}

// Git's order of entry paths: bytewise, a path before its extensions.
int compare_paths(std::string_view a, std::string_view b) {
  const int by_bytes = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (by_bytes != 0) return by_bytes;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Git's variable-length number of version 4 (each continuation adds one
// before the shift, so that every value has one spelling). Nothing when it
// runs past `end` or overflows.
std::optional<std::size_t> read_varint(const unsigned char*& at, const unsigned char* end) {
  if (at == end) return std::nullopt;
  unsigned char c = *at++;
  std::uint64_t value = c & 127;
  while (c & 128) {
    if (at == end || value >= (std::uint64_t{1} << 56)) return std::nullopt;
    c = *at++;
    value = ((value + 1) << 7) | (c & 127);
  }
  return static_cast<std::size_t>(value);
}

// The set bits of an EWAH bitmap as runs of positions, ascending.
class BitRuns {
 public:
  // Reads the bitmap at `at` (its bit count, word count, words and the
  // position of its last run-length word), moving `at` past it.
  static tandel::Result<BitRuns> read(const unsigned char*& at, const unsigned char* end) {
    if (end - at < 8) return malformed("link extension bitmap cut short");
    const std::uint64_t words = be32(at + 4);
    at += 8;
    if (static_cast<std::uint64_t>(end - at) < words * 8 + 4) {
      return malformed("link extension bitmap cut short");
    }
    BitRuns bits;
    std::uint64_t position = 0;
    for (std::uint64_t i = 0; i < words;) {
      const std::uint64_t marker = be64(at + 8 * i++);
      const std::uint64_t run = ((marker >> 1) & ((std::uint64_t{1} << kRunLengthBits) - 1));
      const std::uint64_t literals = marker >> (1 + kRunLengthBits);
      if (run * kWordBits > kMostBitmapBits - position) {
        return malformed("link extension bitmap too long");
      }
      if (marker & 1) bits.add(position, run * kWordBits);
      position += run * kWordBits;
      if (literals > words - i) return malformed("link extension bitmap cut short");
      if (literals * kWordBits > kMostBitmapBits - position) {
        return malformed("link extension bitmap too long");
      }
      for (std::uint64_t k = 0; k < literals; ++k, position += kWordBits) {
        const std::uint64_t word = be64(at + 8 * i++);
        for (unsigned b = 0; b < kWordBits; ++b) {
          if ((word >> b) & 1) bits.add(position + b, 1);
        }
      }
    }
    at += words * 8 + 4;
    return bits;
  }

  std::uint64_t count() const { return count_; }
  // One past the highest set position; 0 when none is set.
  std::uint64_t end() const { return runs_.empty() ? 0 : runs_.back().start + runs_.back().length; }
  bool contains(std::uint64_t position) const {
    const Run* run = run_at(position);
    return run != nullptr && position < run->start + run->length;
  }
  // How many set positions come before `position`.
  std::uint64_t rank(std::uint64_t position) const {
    const Run* run = run_at(position);
    if (run == nullptr) return 0;
    return run->before + std::min(position - run->start, run->length);
  }

 private:
  struct Run {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t before = 0;  // set positions in the runs before this one
  };

  void add(std::uint64_t start, std::uint64_t length) {
    if (length == 0) return;
    if (!runs_.empty() && runs_.back().start + runs_.back().length == start) {
      runs_.back().length += length;
    } else {
      runs_.push_back({start, length, count_});
    }
    count_ += length;
  }
  // The last run that starts at or before `position`.
  const Run* run_at(std::uint64_t position) const {
    auto after = std::upper_bound(runs_.begin(), runs_.end(), position,
                                  [](std::uint64_t p, const Run& r) { return p < r.start; });
    return after == runs_.begin() ? nullptr : &*(after - 1);
  }

  std::vector<Run> runs_;
  std::uint64_t count_ = 0;
};

// A split index's "link" extension: the shared index it builds on, and which
// of the shared index's entries it deletes and which it replaces with its
// own first entries.
struct Link {
  std::string shared_name;  // empty: the index needs no shared index
  BitRuns deleted;
  BitRuns replaced;
};

tandel::Result<Link> read_link(const unsigned char* at, const unsigned char* end) {
  if (static_cast<std::size_t>(end - at) < kIdBytes) return malformed("link extension cut short");
  Link link;
  static constexpr char kHex[] = "0123456789abcdef";
  bool all_zero = true;
  std::string hex;
  for (std::size_t i = 0; i < kIdBytes; ++i) {
    all_zero = all_zero && at[i] == 0;
    hex.push_back(kHex[at[i] >> 4]);
    hex.push_back(kHex[at[i] & 15]);
  }
  if (!all_zero) link.shared_name = std::string(kSharedIndexPrefix) + hex;
  at += kIdBytes;
  if (at == end) return link;
  ASSIGN_OR_RETURN(deleted, BitRuns::read(at, end));
  ASSIGN_OR_RETURN(replaced, BitRuns::read(at, end));
  if (at != end) return malformed("link extension longer than its bitmaps");
  link.deleted = std::move(deleted);
  link.replaced = std::move(replaced);
  return link;
}

// One entry as the walk sees it: its position, path, stage and object id
// (in the file's bytes). The path lasts only while the entry is visited.
struct Entry {
  std::uint32_t position;
  std::string_view name;
  int stage;
  const unsigned char* id;
};

// An entry of the path looked up.
struct Found {
  std::uint32_t position;
  int stage;
  const unsigned char* id;
};

// What the walk over one index file found beside its entries.
struct IndexFileShape {
  std::uint32_t entries = 0;
  std::optional<Link> link;
  // The last position whose entry does not come after the one before it in
  // git's order (0: every entry does).
  std::uint32_t last_disorder = 0;
  // How many entries have an empty path, and the last position of one.
  std::uint32_t unnamed = 0;
  std::uint32_t last_unnamed = 0;
};

// Walks the entries of the index file `bytes`, handing each to `visit`
// (which answers whether to go on), then reads its extensions unless the
// walk was stopped.
template <typename Visit>
tandel::Result<IndexFileShape> walk_index_file(std::string_view bytes, Visit&& visit) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = begin + bytes.size();
  if (bytes.size() < kHeaderBytes || std::memcmp(begin, "DIRC", 4) != 0) {
    return malformed("no index signature");
  }
  const std::uint32_t version = be32(begin + 4);
  if (version < 2 || version > 4) return malformed("unknown version");
  IndexFileShape shape;
  shape.entries = be32(begin + 8);

  std::string name;      // the current entry's path
  std::string previous;  // the one before, in version 4 the base of the next
  int previous_stage = -1;
  const unsigned char* at = begin + kHeaderBytes;
  for (std::uint32_t i = 0; i < shape.entries; ++i) {
    const unsigned char* const entry = at;
    const std::size_t fixed = kStatBytes + kIdBytes + kFlagsBytes;
    if (static_cast<std::size_t>(end - at) < fixed) return malformed("entry cut short");
    const std::uint16_t flags = be16(at + kStatBytes + kIdBytes);
    at += fixed;
    if (flags & kExtendedFlag) {
      if (version < 3) return malformed("extended flags before version 3");
      if (end - at < 2) return malformed("entry cut short");
      at += 2;
    }
    const std::size_t length_field = flags & kNameLengthMask;
    if (version == 4) {
      const std::optional<std::size_t> strip = read_varint(at, end);
      if (!strip || *strip > previous.size()) return malformed("bad path prefix");
      const auto* nul = static_cast<const unsigned char*>(std::memchr(at, 0, end - at));
      if (nul == nullptr) return malformed("entry cut short");
      name.assign(previous, 0, previous.size() - *strip);
      name.append(reinterpret_cast<const char*>(at), nul - at);
      at = nul + 1;
    } else {
      const auto* nul = static_cast<const unsigned char*>(std::memchr(at, 0, end - at));
      if (nul == nullptr) return malformed("entry cut short");
      name.assign(reinterpret_cast<const char*>(at), nul - at);
      // The entry is padded with one to eight NULs to a multiple of 8 bytes.
      const std::size_t padded = (static_cast<std::size_t>(at - entry) + name.size() + 8) & ~7u;
      if (static_cast<std::size_t>(end - entry) < padded) return malformed("entry cut short");
      at = entry + padded;
    }
    if (length_field < kNameLengthMask ? name.size() != length_field
                                       : name.size() < kNameLengthMask) {
      return malformed("path length differs from its field");
    }
    const int stage = (flags & kStageMask) >> kStageShift;
    const int order = compare_paths(previous, name);
    if (i > 0 && (order > 0 || (order == 0 && stage <= previous_stage))) shape.last_disorder = i;
    if (name.empty()) {
      ++shape.unnamed;
      shape.last_unnamed = i;
    }
    if (!visit(Entry{i, name, stage, entry + kStatBytes})) return shape;
    previous.swap(name);
    previous_stage = stage;
  }
  // Extensions, up to the checksum: a signature, a big-endian size, the
  // data. One whose signature does not start with A-Z must be understood to
  // read the index right: of those, this reader knows the split index's
  // link and the sparse index's mark, whose collapsed directories are
  // entries like any other here.
  if (static_cast<std::size_t>(end - at) < kIdBytes) return malformed("checksum cut short");
  const unsigned char* const extensions_end = end - kIdBytes;
  while (at < extensions_end) {
    if (extensions_end - at < static_cast<std::ptrdiff_t>(kExtensionHeaderBytes)) {
      return malformed("extension cut short");
    }
    const std::string_view signature(reinterpret_cast<const char*>(at), 4);
    const std::uint32_t size = be32(at + 4);
    if (static_cast<std::size_t>(extensions_end - at) - kExtensionHeaderBytes < size) {
      return malformed("extension cut short");
    }
    const unsigned char* const data = at + kExtensionHeaderBytes;
    if (signature == "link") {
      if (shape.link) return malformed("two link extensions");
      ASSIGN_OR_RETURN(link, read_link(data, data + size));
      shape.link = std::move(link);
    } else if ((at[0] < 'A' || at[0] > 'Z') && signature != "sdir") {
      return malformed("extension this reader does not know");
    }
    at = data + size;
  }
  return shape;
}

void note(IndexFileMatch& match, int stage, const unsigned char* id) {
  if (stage != 0 && stage != 2) return;
  git_oid oid;
  std::memcpy(oid.id, id, kIdBytes);
  (stage == 0 ? match.merged : match.ours) = oid;
}

// The stage and id of the split index's entry at `position`.
tandel::Result<std::pair<int, const unsigned char*>> entry_at(std::string_view bytes,
                                                              std::uint32_t position) {
  std::pair<int, const unsigned char*> found{0, nullptr};
  RETURN_IF_ERROR(walk_index_file(bytes, [&](const Entry& entry) {
    if (entry.position < position) return true;
    found = {entry.stage, entry.id};
    return false;
  }));
  if (found.second == nullptr) return malformed("link extension replaces a missing entry");
  return found;
}

}  // namespace

tandel::Result<IndexFileMatch> find_index_file_entry(std::string_view bytes, std::string_view path,
                                                     const SharedIndexSource& shared_index) {
  // The path's entries, with their positions: in a split index only those
  // past its replacements are its own.
  std::vector<Found> matches;
  ASSIGN_OR_RETURN(shape, walk_index_file(bytes, [&](const Entry& entry) {
                     if (entry.name == path)
                       matches.push_back({entry.position, entry.stage, entry.id});
                     return true;
                   }));
  IndexFileMatch match;
  if (!shape.link || shape.link->shared_name.empty()) {
    if (shape.last_disorder != 0) return malformed("entries out of order");
    for (const Found& entry : matches) note(match, entry.stage, entry.id);
    return match;
  }

  // A split index: its first entries, without paths, replace the shared
  // entries its replace bitmap marks, in order; the rest, in order among
  // themselves, are added. Deleted shared entries are gone, replaced or not.
  const Link& link = *shape.link;
  const std::uint64_t replacements = link.replaced.count();
  if (replacements != shape.unnamed ||
      (replacements > 0 && shape.last_unnamed + 1 != replacements)) {
    return malformed("link extension does not fit the entries without paths");
  }
  if (shape.last_disorder > replacements) return malformed("entries out of order");
  if (!shared_index) return malformed("split index without its shared index");
  auto shared = shared_index(link.shared_name);
  if (!shared.ok()) return std::move(shared).error();

  std::vector<Found> shared_matches;
  ASSIGN_OR_RETURN(base, walk_index_file(*shared, [&](const Entry& entry) {
                     if (entry.name == path) {
                       shared_matches.push_back({entry.position, entry.stage, entry.id});
                     }
                     return true;
                   }));
  if (base.link) return malformed("shared index is itself split");
  if (base.last_disorder != 0) return malformed("shared index entries out of order");
  if (link.deleted.end() > base.entries || link.replaced.end() > base.entries) {
    return malformed("link extension marks entries the shared index does not have");
  }
  for (const Found& entry : shared_matches) {
    if (link.deleted.contains(entry.position)) continue;
    if (!link.replaced.contains(entry.position)) {
      note(match, entry.stage, entry.id);
      continue;
    }
    ASSIGN_OR_RETURN(
        replacement,
        entry_at(bytes, static_cast<std::uint32_t>(link.replaced.rank(entry.position))));
    note(match, replacement.first, replacement.second);
  }
  for (const Found& entry : matches) {
    if (entry.position >= replacements) note(match, entry.stage, entry.id);
  }
  return match;
}

}  // namespace tandel::velto::git
