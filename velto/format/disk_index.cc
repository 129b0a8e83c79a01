#include "velto/format/disk_index.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/paths.h"
#include "base/worker_pool.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/owned_files.h"
#include "platform/platform.h"
#include "platform/temp_name.h"
#include "velto/exit_status.h"
#include "velto/format/index_check.h"
#include "velto/format/metadata_archive.h"
#include "velto/format/serialization.h"

namespace tandel::velto {

tandel::Status PostingStream::visit_part(std::size_t part, PostingVisitor& visitor) {
  if (part != 0) return {};
  while (auto item = next()) {
    if (!item->ok()) return std::move(*item).error();
    MergeItem& merged = item->value();
    sort_ids(merged.ids);
    RETURN_IF_ERROR(visitor.item(merged.key, merged.ids));
  }
  return {};
}

namespace {

constexpr std::size_t kPostingsBufferBytes = 4 * 1024 * 1024;
constexpr std::size_t kIndexBufferBytes = 1024 * 1024;
// How much of a file is written between two requests to start writing it back.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{4} << 20;
// At most this many parts are encoded or waiting to be written at once.
constexpr std::size_t kMaxPartsInFlight = 16;
// index.bin's name while its table is written.
constexpr char kTableFileName[] = "index.bin.table";

std::uint64_t random_u64() {
  // Should the system's source fail, the standard one still tells runs apart.
  const auto value = platform::random_u64();
  return value.ok() ? *value : std::random_device{}();
}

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

CommitId to_commit_id(std::span<const std::uint8_t> bytes) {
  CommitId id;
  std::copy_n(bytes.begin(), id.size(), id.begin());
  return id;
}

// How many staging names are tried when another run's clean-up takes the
// directory before it is locked.
constexpr int kStagingAttempts = 16;

// The staging directory of this run: locked, so that other runs leave it
// alone, and removed if a termination signal ends the process.
struct Staging {
  std::string path;
  platform::DirectoryLock lock;
  platform::RemoveOnTermination on_termination;
};

tandel::Result<Staging> create_staging_dir(const std::string& output_dir, const std::string& hex) {
  RETURN_IF_ERROR(platform::create_directories(output_dir));
  std::string path;
  for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
    path = base::join_path(
        output_dir, staging_dir_name(hex, tandel::platform::current_process_id(), random_u64()));
    // Registered before it exists, so that a signal in the moment after its
    // creation still removes it.
    platform::RemoveOnTermination on_termination(path);
    ASSIGN_OR_RETURN(created, platform::create_directory(path));
    if (!created) continue;  // the name is taken
    auto lock = platform::DirectoryLock::try_lock(path);
    if (lock.ok() && lock->has_value()) {
      return Staging{std::move(path), std::move(**lock), std::move(on_termination)};
    }
    // Not locked: another run's clean-up holds or removed it.
    const auto kind = platform::file_kind(path, false);
    if (!lock.ok() && !(kind.ok() && *kind == platform::FileKind::kNotFound)) {
      (void)platform::remove_tree(path);
      return std::move(lock).error();
    }
  }
  return tandel::Error(ErrorCode::kIo,
                       "cannot lock a staging directory at path " + base::quoted_path(path));
}

// Forces the index's files and the staging directory's entries to disk, so
// that once the directory is renamed into place a power cut cannot leave a
// half-written index under the final name.
tandel::Status sync_staged_files(const std::string& staging) {
  for (const char* name : {kPostingsFileName, kIndexFileName, kMetadataFileName, kInputsFileName}) {
    RETURN_IF_ERROR(platform::sync_file(base::join_path(staging, name)));
  }
  return platform::sync_directory(staging);
}

// A name beside the final directory for what stood there before.
std::string replaced_name(const std::string& final_dir) {
  return base::join_path(base::parent_path(final_dir),
                         replaced_entry_name(base::last_path_name(final_dir),
                                             tandel::platform::current_process_id(), random_u64()));
}

// One part of the stream, encoded: its postings records and its table
// entries as (gram hash, offset from the part's start) pairs. Buffers are
// reused from part to part, so their pages are touched once.
struct EncodedPart {
  std::vector<std::uint8_t> postings;
  std::size_t postings_size = 0;
  std::vector<std::uint32_t> table;
  // Where the first record that would not fit in a postings file ends,
  // counted from the part's start; encoding stopped there.
  std::optional<std::uint64_t> overflow_end;
  // What ended the part early, after the records before it.
  std::optional<tandel::Error> error;

