#include "velto/format/index_check.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "base/leb128.h"
#include "platform/file_io.h"
#include "velto/format/metadata_archive.h"
#include "velto/format/serialization.h"

namespace tandel::velto {
namespace {

namespace fs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The size of `path` when it is a regular file.
std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

File open(const fs::path& path) {
  auto file = platform::open_for_reading(path);
  return File(file.ok() ? *file : nullptr);
}

// Reads exactly `size` bytes at `position`, or fewer at the end of the file.
std::size_t read_at(std::FILE* file, std::uint64_t position, std::uint8_t* out, std::size_t size) {
  if (!platform::seek_file(file, position).ok()) return 0;
  return std::fread(out, 1, size, file);
}

std::uint32_t u32_at(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::optional<std::array<std::uint8_t, 20>> commit_from_hex(std::string_view hex) {
  std::array<std::uint8_t, 20> out{};
  if (hex.size() != 2 * out.size()) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = digit(hex[2 * i]);
    const int low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

bool metadata_is_current(const fs::path& path) {
  if (!regular_file_size(path)) return false;
  const auto text = platform::read_file(path);
  if (!text.ok()) return false;
  const auto metadata = parse_index_metadata(*text);
  return metadata && metadata->version == kMetadataVersion;
}

// Whether the postings record at `offset` ends exactly at `postings_size`.
bool last_record_ends_file(std::FILE* postings, std::uint64_t offset, std::uint64_t postings_size) {
  std::array<std::uint8_t, 1 + base::leb128::kMaxBytes64> head{};
  const std::size_t got = read_at(postings, offset, head.data(), head.size());
  if (got < 2 || head[0] != 0) return false;
  std::uint64_t body = 0;
  const std::size_t length_bytes = base::leb128::decode_u64(head.data() + 1, got - 1, &body);
  if (length_bytes == 0) return false;
  const std::uint64_t start = offset + 1 + length_bytes;
  return start <= postings_size && body == postings_size - start;
}

}  // namespace

bool is_complete_index(const fs::path& dir, std::string_view commit_hex) {
  const auto commit = commit_from_hex(commit_hex);
  const auto index_size = regular_file_size(dir / kIndexFileName);
  const auto postings_size = regular_file_size(dir / kPostingsFileName);
  if (!commit || !index_size || !postings_size) return false;
  if (!metadata_is_current(dir / kMetadataFileName)) return false;

  const File index = open(dir / kIndexFileName);
  if (!index) return false;
  std::array<std::uint8_t, kIndexHeaderSize> header{};
  if (read_at(index.get(), 0, header.data(), header.size()) != header.size()) return false;
  if (std::memcmp(header.data(), kIndexMagic.data(), kIndexMagic.size()) != 0) return false;
  if (u32_at(&header[4]) != kIndexVersion) return false;
  const std::uint64_t entries = u32_at(&header[8]);
  const std::uint64_t metadata_offset = u32_at(&header[12]);
  if (metadata_offset != kIndexHeaderSize + kIndexEntrySize * entries) return false;
  if (*index_size < metadata_offset + kMetadataRootSize) return false;

  std::array<std::uint8_t, 20> stored_commit{};
  const std::uint64_t root = *index_size - kMetadataRootSize;
  if (read_at(index.get(), root, stored_commit.data(), stored_commit.size()) != 20) return false;
  if (stored_commit != *commit) return false;

  if (entries == 0) return *postings_size == 0;
  std::array<std::uint8_t, kIndexEntrySize> first{}, last{};
  if (read_at(index.get(), kIndexHeaderSize, first.data(), first.size()) != first.size() ||
      read_at(index.get(), metadata_offset - kIndexEntrySize, last.data(), last.size()) !=
          last.size()) {
    return false;
  }
  if (u32_at(&first[4]) != 0) return false;
  const File postings = open(dir / kPostingsFileName);
  return postings && last_record_ends_file(postings.get(), u32_at(&last[4]), *postings_size);
}

}  // namespace tandel::velto
