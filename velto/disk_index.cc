/*
 * Writes a commit's search index to disk and hands back a DiskIndex for it. A posting stream is
 * drained into postings.bin, which yields the table of gram hashes and offsets. That table and the
 * archived metadata go into index.bin, and a JSON metadata file records the format version and
 * revision. serialize_streaming_with_parent returns an existing final directory when can_reuse
 * accepts it; otherwise it writes everything into a uniquely named staging directory, which
 * finalize_staging renames into place. A failed write removes the staging directory, and a failed
 * rename still succeeds when something already sits at the final path.
 */
#include "velto/disk_index.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>

#include "platform/platform.h"
#include "velto/file_io.h"
#include "velto/metadata_archive.h"
#include "velto/serialization.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

// Exit status given to fatal_invariant when a caller breaks a precondition of these functions.
constexpr int kInvariantExitStatus = 101;
constexpr std::size_t kPostingsBufferBytes = 4 * 1024 * 1024;
constexpr std::size_t kIndexBufferBytes = 1024 * 1024;

// One generator per thread, seeded once from the platform's random bytes, falling back to
// std::random_device when that call fails; here it only supplies the random part of staging
// directory names.
std::uint64_t random_u64() {
  thread_local std::mt19937_64 generator = [] {
    std::uint64_t seed = 0;
    if (!tandel::platform::random_bytes(&seed, sizeof seed).ok()) {
      seed = std::random_device{}();
    }
    return std::mt19937_64(seed);
  }();
  return generator();
}

tandel::Error os_error(const std::error_code& code) {
  return tandel::Error(tandel::platform::os_error_text(code.value()));
}

// Lowercase, two digits per byte, high nibble first: {0x0a, 0xff} gives "0aff".
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  return hex;
}

// Copies exactly id.size() bytes, so `bytes` must hold at least that many;
// serialize_streaming_with_parent enforces exact lengths before any call.
CommitId to_commit_id(std::span<const std::uint8_t> bytes) {
  CommitId id;
  std::copy_n(bytes.begin(), id.size(), id.begin());
  return id;
}

