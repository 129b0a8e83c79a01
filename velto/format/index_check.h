// The check that an index directory left by an earlier run is whole: its
// three files are there and agree with each other and with the commit. It
// reads only the fixed parts of the files (index.bin's header, its first and
// last table entries and its root record, the last postings record and
// metadata.json), never the whole table.
#pragma once

#include <filesystem>
#include <string_view>

namespace tandel::velto {

// Whether `dir` holds a complete index of the commit `commit_hex` (40
// lowercase hexadecimal digits):
// - index.bin, postings.bin and metadata.json are regular files (links
//   followed); nothing else is ever opened;
// - metadata.json reads as the current metadata version;
// - index.bin has the magic and version of this format, a metadata offset
//   that matches its entry count, room for the table and the root record,
//   and the commit in its root record;
// - the table's first record starts postings.bin and its last record ends it
//   exactly (an empty table goes with an empty postings.bin).
// Any failure to read only means "no".
bool is_complete_index(const std::filesystem::path& dir, std::string_view commit_hex);

}  // namespace tandel::velto
