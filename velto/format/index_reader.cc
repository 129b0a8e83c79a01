/*
 * Parses a whole index into memory. parse_index_table checks index.bin's header and walks its
 * table, requiring strictly ascending keys and postings records that follow one another from
 * offset zero to the end of postings.bin. parse_metadata_block decodes the root record at the end
 * of the bytes after the table, following relative offsets to the paths and the id list. Bytes
 * guards every read, so any input gives a value or an error naming the file; read_index chains the
 * parsers with metadata.json.
 */
#include "velto/format/index_reader.h"

#include <cstring>
#include <string>
#include <utility>

#include "base/leb128.h"
#include "base/paths.h"
#include "platform/file_io.h"

namespace tandel::velto {
namespace {

constexpr std::uint8_t kPostingsLeadByte = 0x00;

// Offsets of the root record's fields.
constexpr std::size_t kRootHasher = 20;
constexpr std::size_t kRootPathCount = 32;
constexpr std::size_t kRootEntries = 40;
constexpr std::size_t kRootHasParent = 44;
constexpr std::size_t kRootParent = 45;
constexpr std::size_t kRootValues = 68;
constexpr std::size_t kRootValueCount = 72;

tandel::Error malformed(std::string_view file, std::string why) {
  return tandel::Error(tandel::ErrorCode::kInvalidArgument,
                       std::string(file) + " is malformed: " + std::move(why));
}

// Bounds-checked little-endian reads from one file's bytes.
class Bytes {
 public:
  Bytes(std::string_view bytes, std::string_view file) : bytes_(bytes), file_(file) {}

  std::size_t size() const { return bytes_.size(); }
  // Compares `length` with what remains after `at` instead of adding, so at + length can never
  // overflow size_t.
  bool fits(std::size_t at, std::size_t length) const {
    return at <= bytes_.size() && length <= bytes_.size() - at;
  }

  template <typename T>
  tandel::Result<T> load(std::size_t at) const {
    if (!fits(at, sizeof(T)))
      return error("a field at " + std::to_string(at) + " lies past the end");
    T value;
    std::memcpy(&value, bytes_.data() + at, sizeof(T));
    return value;
  }

  // `from` + the i32 stored at `at`, checked to lie inside the bytes.
  tandel::Result<std::size_t> relative(std::size_t at, std::size_t from) const {
    ASSIGN_OR_RETURN(offset, load<std::int32_t>(at));
    // Widened to 64 bits before adding, so a negative result shows as negative: from 100 a stored
    // -40 gives 60, while -120 is rejected. A target equal to the size is allowed.
    const auto target = static_cast<std::int64_t>(from) + offset;
    if (target < 0 || static_cast<std::uint64_t>(target) > bytes_.size()) {
      return error("an offset at " + std::to_string(at) + " points outside the block");
    }
    return static_cast<std::size_t>(target);
  }

  // An 8-byte string representation: inline text padded with 0xFF, or a
  // length and the text's offset from the representation's start (first
  // byte 0b10xxxxxx).
  tandel::Result<std::string> string_at(std::size_t at) const {
    ASSIGN_OR_RETURN(first, load<std::uint8_t>(at));
    if ((first & 0xC0) == 0x80) {
      ASSIGN_OR_RETURN(field, load<std::uint32_t>(at));
      // The length is the field's low 6 bits, below the tag bits, plus its bits from 8 up shifted
      // down by two: a field of 0x185 gives 5 | 1 << 6 = 69.
      const std::size_t length = (field & 0x3F) | ((field >> 8) << 6);
      ASSIGN_OR_RETURN(text_at, relative(at + 4, at));
      if (!fits(text_at, length)) return error("a text at " + std::to_string(at) + " overruns");
      return std::string(bytes_.substr(text_at, length));
    }
    if (!fits(at, kInlineTextLength)) return error("a text at " + std::to_string(at) + " overruns");
    const std::string_view text = bytes_.substr(at, kInlineTextLength);
    // The text ends at the first padding byte; with none, all kInlineTextLength bytes are text.
    return std::string(text.substr(0, text.find(static_cast<char>(kInlineTextPadding))));
  }

  tandel::Error error(std::string why) const { return malformed(file_, std::move(why)); }

