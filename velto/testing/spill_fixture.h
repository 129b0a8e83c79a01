// Test helpers shared by the postings store and merge tests: segment bytes
// and draining a merge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "velto/format/disk_index.h"

namespace tandel::velto::testing {

// Encodes each word as four little-endian bytes, as in segment files; for example le32({1, 258})
// gives 01 00 00 00 02 01 00 00.
inline std::vector<std::uint8_t> le32(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return out;
}

// Returns the file's whole content; a file that cannot be opened gives an empty vector.
inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's content with `bytes`; a failure to open or write is not reported.
inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

using Postings = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;

// Everything a stream yields up to its end, or the first error.
struct Drained {
  Postings items;
  std::optional<tandel::Error> error;
};

inline Drained drain(PostingStream& stream) {
  Drained out;
  // Stops when next() yields nothing or at the first error item; items read before the error stay
  // in `items`.
  while (auto item = stream.next()) {
    if (!item->ok()) {
      out.error = item->error();
      break;
    }
    out.items.emplace_back((*item)->key,
                           std::vector<std::uint32_t>((*item)->ids.begin(), (*item)->ids.end()));
  }
  return out;
}

}  // namespace tandel::velto::testing
