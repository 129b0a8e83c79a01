// The index writer: turns the merged postings of a finished build into an
// index directory (index.bin, postings.bin, metadata.json) named after the
// commit inside the cache directory.
//
// The three files are written into a fresh staging directory beside the final
// one, forced to disk, and moved into place by a single rename, so a reader
// never sees a half-written index under the final name, not even after a
// power cut; a write that fails removes its staging directory. The staging
// directory is locked by this run while it exists. Beside the three files,
// inputs.json records what decided the index's content beyond the commit
// (build_inputs.h). A complete index directory that already exists for the
// commit and records the same inputs (is_index_of) is reused as it stands and
// never modified; anything else under the commit's name, an index of other
// inputs included, is replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "velto/format/build_inputs.h"
#include "velto/format/posting_list.h"

namespace tandel::base {
class WorkerPool;
}  // namespace tandel::base

namespace tandel::velto {

// One gram hash with its file ids, as the postings merge yields it.
struct MergeItem {
  std::uint32_t key = 0;
  PostingList ids;
};

// Takes the items of one part of a posting stream, in order.
class PostingVisitor {
 public:
  // `ids` are ascending and stay valid only during the call. An error ends
  // the part.
  virtual tandel::Status item(std::uint32_t key, std::span<const std::uint32_t> ids) = 0;

 protected:
  ~PostingVisitor() = default;
};

// The merged postings in ascending gram-hash order. `next` gives the next
// item, an error that ends the write, or nothing at the end of the stream.
//
// A stream may also be read as parts: consecutive key ranges, part 0 first,
// that `visit_part` produces independently of each other, concurrently on
// several threads, each part once. A stream is read one way or the other,
// never both.
class PostingStream {
 public:
  virtual ~PostingStream() = default;
  virtual std::optional<tandel::Result<MergeItem>> next() = 0;

  virtual std::size_t part_count() const { return 1; }
  // The most parts that may be merged and held encoded at once, for a
  // stream whose parts are large beside its memory limit.
  virtual std::size_t max_parts_in_flight() const { return SIZE_MAX; }
  // Hands the items of `part` to `visitor` until the part ends or an error
  // (of the stream or of the visitor) ends it, and returns that error. The
  // stream is one part by default, read through `next`.
  virtual tandel::Status visit_part(std::size_t part, PostingVisitor& visitor);
};

// Paths are UTF-8 texts (platform/files.h).
struct DiskIndex {
  std::string final_dir;
  // Present only while the three files are being written.
  std::optional<std::string> staging_dir;

  const std::string& write_dir() const { return staging_dir ? *staging_dir : final_dir; }
};

// `write_dir()`/metadata.json.
std::string metadata_path(const DiskIndex& index);

// Writes the index of `commit_sha` (20 bytes), built from the default
// BuildInputs, into `output_dir` and returns where it lies. `posting_stream` is consumed and
// released before index.bin's metadata block is written and on every early return, which lets the
// merge remove its spill directory as soon as possible. With a pool, the stream's parts are merged
// and encoded on its workers, a bounded number at a time, and written in order.
tandel::Result<DiskIndex> serialize_streaming(
    const std::string& output_dir, std::span<const std::uint8_t> commit_sha,
    std::uint64_t commit_git_revision, std::vector<std::string> files,
    std::unique_ptr<PostingStream> posting_stream, std::string_view hasher_id,
    std::vector<std::uint32_t> id_list, base::WorkerPool* pool = nullptr);

// How the writer learns the commit's revision count: asked once, after
// postings.bin and index.bin are written and before metadata.json is, so that
// a count still being taken overlaps the merge.
using RevisionSource = std::function<std::uint64_t()>;

// As serialize_streaming, for an index built from `inputs`, with the count
// taken from `commit_git_revision` only when metadata.json is written (never
// when an existing index is kept).
tandel::Result<DiskIndex> serialize_streaming(
    const std::string& output_dir, std::span<const std::uint8_t> commit_sha,
    const RevisionSource& commit_git_revision, std::vector<std::string> files,
    std::unique_ptr<PostingStream> posting_stream, std::string_view hasher_id,
    std::vector<std::uint32_t> id_list, const BuildInputs& inputs,
    base::WorkerPool* pool = nullptr);

// As serialize_streaming, storing `parent_sha` (20 bytes when present) in the
// metadata block. A commit id of any other length ends the process.
tandel::Result<DiskIndex> serialize_streaming_with_parent(
    const std::string& output_dir, std::span<const std::uint8_t> commit_sha,
    std::uint64_t commit_git_revision, std::vector<std::string> files,
    std::unique_ptr<PostingStream> posting_stream, std::string_view hasher_id,
    std::vector<std::uint32_t> id_list, std::optional<std::span<const std::uint8_t>> parent_sha,
    base::WorkerPool* pool = nullptr);

// Moves the staging directory of `index`, whose index was built from
// `inputs`, into place as its final directory. When something already stands
// at the final path: a complete index of the same inputs (another process
// finished first) is kept, the staging directory removed and the existing
// directory is the result; anything else is moved aside to a "replaced" name,
// the staging directory takes its place and the old entry is removed. Where
// the system refuses that move, the staging directory is removed and the
// existing entry is the result. Ends the process when `index` has no staging
// directory.
tandel::Result<DiskIndex> finalize_staging(DiskIndex index, const BuildInputs& inputs);

// The size limits of an index: postings offsets and the metadata offset are
// u32. `check_posting_record` takes the offset at which a record of
// `record_length` bytes starts; `check_table_size` the number of table entries.
inline constexpr std::uint64_t kMaxPostingsFileBytes = 0xFFFFFFFF;
inline constexpr std::uint64_t kMaxTableEntries = 536'870'909;
tandel::Status check_posting_record(std::uint64_t offset, std::uint64_t record_length);
tandel::Status check_table_size(std::uint64_t entries);

// The infix of what a run moves aside to replace it: an index directory that
// failed the check of its files or records other inputs, or whatever else
// stood under the commit's name ("<hex>.replaced.<pid>.<random>").
inline constexpr std::string_view kReplacedInfix = ".replaced.";
// The infix of staging directories.
inline constexpr std::string_view kStagingInfix = ".staging.";

// The staging directory's name: "<hex>.staging.<pid>.<random in hex>".
std::string staging_dir_name(std::string_view commit_hex, std::uint64_t process_id,
                             std::uint64_t random);
// The name that what stood under the commit's name `commit_hex` gets when it
// is moved aside: "<hex>.replaced.<pid>.<random in decimal>".
std::string replaced_entry_name(std::string_view commit_hex, std::uint64_t process_id,
                                std::uint64_t random);

// Whether `name` is, whole, a name that staging_dir_name, or
// replaced_entry_name, gives: the 40 lowercase hexadecimal digits of a commit,
// the infix, a 32-bit process id and a 64-bit random value, each number
// written as those functions write it (no sign, no leading zero).
bool is_staging_dir_name(std::string_view name);
bool is_replaced_entry_name(std::string_view name);

}  // namespace tandel::velto
