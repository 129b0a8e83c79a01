#include "velto/format/serialization.h"

#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace tandel::velto {
namespace {

tandel::Status write_u32(std::uint32_t v, platform::BufferedFileWriter& writer) {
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

std::size_t encode_posting_list(std::span<const std::uint32_t> sorted_ids, std::uint8_t* out) {
  // The body goes where a one-byte length leaves it, which fits nearly every
  // list; a longer length moves the body up once.
  std::uint8_t* body = out + 2;
  std::size_t length = 0;
  std::uint32_t previous = 0;
  for (std::uint32_t id : sorted_ids) {
    length += base::leb128::encode_u32(id - previous, body + length);
    previous = id;
  }
  out[0] = 0x00;
  std::uint8_t length_bytes[base::leb128::kMaxBytes64];
  const std::size_t length_size = base::leb128::encode_u64(length, length_bytes);
  if (length_size > 1) std::memmove(out + 1 + length_size, body, length);
  std::memcpy(out + 1, length_bytes, length_size);
  return 1 + length_size + length;
}

tandel::Status write_index_header(std::span<const char, 4> magic, std::uint32_t version,
                                  std::uint32_t entry_count, std::uint32_t metadata_offset,
                                  platform::BufferedFileWriter& writer) {
  RETURN_IF_ERROR(writer.write(std::string_view(magic.data(), magic.size())));
  RETURN_IF_ERROR(write_u32(version, writer));
  RETURN_IF_ERROR(write_u32(entry_count, writer));
  return write_u32(metadata_offset, writer);
}

tandel::Status write_index_entries(std::span<const std::uint32_t> hash_offset_pairs,
                                   platform::BufferedFileWriter& writer) {
  static_assert(std::endian::native == std::endian::little,
                "table entries are written as little-endian u32 arrays");
  return writer.write({reinterpret_cast<const std::uint8_t*>(hash_offset_pairs.data()),
                       hash_offset_pairs.size_bytes()});
}

std::string index_metadata_to_json(const IndexMetadata& metadata) {
  return "{\"version\":" + std::to_string(metadata.version) +
         ",\"git_revision\":" + std::to_string(metadata.git_revision) + "}";
}

tandel::Result<IndexMetadata> parse_index_metadata(std::string_view text) {
  const auto invalid = [](std::string why) {
    return tandel::Error(tandel::ErrorCode::kInvalidArgument, "invalid metadata.json: " + why);
  };
  // The parser would skip a byte order mark and stop at a NUL byte as if the
  // text ended there; valid JSON has neither.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
    return invalid("a byte order mark or a NUL byte");
  }
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return invalid("not one JSON object");
  const auto version = read_unsigned(doc, "version", std::numeric_limits<std::uint32_t>::max());
  if (!version) return invalid("\"version\" missing or out of range");
  const auto revision =
      read_unsigned(doc, "git_revision", std::numeric_limits<std::uint64_t>::max());
  if (!revision) return invalid("\"git_revision\" missing or out of range");
  return IndexMetadata{static_cast<std::uint32_t>(*version), *revision};
}

}  // namespace tandel::velto