  void clear() {
    postings_size = 0;
    table.clear();
    overflow_end.reset();
    error.reset();
  }
};

class PartEncoder final : public PostingVisitor {
 public:
  explicit PartEncoder(EncodedPart& part) : part_(part) {}

  tandel::Status item(std::uint32_t key, std::span<const std::uint32_t> ids) override {
    const std::size_t at = part_.postings_size;
    const std::size_t room = at + max_posting_record_size(ids.size());
    if (part_.postings.size() < room) part_.postings.resize(std::max(room, 2 * at));
    const std::size_t length = encode_posting_list(ids, part_.postings.data() + at);
    RETURN_IF_ERROR(check_posting_record(0, length));
    if (at + length > kMaxPostingsFileBytes) {
      // Offsets no longer fit, wherever the part starts; the writer names the offset.
      part_.overflow_end = at + length;
      return tandel::Error("postings part overflow");
    }
    part_.table.push_back(key);
    part_.table.push_back(static_cast<std::uint32_t>(at));
    part_.postings_size = at + length;
    return {};
  }

 private:
  EncodedPart& part_;
};

void encode_part(PostingStream& stream, std::size_t index, EncodedPart& part) {
  part.clear();
  PartEncoder encoder(part);
  tandel::Status status;
  try {
    status = stream.visit_part(index, encoder);
  } catch (const std::bad_alloc&) {
    // Parts are encoded on pool workers, where an exception would end the
    // process without a result line.
    status = out_of_memory_error();
  }
  if (!status.ok() && !part.overflow_end) part.error = std::move(status).error();
}

// postings.bin and the table of index.bin, written part after part. The
// table goes to a file of its own name, which becomes index.bin only once the
// merge is released, with the metadata block appended and the header written
// over its first bytes.
// Forces the files being written to disk as they grow, on a thread of its
// own, each time one has grown by kSyncStepBytes: forced all at once at the
// end, they kept the build waiting for the disk to take everything written
// (about 60 ms per 100 MB on a virtual disk, even with the writing back
// started as they grew), where forced as they grow the writers need not wait
// at all. The files are forced once more at the end, which reports any
// failure; a forcing here that fails is left to that.
class DiskSyncer {
 public:
  explicit DiskSyncer(std::vector<std::string> paths)
      : paths_(std::move(paths)), written_(paths_.size(), 0), synced_(paths_.size(), 0) {}
  DiskSyncer(const DiskSyncer&) = delete;
  DiskSyncer& operator=(const DiskSyncer&) = delete;
  ~DiskSyncer() { stop(); }

  // Records that file `file` holds `bytes` bytes written through to the
  // system; starts the thread the first time one is due.
  void wrote(std::size_t file, std::uint64_t bytes) {
    base::MutexLock lock(mutex_);
    written_[file] = bytes;
    if (bytes < synced_[file] + kSyncStepBytes || stopping_) return;
    if (!thread_.valid()) {
      try {
        thread_ = std::async(std::launch::async, [this] { run(); });
      } catch (const std::system_error&) {
        stopping_ = true;  // left to the end
        return;
      }
    }
    changed_.notify_one();
  }

  // Ends the forcing; waits for one under way.
  void stop() {
    std::future<void> thread;
    {
      base::MutexLock lock(mutex_);
      stopping_ = true;
      changed_.notify_one();
      thread = std::move(thread_);
    }
    if (thread.valid()) thread.get();
  }

 private:
  static constexpr std::uint64_t kSyncStepBytes = std::uint64_t{16} << 20;

  // The file most behind, if one is due.
  std::optional<std::size_t> due() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    std::optional<std::size_t> most;
    for (std::size_t f = 0; f < paths_.size(); ++f) {
      if (written_[f] < synced_[f] + kSyncStepBytes) continue;
      if (!most || written_[f] - synced_[f] > written_[*most] - synced_[*most]) most = f;
    }
    return most;
  }

  void run() {
    base::MutexLock lock(mutex_);
    while (true) {
      std::optional<std::size_t> file;
      while (!stopping_ && !(file = due())) changed_.wait(mutex_);
      if (stopping_) return;
      const std::uint64_t bytes = written_[*file];
      lock.unlock();
      (void)platform::sync_file(paths_[*file]);
      lock.lock();
      synced_[*file] = bytes;
    }
  }