// Any error, such as a missing path or no permission, is folded into false.
bool is_regular_file_at(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// Whether `final_dir` holds a complete index of the current metadata version.
// Any failure only means "no".
bool can_reuse(const fs::path& final_dir) {
  if (!is_regular_file_at(final_dir / kIndexFileName)) return false;
  if (!is_regular_file_at(final_dir / kPostingsFileName)) return false;
  const auto text = read_file(final_dir / kMetadataFileName);
  // The reader refuses text that is not valid UTF-8.
  if (!text.ok()) return false;
  const auto metadata = parse_index_metadata(*text);
  // A metadata file that does not parse, or that names another version, makes the directory get
  // rebuilt.
  return metadata && metadata->version == kMetadataVersion;
}

// One row of index.bin's table: a gram hash and the byte offset of its posting record in
// postings.bin, narrowed to 32 bits.
struct TableEntry {
  std::uint32_t gram_hash;
  std::uint32_t postings_offset;
};

// Streams the merge into postings.bin and returns the table of index.bin.
tandel::Result<std::vector<TableEntry>> write_postings(const fs::path& path,
                                                       PostingStream& stream) {
  auto created = BufferedFileWriter::create(path, kPostingsBufferBytes);
  if (!created.ok()) return std::move(created).error().context("failed to create postings file");
  BufferedFileWriter writer = std::move(created).value();

  std::vector<TableEntry> table;
  std::vector<std::uint8_t> scratch;
  std::uint64_t offset = 0;
  // Rows follow the order in which the merge yields keys, and offsets never decrease because each
  // record's size is added after its row.
  while (auto item = stream.next()) {
    if (!item->ok()) return std::move(*item).error();
    MergeItem& merged = item->value();
    // Lists are encoded in sorted order; the sort is skipped when the merge already delivered them
    // sorted.
    if (!std::is_sorted(merged.ids.begin(), merged.ids.end())) {
      std::sort(merged.ids.begin(), merged.ids.end());
    }
    // The row records the offset before the record is written, so it points at the record's head.
    table.push_back({merged.key, static_cast<std::uint32_t>(offset)});
    const PostingRecord record = encode_posting_list(merged.ids, scratch);
    TANDEL_CHECK(writer.write(record.head_bytes()));
    TANDEL_CHECK(writer.write(record.body));
    // A record that would end past the limit fails the build, and the caller then removes the
    // whole staging directory.
    TANDEL_CHECK(check_posting_record(offset, record.size()));
    offset += record.size();
  }
  TANDEL_CHECK(writer.close());
  return table;
}

// Lays out index.bin as a header, one entry per table row, then the metadata block; the header's
// last size argument is where that block starts, e.g. 3 rows give kIndexHeaderSize + 3 *
// kIndexEntrySize.
tandel::Status write_index_file(const fs::path& path, const std::vector<TableEntry>& table,
                                const MetadataRoot& root) {
  auto created = BufferedFileWriter::create(path, kIndexBufferBytes);
  if (!created.ok()) return std::move(created).error().context("failed to create index file");
  BufferedFileWriter writer = std::move(created).value();

  // Checked before the count is narrowed to 32 bits on the next line.
  TANDEL_CHECK(check_table_size(table.size()));
  const auto entries = static_cast<std::uint32_t>(table.size());
  TANDEL_CHECK(write_index_header(kIndexMagic, kIndexVersion, entries,
                                  kIndexHeaderSize + kIndexEntrySize * entries, writer));
  for (const TableEntry& entry : table) {
    TANDEL_CHECK(write_index_entry(entry.gram_hash, entry.postings_offset, writer));
  }
  auto block = archive_metadata(root);
  // The archiver's own error is replaced by this plain message.
  if (!block.ok()) return tandel::Error("failed to serialize metadata");
  TANDEL_CHECK(writer.write(*block));
  return writer.close();
}

// Writes the three files into the staging directory of `index`.
tandel::Status write_staged_files(const DiskIndex& index, std::span<const std::uint8_t> commit_sha,
                                  std::uint64_t commit_git_revision,
                                  std::vector<std::string> files,
                                  std::unique_ptr<PostingStream> posting_stream,
                                  std::string_view hasher_id, std::vector<std::uint32_t> id_list,
                                  std::optional<std::span<const std::uint8_t>> parent_sha) {
  // Postings must come first, since the table for index.bin exists only once the stream is
  // drained.
  TANDEL_TRY(table, write_postings(index.write_dir() / kPostingsFileName, *posting_stream));
  // Dropping the merge removes its spill directory before the rest is written.
  posting_stream.reset();

  MetadataRoot root;
  // The caller checked both lengths against CommitId, so these copies stay in bounds.
  root.commit = to_commit_id(commit_sha);
  root.hasher_id = std::string(hasher_id);
  root.paths = std::move(files);
  if (parent_sha) root.parent = to_commit_id(*parent_sha);
  root.id_list = std::move(id_list);
  TANDEL_CHECK(write_index_file(index.write_dir() / kIndexFileName, table, root));

  // Written last, and can_reuse requires this file, so a directory whose earlier writes failed is
  // never taken as complete.
  const IndexMetadata metadata{kMetadataVersion, commit_git_revision};
  auto metadata_written = write_file(metadata_path(index), index_metadata_to_json(metadata));
  if (!metadata_written.ok()) {
    return std::move(metadata_written).error().context("failed to write metadata file");
  }

  return {};
}

}  // namespace

// Resolved against write_dir(), the same directory into which the postings and index files are
// written.
fs::path metadata_path(const DiskIndex& index) { return index.write_dir() / kMetadataFileName; }

// Two limits, checked in order: one record alone over the maximum, then the running end offset
// over it; with a limit L, offset L-10 plus a 20-byte record fails the second check.
tandel::Status check_posting_record(std::uint64_t offset, std::uint64_t record_length) {
  if (record_length > kMaxPostingsFileBytes) {
    return tandel::Error("single posting list too large (" + std::to_string(record_length) +
                         " bytes), maximum is 4GB");
  }
  if (offset + record_length > kMaxPostingsFileBytes) {
    return tandel::Error("index too large: postings file would exceed 4GB limit at offset " +
                         std::to_string(offset + record_length));
  }
  return {};
}