 private:
  std::string_view bytes_;
  std::string_view file_;
};

// The ids of the record at `at`; `at` moves past it.
tandel::Result<std::vector<std::uint32_t>> parse_record(std::string_view postings,
                                                        std::size_t& at) {
  const Bytes bytes(postings, kPostingsFileName);
  const auto* p = reinterpret_cast<const std::uint8_t*>(postings.data());
  ASSIGN_OR_RETURN(lead, bytes.load<std::uint8_t>(at));
  if (lead != kPostingsLeadByte)
    return bytes.error("a record at " + std::to_string(at) + " has a bad lead byte");
  ++at;
  std::uint64_t body = 0;
  // The body length is a LEB128 u64 read only from the bytes left; zero bytes consumed means it
  // ran off the end or was malformed.
  const std::size_t n = base::leb128::decode_u64(p + at, postings.size() - at, &body);
  if (n == 0) return bytes.error("a record length at " + std::to_string(at) + " is malformed");
  at += n;
  if (body > postings.size() - at)
    return bytes.error("a record at " + std::to_string(at) + " overruns");
  const std::size_t end = at + static_cast<std::size_t>(body);
  std::vector<std::uint32_t> ids;
  std::uint64_t id = 0;
  while (at < end) {
    std::uint32_t delta = 0;
    // Each id is a LEB128 delta from the previous one, decoded only within the body so none
    // straddles the record's end: a body of 3, 2, 5 gives ids 3, 5, 10.
    const std::size_t m = base::leb128::decode_u32(p + at, end - at, &delta);
    if (m == 0) return bytes.error("an id at " + std::to_string(at) + " is malformed");
    at += m;
    id += delta;
    // Sums are kept in 64 bits to catch passing the u32 range; a zero delta is allowed only first,
    // for id 0, so ids stay strictly ascending with no duplicates.
    if (id > UINT32_MAX || (!ids.empty() && delta == 0)) {
      return bytes.error("ids at " + std::to_string(at) + " are not ascending 32-bit values");
    }
    ids.push_back(static_cast<std::uint32_t>(id));
  }
  return ids;
}

}  // namespace

tandel::Result<IndexTable> parse_index_table(std::string_view index_bin,
                                             std::string_view postings_bin) {
  const Bytes index(index_bin, kIndexFileName);
  if (!index.fits(0, kIndexHeaderSize) ||
      index_bin.substr(0, kIndexMagic.size()) !=
          std::string_view(kIndexMagic.data(), kIndexMagic.size())) {
    return index.error("no index header");
  }
  ASSIGN_OR_RETURN(version, index.load<std::uint32_t>(4));
  if (version != kIndexVersion) return index.error("version " + std::to_string(version));
  ASSIGN_OR_RETURN(entries, index.load<std::uint32_t>(8));
  ASSIGN_OR_RETURN(metadata_offset, index.load<std::uint32_t>(12));
  // Computed in 64 bits so a huge entry count cannot wrap to the stored offset; the offset being
  // within the file also keeps every entry load below inside index.bin.
  if (metadata_offset != kIndexHeaderSize + std::uint64_t{kIndexEntrySize} * entries ||
      metadata_offset > index.size()) {
    return index.error("the metadata offset does not follow the table");
  }
  IndexTable table;
  table.metadata_offset = metadata_offset;
  std::size_t record_end = 0;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t at = kIndexHeaderSize + std::size_t{kIndexEntrySize} * i;
    ASSIGN_OR_RETURN(key, index.load<std::uint32_t>(at));
    ASSIGN_OR_RETURN(offset, index.load<std::uint32_t>(at + 4));
    // Keys arrive in ascending order, so the map's last key is the previous entry's; an equal key
    // is rejected as a duplicate.
    if (!table.postings.empty() && table.postings.rbegin()->first >= key) {
      return index.error("the table is not in ascending gram-hash order");
    }
    // record_end starts at zero and parse_record advances it, so entry i's offset must equal where
    // entry i - 1's record ended.
    if (offset != record_end) {
      return index.error("the record of entry " + std::to_string(i) +
                         " does not follow the one before");
    }
    ASSIGN_OR_RETURN(ids, parse_record(postings_bin, record_end));
    table.postings.emplace(key, std::move(ids));
  }
  if (record_end != postings_bin.size()) {
    return malformed(kPostingsFileName, "bytes follow the last record");
  }
  return table;
}