  const std::vector<std::string> paths_;
  base::Mutex mutex_;
  base::CondVar changed_;
  std::vector<std::uint64_t> written_ ABSL_GUARDED_BY(mutex_);
  std::vector<std::uint64_t> synced_ ABSL_GUARDED_BY(mutex_);
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  std::future<void> thread_ ABSL_GUARDED_BY(mutex_);
};

class IndexDataWriter {
 public:
  IndexDataWriter(platform::BufferedFileWriter postings, platform::BufferedFileWriter index,
                  std::string dir)
      : postings_(std::move(postings)),
        index_(std::move(index)),
        dir_(std::move(dir)),
        syncer_(std::make_unique<DiskSyncer>(std::vector<std::string>{
            base::join_path(dir_, kPostingsFileName), base::join_path(dir_, kTableFileName)})) {}

  tandel::Status begin() {
    // The header, which needs the entry count, is written over this at the end.
    const std::uint8_t placeholder[kIndexHeaderSize] = {};
    return index_.write(placeholder);
  }

  // Appends `part`, or returns the first error the records of a single
  // stream would have met in their order.
  tandel::Status write(EncodedPart& part) {
    RETURN_IF_ERROR(place(part));
    RETURN_IF_ERROR(write_postings(part));
    RETURN_IF_ERROR(write_entries(part));
    if (part.error) return *part.error;
    return {};
  }

  // Gives `part`, the next one in order, its place in both files: its table
  // entries then hold offsets in postings.bin. Returns the first error its
  // records meet there, or what ended its encoding. Parts are placed in
  // order; once placed, a part's postings and its entries can be written
  // apart, each file's parts in order.
  tandel::Status place(EncodedPart& part) {
    const std::size_t records = part.table.size() / 2;
    if (offset_ + part.postings_size > kMaxPostingsFileBytes || part.overflow_end) {
      for (std::size_t i = 0; i < records; ++i) {
        const std::uint64_t end = i + 1 < records ? part.table[2 * i + 3] : part.postings_size;
        RETURN_IF_ERROR(
            check_posting_record(offset_ + part.table[2 * i + 1], end - part.table[2 * i + 1]));
      }
      if (part.overflow_end) {
        RETURN_IF_ERROR(check_posting_record(offset_ + part.postings_size,
                                             *part.overflow_end - part.postings_size));
      }
    }
    const auto base = static_cast<std::uint32_t>(offset_);
    for (std::size_t i = 1; i < part.table.size(); i += 2) part.table[i] += base;
    offset_ += part.postings_size;
    if (part.error) return *part.error;
    return {};
  }

  tandel::Status write_postings(const EncodedPart& part) {
    RETURN_IF_ERROR(postings_.write({part.postings.data(), part.postings_size}));
    postings_bytes_ += part.postings_size;
    return write_back_as_it_grows(postings_, kPostingsFile, postings_bytes_,
                                  postings_written_back_);
  }

  tandel::Status write_entries(const EncodedPart& part) {
    RETURN_IF_ERROR(write_index_entries(part.table, index_));
    entries_ += part.table.size() / 2;
    return write_back_as_it_grows(index_, kTableFile, entries_ * kIndexEntrySize,
                                  table_written_back_);
  }

  // Ends the forcing of the files as they grow (the table is renamed next).
  tandel::Status close_postings() {
    syncer_->stop();
    RETURN_IF_ERROR(postings_.start_writeback());
    return postings_.close();
  }

  // Makes the table file index.bin and completes it with the metadata block
  // `block` and the header.
  tandel::Status finish_index(std::span<const std::uint8_t> block) {
    RETURN_IF_ERROR(index_.start_writeback());
    RETURN_IF_ERROR(index_.close());
    const std::string index_path = base::join_path(dir_, kIndexFileName);
    RETURN_IF_ERROR(platform::rename_path(base::join_path(dir_, kTableFileName), index_path));
    auto reopened = platform::BufferedFileWriter::append_to(index_path, kIndexBufferBytes);
    if (!reopened.ok()) return std::move(reopened).error().context("failed to create index file");
    index_ = std::move(reopened).value();
    RETURN_IF_ERROR(check_table_size(entries_));
    RETURN_IF_ERROR(index_.write(block));
    const auto entries = static_cast<std::uint32_t>(entries_);
    RETURN_IF_ERROR(index_.seek(0));
    RETURN_IF_ERROR(write_index_header(kIndexMagic, kIndexVersion, entries,
                                       kIndexHeaderSize + kIndexEntrySize * entries, index_));
    return index_.close();
  }

