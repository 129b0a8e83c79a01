#include "velto/serialization.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace velto {
namespace {

tandel::Status write_u32(std::uint32_t v, BufferedFileWriter& writer) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                 static_cast<std::uint8_t>(v >> 16),
                                 static_cast<std::uint8_t>(v >> 24)};
  return writer.write(bytes);
}

// The value of `key` in `object` when it is a non-negative integer not above `max`.
std::optional<std::uint64_t> read_unsigned(const nlohmann::json& object, const char* key,
                                           std::uint64_t max) {
  const auto it = object.find(key);
  // Only a literal without sign, fraction or exponent parses as unsigned;
  // "-0" is signed and "4.0" is a float, and both are refused.
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto value = it->get<std::uint64_t>();
  if (value > max) return std::nullopt;
  return value;
}

}  // namespace

PostingRecord encode_posting_list(std::span<const std::uint32_t> sorted_ids,
                                  std::vector<std::uint8_t>& scratch) {
  // Sized for the longest encoding, then written through a raw pointer: one
  // growth check per list instead of one per id. The buffer only grows, so
  // its bytes are initialised once.
  const std::size_t longest = sorted_ids.size() * leb128::kMaxBytes32;
  if (scratch.size() < longest) scratch.resize(longest);
  std::uint8_t* out = scratch.data();
  std::size_t length = 0;
  std::uint32_t previous = 0;
  for (std::uint32_t id : sorted_ids) {
    length += leb128::encode_u32(id - previous, out + length);
    previous = id;
  }
  PostingRecord record;
  record.head[0] = 0x00;
  record.head_size = 1 + leb128::encode_u64(length, record.head.data() + 1);
  record.body = std::span<const std::uint8_t>(out, length);
  return record;
}

tandel::Status write_index_header(std::span<const char, 4> magic, std::uint32_t version,
                                  std::uint32_t entry_count, std::uint32_t metadata_offset,
                                  BufferedFileWriter& writer) {
  TANDEL_CHECK(writer.write(std::string_view(magic.data(), magic.size())));
  TANDEL_CHECK(write_u32(version, writer));
  TANDEL_CHECK(write_u32(entry_count, writer));
  return write_u32(metadata_offset, writer);
}

tandel::Status write_index_entry(std::uint32_t gram_hash, std::uint32_t postings_offset,
                                 BufferedFileWriter& writer) {
  TANDEL_CHECK(write_u32(gram_hash, writer));
  return write_u32(postings_offset, writer);
}

std::string index_metadata_to_json(const IndexMetadata& metadata) {
  return "{\"version\":" + std::to_string(metadata.version) +
         ",\"git_revision\":" + std::to_string(metadata.git_revision) + "}";
}

std::optional<IndexMetadata> parse_index_metadata(std::string_view text) {
  // The parser would skip a byte order mark and stop at a NUL byte as if the
  // text ended there; valid JSON has neither.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto version = read_unsigned(doc, "version", std::numeric_limits<std::uint32_t>::max());
  const auto revision =
      read_unsigned(doc, "git_revision", std::numeric_limits<std::uint64_t>::max());
  if (!version || !revision) return std::nullopt;
  return IndexMetadata{static_cast<std::uint32_t>(*version), *revision};
}

}  // namespace velto
