// Document indexing: the shared state of one index build and the per-entry
// step that every pool worker runs on the tree entries it receives.
//
// An entry becomes a document when its path is UTF-8 and passes the path
// filter (which counts it), its object is a blob of at most 2 MiB, its content
// is UTF-8, it yields at least one gram and its average line is at most 1,024
// bytes. A document gets its file id by appending its path to the path list,
// then its distinct gram hashes go into the postings store, which may spill.
//
// Locking: the path list and the postings store each have their own lock and
// a worker never holds both; a document takes each lock once. A worker of the
// build gathers small documents into a batch (`IndexWorkerState::create` with
// `batched`), which enters the store with one hold of each shard's lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <git2/types.h>

#include "base/error.h"
#include "base/mutex.h"
#include "velto/git/missing_object_check.h"
#include "velto/git/repository.h"
#include "velto/postings/spillable_index.h"

namespace tandel::velto {

class IndexFilter;
struct TreeBlobEntry;

// Objects larger than this are not indexed (exactly this size is).
inline constexpr std::uint64_t kMaxDocumentBytes = 2 * 1024 * 1024;
// Documents whose average line (rounded down) is longer are not indexed.
inline constexpr std::uint64_t kMaxAverageLineBytes = 1024;

// What the documents being indexed at once may hold in buffers (their
// content, gram lists and sorting space), so that several large documents on
// several workers stay within the memory limit together. Documents below
// `kUncountedDocumentBytes` are not counted: every worker may hold one
// anyway. A document that costs more than the whole budget waits until it is
// the only one counted. Thread-safe.
class DocumentBudget {
 public:
  static constexpr std::uint64_t kUncountedDocumentBytes = std::uint64_t{64} << 10;
  // What a counted document is charged for each byte of its content.
  static constexpr std::uint64_t kBytesPerContentByte = 24;

  explicit DocumentBudget(std::uint64_t bytes) : total_(bytes), available_(bytes) {}

  // Takes the charge of a document of `content_bytes`, waiting while other
  // documents hold it; releases it when dropped.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class DocumentBudget;
    Hold(DocumentBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    DocumentBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };
  Hold take(std::uint64_t content_bytes) ABSL_LOCKS_EXCLUDED(mutex_);

 private:
  void give_back(std::uint64_t bytes) ABSL_LOCKS_EXCLUDED(mutex_);

  const std::uint64_t total_;
  // A release is announced through freed_.
  base::Mutex mutex_;
  base::CondVar freed_;
  std::uint64_t available_ ABSL_GUARDED_BY(mutex_);
};

namespace internal {

// Room for a worker's values from document to document, written before it
// is read: never cleared, and never copied when it grows, which is by half
// again at least, so that a run of ever larger documents does not allocate
// for each one. From 2 MiB on it is mapped on huge pages of its own: faulting
// it in 4 KiB at a time cost more than filling it.
class ScratchBuffer {
 public:
  ScratchBuffer() = default;
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ~ScratchBuffer() { release(); }

  // Room for `n` values; what the buffer held is gone when it has to grow.
  std::uint32_t* room_for(std::size_t n);
  std::uint32_t* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  void release();

 private:
  std::uint32_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace internal

// Drops the repeats from gram hashes and groups what is left by its top
// `group_bits` bits (the store's shard), groups in ascending order; within a
// group the order is unspecified. A hash set collects the distinct values as
// they come, counting each group, and one pass moves them into their groups.
// A document's grams are fed a batch at a time (`start`, `add`,
// `take_grouped`), so that they never need a list of their own; a list held
// whole goes through `unique_grouped`. Nothing allocates once the buffers
// have grown to the largest document seen since they were last released.
class GramDeduper {
 public:
  // `group_bits` lies between 1 and this.
  static constexpr unsigned kMaxGroupBits = 8;

  // Starts over for a document of at most `most_grams` grams.
  void start(std::size_t most_grams, unsigned group_bits);
  // Adds grams of the document; no more than `most_grams` in all.
  void add(std::span<const std::uint32_t> grams);
  // The distinct grams added since `start`.
  std::size_t size() const { return count_; }
  // Replaces `out` with the distinct grams, grouped.
  void take_grouped(std::vector<std::uint32_t>& out);

  // Replaces `grams` with its distinct values, grouped. Short lists are
  // sorted whole (sorted is grouped too), and so are very long ones: the
  // sort needs half the room of a hash set of their distinct values.
  void unique_grouped(std::vector<std::uint32_t>& grams, unsigned group_bits);

  // Frees the buffers that a large document grew beyond `kept_grams` grams.
  void release_large_buffers(std::size_t kept_grams);