 private:
  // The syncer's numbers for the two files.
  static constexpr std::size_t kPostingsFile = 0;
  static constexpr std::size_t kTableFile = 1;

  // The files are forced to disk as they grow and at the end; the writing of
  // `file` (number `number` to the syncer) starts each time it has grown by
  // kWritebackBytes past `written_back`, so that most of it is done by then.
  tandel::Status write_back_as_it_grows(platform::BufferedFileWriter& file, std::size_t number,
                                        std::uint64_t written, std::uint64_t& written_back) {
    if (written < written_back + kWritebackBytes) return {};
    written_back = written;
    RETURN_IF_ERROR(file.start_writeback());
    syncer_->wrote(number, written);
    return {};
  }

  platform::BufferedFileWriter postings_;
  platform::BufferedFileWriter index_;
  std::string dir_;
  std::uint64_t offset_ = 0;          // where the next part placed starts in postings.bin
  std::uint64_t postings_bytes_ = 0;  // written to postings.bin
  std::uint64_t entries_ = 0;         // written to the table
  // How much of each file was handed to the system for writing back.
  std::uint64_t postings_written_back_ = 0;
  std::uint64_t table_written_back_ = 0;
  // Held apart, so that the writer can move.
  std::unique_ptr<DiskSyncer> syncer_;
};

tandel::Status write_parts_in_turn(PostingStream& stream, IndexDataWriter& writer) {
  EncodedPart part;
  for (std::size_t p = 0; p < stream.part_count(); ++p) {
    encode_part(stream, p, part);
    RETURN_IF_ERROR(writer.write(part));
  }
  return {};
}

// Every worker claims the next part and encodes it into one of `window`
// slots; encoded parts are placed in order, and each placed part is written to
// postings.bin by whichever worker holds that file and to the table by
// whichever holds the table, so the two files are written side by side. A
// worker takes a free file whenever one has parts waiting, before it claims
// another part. A part is claimed only once the part `window` places before it
// is written to both files, which bounds the memory to `window` encoded parts.
tandel::Status write_parts_on_pool(PostingStream& stream, IndexDataWriter& writer,
                                   base::WorkerPool& pool) {
  const std::size_t parts = stream.part_count();
  // Two more than the workers, so that a finished part rarely waits for a
  // slot while the one before it is written; capped, as every slot holds a
  // whole part.
  const std::size_t window = std::max<std::size_t>(
      1, std::min({parts, pool.size() + 2, kMaxPartsInFlight, stream.max_parts_in_flight()}));
  std::vector<EncodedPart> slots(window);
  // One file's writing: how many parts it holds, and whether a worker is
  // writing to it.
  struct FileProgress {
    std::size_t next = 0;
    bool writing = false;
  };
  // What the workers share: which parts are claimed, encoded, placed and
  // written. A written part is announced through `changed`. A slot belongs to
  // the worker that claimed its part until the part is marked ready, then to
  // the writers.
  struct Progress {
    explicit Progress(std::size_t window) : ready(window, 0) {}
    base::Mutex mutex;
    base::CondVar changed;
    std::vector<char> ready ABSL_GUARDED_BY(mutex);
    std::size_t next_claim ABSL_GUARDED_BY(mutex) = 0;
    std::size_t next_place ABSL_GUARDED_BY(mutex) = 0;
    FileProgress postings ABSL_GUARDED_BY(mutex);
    FileProgress table ABSL_GUARDED_BY(mutex);
    std::optional<tandel::Error> failure ABSL_GUARDED_BY(mutex);
  } progress(window);

  pool.broadcast([&](std::size_t) {
    Progress& p = progress;
    base::MutexLock lock(p.mutex);
    // Writes every placed part that `file` does not hold yet, `write` writing
    // one, unless another worker is writing to it; true when this worker did.
    const auto write_file = [&](FileProgress& file, auto&& write) ABSL_NO_THREAD_SAFETY_ANALYSIS {
      if (file.writing || file.next == p.next_place || p.failure) return false;
      file.writing = true;
      while (!p.failure && file.next < p.next_place) {
        const EncodedPart& part = slots[file.next % window];
        lock.unlock();
        tandel::Status status = write(part);
        lock.lock();
        if (status.ok()) {
          ++file.next;
        } else {
          p.failure = std::move(status).error();
        }
        p.changed.notify_all();
      }
      file.writing = false;
      return true;
    };
    while (true) {
      if (write_file(p.postings,
                     [&](const EncodedPart& part) { return writer.write_postings(part); })) {
        continue;
      }
      if (write_file(p.table,
                     [&](const EncodedPart& part) { return writer.write_entries(part); })) {
        continue;
      }
      const std::size_t written = std::min(p.postings.next, p.table.next);
      if (p.failure || written == parts) return;
      if (p.next_claim == parts || p.next_claim >= written + window) {
        p.changed.wait(p.mutex);
        continue;
      }
      const std::size_t claimed = p.next_claim++;
      lock.unlock();
      encode_part(stream, claimed, slots[claimed % window]);
      lock.lock();
      p.ready[claimed % window] = 1;
      while (!p.failure && p.next_place < parts && p.ready[p.next_place % window]) {
        p.ready[p.next_place % window] = 0;
        tandel::Status placed = writer.place(slots[p.next_place % window]);
        if (!placed.ok()) {
          p.failure = std::move(placed).error();
        } else {
          ++p.next_place;
        }
      }
      p.changed.notify_all();
    }
  });
  base::MutexLock lock(progress.mutex);
  if (progress.failure) return *progress.failure;
  return {};
}