// The message reports the metadata offset that this many entries would produce.
tandel::Status check_table_size(std::uint64_t entries) {
  if (entries > kMaxTableEntries) {
    return tandel::Error("index too large: metadata offset " +
                         std::to_string(kIndexHeaderSize + kIndexEntrySize * entries) +
                         " exceeds 4GB limit");
  }
  return {};
}

// Builds "<commit hex>.staging.<pid>.<random hex>": hex "c0ffee", pid 42 and random 255 give
// "c0ffee.staging.42.ff"; 17 chars hold up to 16 hex digits plus the terminator.
std::string staging_dir_name(std::string_view commit_hex, std::uint64_t process_id,
                             std::uint64_t random) {
  char random_hex[17];
  std::snprintf(random_hex, sizeof random_hex, "%llx", static_cast<unsigned long long>(random));
  return std::string(commit_hex) + ".staging." + std::to_string(process_id) + "." + random_hex;
}

// Same as serialize_streaming_with_parent with no parent commit.
tandel::Result<DiskIndex> serialize_streaming(
    const fs::path& output_dir, std::span<const std::uint8_t> commit_sha,
    std::uint64_t commit_git_revision, std::vector<std::string> files,
    std::unique_ptr<PostingStream> posting_stream, std::string_view hasher_id,
    std::vector<std::uint32_t> id_list) {
  return serialize_streaming_with_parent(output_dir, commit_sha, commit_git_revision,
                                         std::move(files), std::move(posting_stream), hasher_id,
                                         std::move(id_list), std::nullopt);
}

tandel::Result<DiskIndex> serialize_streaming_with_parent(
    const fs::path& output_dir, std::span<const std::uint8_t> commit_sha,
    std::uint64_t commit_git_revision, std::vector<std::string> files,
    std::unique_ptr<PostingStream> posting_stream, std::string_view hasher_id,
    std::vector<std::uint32_t> id_list,
    std::optional<std::span<const std::uint8_t>> parent_sha) {
  // Every later copy into a CommitId relies on these exact lengths.
  if (commit_sha.size() != CommitId{}.size() ||
      (parent_sha && parent_sha->size() != CommitId{}.size())) {
    tandel::fatal_invariant("a commit id must be 20 bytes", kInvariantExitStatus);
  }
  const std::string hex = to_hex(commit_sha);
  // The final directory is named by the commit's hex, so every run for one commit targets the same
  // path.
  DiskIndex index{output_dir / hex, std::nullopt};
  // On reuse the posting stream is never read; it is destroyed when this function returns.
  if (can_reuse(index.final_dir)) return index;

  const fs::path staging =
      output_dir / staging_dir_name(hex, tandel::platform::current_process_id(), random_u64());
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return os_error(ec);
  index.staging_dir = staging;

  auto written = write_staged_files(index, commit_sha, commit_git_revision, std::move(files),
                                    std::move(posting_stream), hasher_id, std::move(id_list),
                                    parent_sha);
  if (!written.ok()) {
    // A partial index is of no use to anyone, and every run picks a new
    // staging name, so nothing else would ever remove it.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return std::move(written).error();
  }
  return finalize_staging(std::move(index));
}

// Clears staging_dir before renaming, so the index it returns refers only to final_dir.
tandel::Result<DiskIndex> finalize_staging(DiskIndex index) {
  if (!index.staging_dir) {
    tandel::fatal_invariant("finalize_staging called without staging directory",
                            kInvariantExitStatus);
  }
  const fs::path staging = *std::exchange(index.staging_dir, std::nullopt);
  std::error_code rename_error;
  fs::rename(staging, index.final_dir, rename_error);
  if (!rename_error) return index;

  std::error_code ignored;
  // The staging copy is dropped on any rename failure, including when another run already holds
  // the final name.
  fs::remove_all(staging, ignored);
  // Something already at the final path is usually a complete index that
  // another run finished first; it is the result.
  if (fs::exists(index.final_dir, ignored)) return index;
  // Nothing at the final path, so the rename's own error is reported.
  return os_error(rename_error);
}

}  // namespace velto