 private:
  // Adds `g` (not 0) to the set; false when it is there already.
  bool insert(std::uint32_t g);
  // Empties the set and gives it `capacity` slots (a power of two).
  void clear_set(std::size_t capacity);
  // Doubles the set and enters the distinct values again.
  void grow_set();
  // The hash set: open addressing, 0 marks a free slot.
  internal::ScratchBuffer table_;
  std::size_t capacity_ = 0;
  std::size_t mask_ = 0;
  unsigned shift_ = 0;
  // The distinct values in the order they came; sorting space for the long
  // lists.
  internal::ScratchBuffer distinct_;
  std::size_t count_ = 0;
  bool seen_zero_ = false;
  unsigned group_shift_ = 32 - kMaxGroupBits;
  std::array<std::uint32_t, std::size_t{1} << kMaxGroupBits> counts_{};
};

// What one worker reuses from entry to entry: its own object database handle,
// with the lookup that follows its pack list, and the gram buffers. Libgit2
// objects are not shared across threads, so each worker makes one of these
// from its own repository handle.
class IndexWorkerState {
 public:
  // `repo` is the worker's own repository handle; it must outlive this state.
  // With `batched`, small documents wait in a batch, without ids, until it
  // is full or `flush_postings` files them. With `handles`, blobs are read
  // through pack handles of the worker's own (git::open_object_stores), else
  // through the repository's. `missing_objects` decides whether a blob that
  // libgit2 did not find may be skipped; shared by a build's workers, made
  // for `repo` when not given. Fails when the object database cannot be
  // opened.
  static tandel::Result<std::unique_ptr<IndexWorkerState>> create(
      git_repository* repo, bool batched = false, std::optional<unsigned> handles = std::nullopt,
      std::shared_ptr<git::MissingObjectCheck> missing_objects = nullptr);

  IndexWorkerState(const IndexWorkerState&) = delete;
  IndexWorkerState& operator=(const IndexWorkerState&) = delete;
  ~IndexWorkerState();

  git_odb* odb() const { return odb_; }
  // Looks objects up in odb() without listing its pack folders after every
  // miss.
  git::ObjectLookup& lookup() { return lookup_; }
  git::MissingObjectCheck& missing_objects() const { return *missing_objects_; }
  std::vector<std::uint32_t>& grams() { return grams_; }
  GramDeduper& deduper() { return deduper_; }
  // Documents whose ids and postings wait for the next flush.
  struct PendingDocuments {
    PostingBatch postings;
    // The documents' paths back to back, and where each one ends.
    std::string paths;
    std::vector<std::size_t> path_ends;
  };
  // None when not batched.
  PendingDocuments* pending() { return batched_ ? &pending_ : nullptr; }
  // Frees the buffers that a large document grew beyond `kept_grams` grams.
  // Every worker keeping buffers for the largest document it ever met would
  // add up to a good part of a small memory limit.
  void release_large_buffers(std::size_t kept_grams);

 private:
  IndexWorkerState(git_odb* odb, bool batched,
                   std::shared_ptr<git::MissingObjectCheck> missing_objects)
      : odb_(odb),
        batched_(batched),
        missing_objects_(std::move(missing_objects)),
        lookup_(odb_, missing_objects_->folders()) {}

  git_odb* odb_;
  const bool batched_;
  const std::shared_ptr<git::MissingObjectCheck> missing_objects_;
  git::ObjectLookup lookup_;
  std::vector<std::uint32_t> grams_;
  GramDeduper deduper_;
  PendingDocuments pending_;
};

// The shared build state of one run, created by `main` and lent to every
// repository build; `build_with_git` takes it apart for the index writer.
class IndexBuilder {
 public:
  // `index` is the postings store with its hasher, limit and spill directory.
  // The documents' buffers may take a share of the store's limit
  // (`DocumentBudget`).
  IndexBuilder(std::string worktree, const git::ObjectId& commit,
               std::unique_ptr<SpillableIndex> index);
  IndexBuilder(const IndexBuilder&) = delete;
  IndexBuilder& operator=(const IndexBuilder&) = delete;
  ~IndexBuilder();

  const std::string& worktree() const { return worktree_; }
  const git::ObjectId& commit() const { return commit_; }
  SpillableIndex& index() { return *index_; }
  DocumentBudget& document_budget() { return *document_budget_; }
  // How many grams a worker's buffers keep room for between documents: a
  // share of the limit, so that under a large one the buffers are not mapped
  // and faulted in anew for every large document.
  std::size_t kept_gram_capacity() const { return kept_gram_capacity_; }
  // How many grams a worker's batch gathers before it goes in: a small share
  // of the limit, so that the batches waiting on every worker stay well
  // within it, and not beyond what makes the locks cheap.
  std::size_t batch_grams() const { return batch_grams_; }