tandel::Result<IndexDataWriter> create_writers(const DiskIndex& index) {
  auto postings = platform::BufferedFileWriter::create(
      base::join_path(index.write_dir(), kPostingsFileName), kPostingsBufferBytes);
  if (!postings.ok()) {
    return std::move(postings).error().context("failed to create postings file");
  }
  auto table = platform::BufferedFileWriter::create(
      base::join_path(index.write_dir(), kTableFileName), kIndexBufferBytes);
  if (!table.ok()) return std::move(table).error().context("failed to create index file");
  IndexDataWriter writer(std::move(postings).value(), std::move(table).value(), index.write_dir());
  RETURN_IF_ERROR(writer.begin());
  return writer;
}

// Writes the index's files into the staging directory of `index`.
tandel::Status write_staged_files(const DiskIndex& index, std::span<const std::uint8_t> commit_sha,
                                  const RevisionSource& commit_git_revision,
                                  std::vector<std::string> files,
                                  std::unique_ptr<PostingStream> posting_stream,
                                  std::string_view hasher_id, std::vector<std::uint32_t> id_list,
                                  std::optional<std::span<const std::uint8_t>> parent_sha,
                                  const BuildInputs& inputs, base::WorkerPool* pool) {
  auto inputs_written = platform::write_file(base::join_path(index.write_dir(), kInputsFileName),
                                             build_inputs_to_json(inputs));
  if (!inputs_written.ok()) {
    return std::move(inputs_written).error().context("failed to write inputs file");
  }
  ASSIGN_OR_RETURN(writer, create_writers(index));
  MetadataRoot root;
  root.commit = to_commit_id(commit_sha);
  root.hasher_id = std::string(hasher_id);
  root.paths = std::move(files);
  if (parent_sha) root.parent = to_commit_id(*parent_sha);
  root.id_list = std::move(id_list);
  const bool on_pool = pool != nullptr && posting_stream->part_count() > 1;
  // What the pool's workers would leave to one thread at the end is done
  // beside the parts: the metadata block is archived meanwhile (the writer
  // forces its files to disk as they grow), and postings.bin is forced once
  // more while the table is completed. Each is done in turn where no thread
  // can be had. (Declared after what they read, so that leaving early waits
  // for them first.)
  std::future<tandel::Result<std::vector<std::uint8_t>>> archiving;
  std::future<tandel::Status> syncing;
  if (on_pool) {
    try {
      archiving = std::async(std::launch::async, [&root] { return archive_metadata(root); });
    } catch (const std::system_error&) {
    }
    RETURN_IF_ERROR(write_parts_on_pool(*posting_stream, writer, *pool));
  } else {
    RETURN_IF_ERROR(write_parts_in_turn(*posting_stream, writer));
  }
  // Dropping the merge removes its spill directory before the rest is written.
  posting_stream.reset();
  RETURN_IF_ERROR(writer.close_postings());
  if (on_pool) {
    try {
      const std::string postings_path = base::join_path(index.write_dir(), kPostingsFileName);
      syncing = std::async(std::launch::async,
                           [postings_path] { return platform::sync_file(postings_path); });
    } catch (const std::system_error&) {
    }
  }

  auto block = archiving.valid() ? archiving.get() : archive_metadata(root);
  if (!block.ok()) return tandel::Error("failed to serialize metadata");
  RETURN_IF_ERROR(writer.finish_index(*block));

  // Asked for last: the count may still be running beside the merge.
  const IndexMetadata metadata{kMetadataVersion, commit_git_revision()};
  auto metadata_written =
      platform::write_file(metadata_path(index), index_metadata_to_json(metadata));
  if (!metadata_written.ok()) {
    return std::move(metadata_written).error().context("failed to write metadata file");
  }
  if (syncing.valid()) RETURN_IF_ERROR(syncing.get());
  return {};
}

}  // namespace