tandel::Result<MetadataRoot> parse_metadata_block(std::string_view block) {
  const Bytes bytes(block, kIndexFileName);
  if (block.size() < kMetadataRootSize) return bytes.error("the metadata block is too short");
  // The root record is the block's last kMetadataRootSize bytes; its first bytes are the commit.
  const std::size_t root = block.size() - kMetadataRootSize;
  MetadataRoot out;
  std::memcpy(out.commit.data(), block.data() + root, out.commit.size());
  ASSIGN_OR_RETURN(hasher_id, bytes.string_at(root + kRootHasher));
  out.hasher_id = std::move(hasher_id);

  ASSIGN_OR_RETURN(path_count, bytes.load<std::uint32_t>(root + kRootPathCount));
  ASSIGN_OR_RETURN(entries, bytes.relative(root + kRootEntries, root + kRootEntries));
  // The whole array of kInlineTextLength-byte representations is checked, in 64 bits, before
  // reserve, so a huge count is refused rather than allocated.
  if (!bytes.fits(entries, std::uint64_t{kInlineTextLength} * path_count)) {
    return bytes.error("the path entries overrun the block");
  }
  out.paths.reserve(path_count);
  for (std::uint32_t i = 0; i < path_count; ++i) {
    // Each path has its own representation; an out-of-line one counts its offset from its own
    // slot, not from the array.
    ASSIGN_OR_RETURN(path, bytes.string_at(entries + kInlineTextLength * i));
    out.paths.push_back(std::move(path));
  }

  ASSIGN_OR_RETURN(has_parent, bytes.load<std::uint8_t>(root + kRootHasParent));
  if (has_parent > 1) return bytes.error("the parent flag is neither 0 nor 1");
  if (has_parent == 1) {
    CommitId parent;
    std::memcpy(parent.data(), block.data() + root + kRootParent, parent.size());
    out.parent = parent;
  }

  ASSIGN_OR_RETURN(value_count, bytes.load<std::uint32_t>(root + kRootValueCount));
  ASSIGN_OR_RETURN(values, bytes.relative(root + kRootValues, root + kRootValues));
  if (!bytes.fits(values, std::uint64_t{sizeof(std::uint32_t)} * value_count)) {
    return bytes.error("the id list overruns the block");
  }
  out.id_list.resize(value_count);
  if (value_count > 0) {
    // Skipped when empty, where id_list.data() may be null.
    std::memcpy(out.id_list.data(), block.data() + values, sizeof(std::uint32_t) * value_count);
  }
  return out;
}

tandel::Result<std::map<std::string, std::set<std::uint32_t>>> IndexContents::grams_by_path()
    const {
  std::map<std::string, std::set<std::uint32_t>> out;
  // Inserting each path first keeps paths with no grams as empty sets; a repeated path shares one
  // entry.
  for (const std::string& path : metadata.paths) out[path];
  for (const auto& [key, ids] : postings) {
    for (std::uint32_t id : ids) {
      // Ids index metadata.paths, so one at or past its size is an error instead of an
      // out-of-range read.
      if (id >= metadata.paths.size()) {
        return malformed(kIndexFileName, "file id " + std::to_string(id) + " has no path");
      }
      out[metadata.paths[id]].insert(key);
    }
  }
  return out;
}

tandel::Result<IndexContents> read_index(const std::string& dir) {
  ASSIGN_OR_RETURN(index_bin, platform::read_file(base::join_path(dir, kIndexFileName)));
  ASSIGN_OR_RETURN(postings_bin, platform::read_file(base::join_path(dir, kPostingsFileName)));
  ASSIGN_OR_RETURN(json, platform::read_file(base::join_path(dir, kMetadataFileName)));
  // The metadata block is what follows the table, up to the end of index.bin, so the root record
  // is found at index.bin's end.
  ASSIGN_OR_RETURN(table, parse_index_table(index_bin, postings_bin));
  ASSIGN_OR_RETURN(metadata,
                   parse_metadata_block(std::string_view(index_bin).substr(table.metadata_offset)));
  ASSIGN_OR_RETURN(parsed_json, parse_index_metadata(json));
  return IndexContents{std::move(metadata), std::move(table.postings), parsed_json};
}

}  // namespace tandel::velto
