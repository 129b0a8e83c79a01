// The index reader: reads back what the index writer wrote. The parsers take
// the files' bytes and do no I/O; `read_index` reads the three files of an
// index directory and parses them.
//
// Every offset, length and count is checked against the bytes at hand: a
// malformed file is kInvalidArgument naming the file and what is wrong, never
// a read out of bounds.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "velto/format/metadata_archive.h"
#include "velto/format/serialization.h"

namespace tandel::velto {

// Gram hash -> its file ids, ascending.
using PostingsByKey = std::map<std::uint32_t, std::vector<std::uint32_t>>;

// The table of index.bin (its header, then ascending (gram hash, offset)
// pairs) resolved against postings.bin, whose records lie back to back in
// table order and fill the file. Returns the metadata block's offset in
// index.bin with the postings.
struct IndexTable {
  std::uint32_t metadata_offset = 0;
  PostingsByKey postings;
};
tandel::Result<IndexTable> parse_index_table(std::string_view index_bin,
                                             std::string_view postings_bin);

// The metadata block at the end of index.bin (metadata_archive.h); the
// path hash table is not read back.
tandel::Result<MetadataRoot> parse_metadata_block(std::string_view block);

struct IndexContents {
  MetadataRoot metadata;
  PostingsByKey postings;
  IndexMetadata json;  // metadata.json

  // What an index says whatever order workers finished files in: each path
  // with the gram hashes whose lists hold its id. An id without a path is
  // an error.
  tandel::Result<std::map<std::string, std::set<std::uint32_t>>> grams_by_path() const;
};

// Reads and parses the index directory `dir`.
tandel::Result<IndexContents> read_index(const std::string& dir);

}  // namespace tandel::velto