std::string metadata_path(const DiskIndex& index) {
  return base::join_path(index.write_dir(), kMetadataFileName);
}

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

tandel::Status check_table_size(std::uint64_t entries) {
  if (entries > kMaxTableEntries) {
    return tandel::Error("index too large: metadata offset " +
                         std::to_string(kIndexHeaderSize + kIndexEntrySize * entries) +
                         " exceeds 4GB limit");
  }
  return {};
}

std::string staging_dir_name(std::string_view commit_hex, std::uint64_t process_id,
                             std::uint64_t random) {
  char random_hex[17];
  std::snprintf(random_hex, sizeof random_hex, "%llx", static_cast<unsigned long long>(random));
  return std::string(commit_hex) + std::string(kStagingInfix) + std::to_string(process_id) + "." +
         random_hex;
}

std::string replaced_entry_name(std::string_view commit_hex, std::uint64_t process_id,
                                std::uint64_t random) {
  return std::string(commit_hex) + std::string(kReplacedInfix) + std::to_string(process_id) + "." +
         std::to_string(random);
}

namespace {

constexpr std::size_t kCommitHexDigits = 40;
constexpr int kDecimal = 10;
constexpr int kHex = 16;

bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether `text` is a number no greater than `max` as std::to_string (base
// 10) or "%llx" (base 16) writes one: digits only, lowercase, no leading zero
// unless it is 0 itself.
bool is_written_number(std::string_view text, int base, std::uint64_t max) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  if (base == kHex && !std::all_of(text.begin(), text.end(), is_lower_hex_digit)) return false;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size() && value <= max;
}

// "<40 lowercase hex><infix><pid>.<random>", the random value in `random_base`.
bool is_run_entry_name(std::string_view name, std::string_view infix, int random_base) {
  if (name.size() < kCommitHexDigits + infix.size() ||
      !std::all_of(name.begin(), name.begin() + kCommitHexDigits, is_lower_hex_digit) ||
      name.substr(kCommitHexDigits, infix.size()) != infix) {
    return false;
  }
  const std::string_view numbers = name.substr(kCommitHexDigits + infix.size());
  const std::size_t dot = numbers.find('.');
  if (dot == std::string_view::npos) return false;
  return is_written_number(numbers.substr(0, dot), kDecimal,
                           std::numeric_limits<std::uint32_t>::max()) &&
         is_written_number(numbers.substr(dot + 1), random_base,
                           std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

bool is_staging_dir_name(std::string_view name) {
  return is_run_entry_name(name, kStagingInfix, kHex);
}

bool is_replaced_entry_name(std::string_view name) {
  return is_run_entry_name(name, kReplacedInfix, kDecimal);
}

namespace {

tandel::Result<DiskIndex> serialize_with_revision(
    const std::string& output_dir, std::span<const std::uint8_t> commit_sha,
    const RevisionSource& commit_git_revision, std::vector<std::string> files,
    std::unique_ptr<PostingStream> posting_stream, std::string_view hasher_id,
    std::vector<std::uint32_t> id_list, std::optional<std::span<const std::uint8_t>> parent_sha,
    const BuildInputs& inputs, base::WorkerPool* pool) {
  if (commit_sha.size() != CommitId{}.size() ||
      (parent_sha && parent_sha->size() != CommitId{}.size())) {
    tandel::fatal_invariant("a commit id must be 20 bytes", kInvariantExitStatus);
  }
  const std::string hex = to_hex(commit_sha);
  DiskIndex index{base::join_path(output_dir, hex), std::nullopt};
  if (is_index_of(index.final_dir, hex, inputs)) return index;

  ASSIGN_OR_RETURN(staging, create_staging_dir(output_dir, hex));
  index.staging_dir = staging.path;

  tandel::Status written;
  try {
    written = write_staged_files(index, commit_sha, commit_git_revision, std::move(files),
                                 std::move(posting_stream), hasher_id, std::move(id_list),
                                 parent_sha, inputs, pool);
  } catch (const std::bad_alloc&) {
    // Caught here rather than by the caller, so that the staging directory
    // goes too.
    written = out_of_memory_error();
  }
  if (written.ok()) written = sync_staged_files(staging.path);
  if (!written.ok()) {
    // A partial index is of no use to anyone, and every run picks a new
    // staging name, so nothing else would ever remove it.
    std::move(staging.lock).remove_and_unlock(staging.path);
    return std::move(written).error();
  }
  // The lock follows the directory through the rename and is released once
  // the index is in place.
  return finalize_staging(std::move(index), inputs);
}

}  // namespace

tandel::Result<DiskIndex> serialize_streaming(
    const std::string& output_dir, std::span<const std::uint8_t> commit_sha,
    std::uint64_t commit_git_revision, std::vector<std::string> files,
    std::unique_ptr<PostingStream> posting_stream, std::string_view hasher_id,
    std::vector<std::uint32_t> id_list, base::WorkerPool* pool) {
  return serialize_streaming_with_parent(output_dir, commit_sha, commit_git_revision,
                                         std::move(files), std::move(posting_stream), hasher_id,
                                         std::move(id_list), std::nullopt, pool);
}

tandel::Result<DiskIndex> serialize_streaming(
    const std::string& output_dir, std::span<const std::uint8_t> commit_sha,
    const RevisionSource& commit_git_revision, std::vector<std::string> files,
    std::unique_ptr<PostingStream> posting_stream, std::string_view hasher_id,
    std::vector<std::uint32_t> id_list, const BuildInputs& inputs, base::WorkerPool* pool) {
  return serialize_with_revision(output_dir, commit_sha, commit_git_revision, std::move(files),
                                 std::move(posting_stream), hasher_id, std::move(id_list),
                                 std::nullopt, inputs, pool);
}

tandel::Result<DiskIndex> serialize_streaming_with_parent(
    const std::string& output_dir, std::span<const std::uint8_t> commit_sha,
    std::uint64_t commit_git_revision, std::vector<std::string> files,
    std::unique_ptr<PostingStream> posting_stream, std::string_view hasher_id,
    std::vector<std::uint32_t> id_list, std::optional<std::span<const std::uint8_t>> parent_sha,
    base::WorkerPool* pool) {
  return serialize_with_revision(
      output_dir, commit_sha, [commit_git_revision] { return commit_git_revision; },
      std::move(files), std::move(posting_stream), hasher_id, std::move(id_list), parent_sha,
      BuildInputs{}, pool);
}

tandel::Result<DiskIndex> finalize_staging(DiskIndex index, const BuildInputs& inputs) {
  if (!index.staging_dir) {
    tandel::fatal_invariant("finalize_staging called without staging directory",
                            kInvariantExitStatus);
  }
  const std::string staging = *std::exchange(index.staging_dir, std::nullopt);
  const std::string& final_dir = index.final_dir;
  tandel::Status renamed = platform::rename_path(staging, final_dir);
  const auto standing = platform::file_kind(final_dir, false);
  if (!renamed.ok() && standing.ok() && *standing != platform::FileKind::kNotFound &&
      !is_index_of(final_dir, base::last_path_name(final_dir), inputs)) {
    // What stands there is no index that can be used (a damaged directory,
    // a plain file, an index of other inputs): it is moved aside, replaced
    // and removed. Where the system refuses the move, it stays and is
    // returned as before.
    const std::string aside = replaced_name(final_dir);
    if (platform::rename_path(final_dir, aside).ok()) {
      renamed = platform::rename_path(staging, final_dir);
      (void)platform::remove_tree(aside);
    }
  }
  if (renamed.ok()) {
    // The new name must survive a power cut too.
    (void)platform::sync_directory(std::string(base::parent_path(final_dir)));
    return index;
  }

  (void)platform::remove_tree(staging);
  // Something already at the final path is usually a complete index that
  // another run finished first; it is the result.
  const auto there = platform::file_kind(final_dir, true);
  if (there.ok() && *there != platform::FileKind::kNotFound) return index;
  return std::move(renamed).error();
}

}  // namespace tandel::velto
