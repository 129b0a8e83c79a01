/*
 * Reads a finished index directory for tests. It checks index.bin's header and its ascending table
 * of (gram hash, postings offset) pairs, and decodes each postings.bin record into absolute file
 * ids. From the fixed root at the end of the metadata block it reads the commit, hasher id and
 * paths, and from metadata.json it reads two numbers. Most malformed parts become gtest failures,
 * so the caller still gets whatever was read.
 */
#include "tests/index_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "testing/support.h"

namespace tandel::velto::testing {
namespace {

using tandel::testing::read_file;

constexpr std::size_t kRootBytes = 76;

// Copies with memcpy so unaligned offsets work; a read past the end fails the test and yields a
// zero value.
template <typename T>
T load(const std::string& bytes, std::size_t at) {
  T value{};
  if (at + sizeof(T) > bytes.size()) {
    ADD_FAILURE() << "read past the end at " << at;
    return value;
  }
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

// Each byte gives 7 bits, low group first, and a set high bit means more follow: 0x96 0x01 gives
// 0x16 | 1<<7 = 150. Advances `at` past the value.
std::uint64_t read_leb128(const std::string& bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (unsigned shift = 0; at < bytes.size(); shift += 7) {
    const auto b = static_cast<std::uint8_t>(bytes[at++]);
    value |= std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return value;
  }
  ADD_FAILURE() << "truncated LEB128 value";
  return value;
}

// An 8-byte string representation at `at` inside `block`.
std::string read_string(const std::string& block, std::size_t at) {
  const auto first = static_cast<std::uint8_t>(block[at]);
  // Lead bits 10 mark the out-of-line form. The length is the first byte's low 6 bits plus the
  // next three bytes shifted up by 6, and the offset is relative to `at`. Otherwise the text is
  // inline, up to 8 bytes and cut at 0xFF.
  if ((first & 0xC0) == 0x80) {
    const auto field = load<std::uint32_t>(block, at);
    const std::size_t length = (field & 0x3F) | ((field >> 8) << 6);
    const auto offset = load<std::int32_t>(block, at + 4);
    return block.substr(at + offset, length);
  }
  std::string text = block.substr(at, 8);
  const auto end = text.find('\xFF');
  return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

std::map<std::string, std::set<std::uint32_t>> IndexContents::grams_by_path() const {
  std::map<std::string, std::set<std::uint32_t>> out;
  // Touching each path first keeps paths with no grams as empty sets.
  for (const auto& path : paths) out[path];
  for (const auto& [key, ids] : postings) {
    for (auto id : ids) {
      if (id >= paths.size()) {
        ADD_FAILURE() << "file id " << id << " beyond " << paths.size() << " paths";
        continue;
      }
      out[paths[id]].insert(key);
    }
  }
  return out;
}

IndexContents read_index(const std::filesystem::path& dir) {
  IndexContents out;
  const std::string index = read_file((dir / "index.bin").string());
  const std::string postings = read_file((dir / "postings.bin").string());
  if (index.size() < 16 + kRootBytes) {
    ADD_FAILURE() << "index.bin too short";
    return out;
  }
  EXPECT_EQ(index.substr(0, 4), "VLT2");
  EXPECT_EQ(load<std::uint32_t>(index, 4), 6u);
  const auto entries = load<std::uint32_t>(index, 8);
  const auto metadata_offset = load<std::uint32_t>(index, 12);
  // The table's 8-byte entries start at 16, so the metadata block must follow it directly.
  EXPECT_EQ(metadata_offset, 16 + 8ull * entries);

  std::uint32_t previous_key = 0;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const auto key = load<std::uint32_t>(index, 16 + 8 * i);
    std::size_t at = load<std::uint32_t>(index, 20 + 8 * i);
    if (i > 0) {
      EXPECT_LT(previous_key, key) << "table not ascending";
    }
    previous_key = key;
    EXPECT_EQ(postings.at(at), '\0') << "lead byte";
    ++at;
    const std::uint64_t body = read_leb128(postings, at);
    // A record is a zero byte, a LEB128 body length, then id deltas from 0: deltas 3, 2 give ids
    // 3, 5.
    const std::size_t end = at + body;
    std::vector<std::uint32_t>& ids = out.postings[key];
    std::uint32_t id = 0;
    while (at < end) {
      id += static_cast<std::uint32_t>(read_leb128(postings, at));
      ids.push_back(id);
    }
    EXPECT_EQ(at, end) << "record overruns its length";
  }

  const std::string block = index.substr(metadata_offset);
  // The root is the block's last 76 bytes; at +40 a relative offset leads to the array of 8-byte
  // path strings.
  const std::size_t root = block.size() - kRootBytes;
  out.commit.assign(block.begin() + root, block.begin() + root + 20);
  out.hasher_id = read_string(block, root + 20);
  const auto path_count = load<std::uint32_t>(block, root + 32);
  const std::size_t entry_array = root + 40 + load<std::int32_t>(block, root + 40);
  for (std::uint32_t i = 0; i < path_count; ++i) {
    out.paths.push_back(read_string(block, entry_array + 8 * i));
  }

  const auto metadata =
      nlohmann::json::parse(read_file((dir / "metadata.json").string()), nullptr, false);
  EXPECT_FALSE(metadata.is_discarded()) << "metadata.json is not JSON";
  if (!metadata.is_discarded()) {
    out.version = metadata.value("version", 0ull);
    out.git_revision = metadata.value("git_revision", 0ull);
  }
  return out;
}

}  // namespace tandel::velto::testing
