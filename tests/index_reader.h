// A small reader of a finished index directory, for tests: the paths in
// file-id order from index.bin's metadata block, every gram hash with its ids
// from the table and postings.bin, and metadata.json's two numbers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tandel::velto::testing {

struct IndexContents {
  std::string hasher_id;
  std::vector<std::uint8_t> commit;  // 20 bytes
  std::vector<std::string> paths;    // position = file id
  std::map<std::uint32_t, std::vector<std::uint32_t>> postings;
  std::uint64_t version = 0;
  std::uint64_t git_revision = 0;

  // What an index says whatever order workers finished files in: each path
  // with the gram hashes whose lists hold its id.
  std::map<std::string, std::set<std::uint32_t>> grams_by_path() const;
};

// Reads `dir`; any malformed part fails the calling test.
IndexContents read_index(const std::filesystem::path& dir);

}  // namespace tandel::velto::testing