  // Appends `path` to the path list and returns its position, the file id;
  // nothing once 2^32 paths hold every id there is.
  std::optional<std::uint32_t> add_file(std::string_view path) {
    const std::size_t end = path.size();
    return add_files(path, std::span<const std::size_t>(&end, 1));
  }
  // The same for the paths in `paths` back to back, ending at `ends`: they
  // get consecutive ids, and the first is returned. All or none are added.
  std::optional<std::uint32_t> add_files(std::string_view paths, std::span<const std::size_t> ends);
  // The number of paths so far.
  std::size_t file_count();

  // The path list in file-id order, taken out whole; the list is left empty.
  std::vector<std::string> take_files();
  // The postings store, taken out for the merge; no indexing may follow.
  std::unique_ptr<SpillableIndex> take_index();

  // The first failure during any build of the run that must end the whole
  // run, even where a submodule's failure only leaves that submodule out: a
  // failed spill (it lost postings of files from every repository built so
  // far), an object that could not be read, memory that could not be had.
  void record_fatal_failure(const tandel::Error& error);
  std::optional<tandel::Error> fatal_failure();

  // The objects found absent and skipped (a partial clone's blobs, gitlinks'
  // commits), by the build under way: a later run reuses the index only
  // while they are still absent. Taken out, and the list left empty, by each
  // repository's build as it ends.
  void record_absent_object(const git::ObjectId& id);
  std::vector<git::ObjectId> take_absent_objects();

 private:
  std::string worktree_;  // UTF-8
  git::ObjectId commit_;
  std::unique_ptr<SpillableIndex> index_;
  std::unique_ptr<DocumentBudget> document_budget_;
  std::size_t kept_gram_capacity_;
  std::size_t batch_grams_;
  // The paths back to back, and where each one ends. Paths are added for the
  // whole build, between the posting lists' buffers: kept as strings of their
  // own they would pin scattered heap pages that a spill could not give back.
  base::Mutex files_mutex_;
  std::string file_paths_ ABSL_GUARDED_BY(files_mutex_);
  std::vector<std::size_t> file_ends_ ABSL_GUARDED_BY(files_mutex_);
  base::Mutex failure_mutex_;
  std::optional<tandel::Error> fatal_failure_ ABSL_GUARDED_BY(failure_mutex_);
  base::Mutex absent_mutex_;
  std::vector<git::ObjectId> absent_objects_ ABSL_GUARDED_BY(absent_mutex_);
};

enum class DocumentOutcome { kIndexed, kSkipped };

// Indexes one document whose content and path are valid UTF-8: splits the
// content into lines (a line feed ends a line; a carriage return just before
// it is dropped), collects the grams of every line, skips documents without
// lines, without grams or with an average line over 1,024 bytes, else gives
// the document a file id and files its distinct grams in the postings store.
// The only error is a failed spill, returned after the document has its id.
// With a batched `state`, a small document waits in the batch, and gets its
// id when the batch is flushed.
tandel::Result<DocumentOutcome> index_document(IndexBuilder& builder, std::string_view content,
                                               IndexWorkerState& state, std::string_view full_path);

// Gives the documents waiting in `state`'s batch their ids and files their
// postings. The only error is a failed spill, which is recorded as the
// build's fatal failure too.
tandel::Status flush_postings(IndexBuilder& builder, IndexWorkerState& state);

// The full path under which a tree entry is counted and indexed: `tree_path`
// behind `prefix` (a submodule's path), when the tree path is valid UTF-8 and
// `filter` accepts the full path; nothing otherwise. `joined` holds the
// joined path the result may point into.
std::optional<std::string_view> filter_entry_path(std::string_view tree_path,
                                                  std::optional<std::string_view> prefix,
                                                  const IndexFilter& filter, std::string& joined);

// The per-entry step of a repository build. `prefix` is the submodule's path
// (absent for the main repository) and must be valid UTF-8, as submodule
// selection ensures: only the entry's own path is checked, since joining adds
// nothing but an ASCII separator. Entries that cannot be indexed are skipped
// silently; `accepted` counts every entry the filter accepts, whether or not
// it becomes a document. The only error is a failed spill, which must
// end the build: the postings it took out exist nowhere else.
tandel::Status index_tree_entry(TreeBlobEntry entry, IndexWorkerState& state,
                                std::optional<std::string_view> prefix, const IndexFilter& filter,
                                std::atomic<std::uint64_t>& accepted, IndexBuilder& builder);

}  // namespace tandel::velto
