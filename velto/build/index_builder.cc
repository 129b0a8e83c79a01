#include "velto/build/index_builder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <git2.h>

#include "base/paths.h"
#include "base/utf8.h"
#include "platform/platform.h"
#include "velto/build/filter.h"
#include "velto/exit_status.h"
#include "velto/git/tree_walk.h"
#include "velto/grams/ngrams.h"
#include "velto/postings/spillable_index.h"

namespace tandel::velto {
namespace {

// Below this many grams a comparison sort beats setting up the hash set.
constexpr std::size_t kSmallGramList = 64;
// The fewest slots the hash set starts with.
constexpr std::size_t kLeastSetSlots = 64;
// From this many grams on a list is radix-sorted whole: a hash set of its
// distinct values would take more room than the sort's scratch.
constexpr std::size_t kLargeGramList = std::size_t{1} << 20;
// Grams hashed into the list before they go to the deduper: a batch stays
// in the cache between the two.
constexpr std::size_t kGramBatch = 2048;
// Grams handed to the store between two looks at its limit, so that one
// large document cannot grow the tables far past it.
constexpr std::size_t kInsertChunk = std::size_t{1} << 16;
// A batch of small documents enters the store once it holds this many grams
// at most; a document of as many alone goes in on its own. With a few
// thousand grams a document, taking every shard's lock for each one cost
// eight workers more than the inserts.
constexpr std::size_t kMostBatchGrams = std::size_t{1} << 14;
// What the store charges for the grams of one batch stays below 1 / this of
// the limit.
constexpr std::uint64_t kBatchShareOfLimit = 64;

std::size_t batch_grams_for(std::uint64_t limit_bytes) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(limit_bytes / kBatchShareOfLimit / kNewKeyCost, kMostBatchGrams));
}
// The documents' buffers may take 1 / this of the store's limit.
constexpr std::uint64_t kDocumentShareOfLimit = 4;
// Gram buffers are kept after their document up to a share of the limit, 1 /
// this in bytes, within the bounds below (in grams); most source files need a
// small fraction of the least.
constexpr std::uint64_t kKeptGramShareOfLimit = 512;
constexpr std::size_t kLeastKeptGrams = std::size_t{1} << 18;
constexpr std::size_t kMostKeptGrams = std::size_t{1} << 22;

std::size_t kept_grams_for(std::uint64_t limit_bytes) {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(limit_bytes / kKeptGramShareOfLimit / sizeof(std::uint32_t),
                                kLeastKeptGrams, kMostKeptGrams));
}

// Scratch buffers from this size on are mapped on huge pages of their own.
constexpr std::size_t kMappedScratchBytes = std::size_t{2} << 20;
// Buffers from this size on are advised for huge pages when they grow: a
// worker faults in its large buffers afresh each time they grow, and at 4 KiB
// a page that cost more than filling them.
constexpr std::size_t kHugePageBufferBytes = std::size_t{4} << 20;

void advise_if_large(std::vector<std::uint32_t>& buffer, std::size_t old_capacity) {
  const std::size_t bytes = buffer.capacity() * sizeof(std::uint32_t);
  if (buffer.capacity() != old_capacity && bytes >= kHugePageBufferBytes) {
    tandel::platform::advise_huge_pages(buffer.data(), bytes);
  }
}

// Room for `n` values, advised for huge pages when it is large and new.
void reserve_buffer(std::vector<std::uint32_t>& buffer, std::size_t n) {
  const std::size_t old_capacity = buffer.capacity();
  buffer.reserve(n);
  advise_if_large(buffer, old_capacity);
}

void release_if_large(std::vector<std::uint32_t>& buffer, std::size_t kept_grams) {
  if (buffer.capacity() > kept_grams) std::vector<std::uint32_t>().swap(buffer);
}

// The id of the empty blob, whose content needs no lookup.
constexpr std::array<std::uint8_t, 20> kEmptyBlobId = {0xe6, 0x9d, 0xe2, 0x9b, 0xb2, 0xd1, 0xd6,
                                                       0x43, 0x4b, 0x8b, 0x29, 0xae, 0x77, 0x5a,
                                                       0xd8, 0xc2, 0xe4, 0x8c, 0x53, 0x91};

// Sorts by the four bytes of each value, least significant first; a byte that
// is the same in every value costs no pass.
void radix_sort(std::uint32_t* data, std::uint32_t* scratch, std::size_t n) {
  std::array<std::array<std::uint32_t, 256>, 4> counts{};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t v = data[i];
    ++counts[0][v & 0xFF];
    ++counts[1][(v >> 8) & 0xFF];
    ++counts[2][(v >> 16) & 0xFF];
    ++counts[3][v >> 24];
  }
  std::uint32_t* src = data;
  std::uint32_t* dst = scratch;
  for (unsigned pass = 0; pass < 4; ++pass) {
    auto& count = counts[pass];
    const unsigned shift = pass * 8;
    if (count[(src[0] >> shift) & 0xFF] == n) continue;
    std::uint32_t offset = 0;
    for (auto& c : count) {
      const std::uint32_t here = c;
      c = offset;
      offset += here;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t v = src[i];
      dst[count[(v >> shift) & 0xFF]++] = v;
    }
    std::swap(src, dst);
  }
  if (src != data) std::memcpy(data, src, n * sizeof(std::uint32_t));
}

// The error of an object that is there but could not be read, naming the
// entry's path and the cause; it ends the whole run.
tandel::Error read_failure(IndexBuilder& builder, std::string_view path,
                           const tandel::Error& cause) {
  tandel::Error error(cause.code(),
                      "failed to read " + base::quoted_path(path) + ": " + cause.message());
  builder.record_fatal_failure(error);
  return error;
}

// What it means that libgit2 did not find the object of `entry`: nothing
// when the object is lawfully absent (a gitlink's commit, which belongs to
// another repository, or an object of a partial clone that no pack lists
// while every alternates line and every pack can be used: see
// git::MissingObjectCheck), else the pack that lists it. Errors: the object
// folders', or that the object is missing where nothing may be.
tandel::Result<std::optional<std::string>> listing_pack(IndexWorkerState& state,
                                                        const TreeBlobEntry& entry) {
  if (entry.is_gitlink()) return std::optional<std::string>();
  git::MissingObjectCheck& check = state.missing_objects();
  ASSIGN_OR_RETURN(pack, check.find(entry.id.to_git()));
  if (!pack && !check.partial_clone()) {
    return tandel::Error("the object " + entry.id.to_hex() +
                         " is missing from the object store, and only a partial clone may "
                         "lack objects");
  }
  return pack;
}

// Runs `read`, a libgit2 read of the object of `entry` that returns
// libgit2's code: true when it succeeds, false when the object is lawfully
// absent (listing_pack). With `look_up_first`, the object is first looked up
// through the worker's ObjectLookup: libgit2's reads list the pack folders
// again after every miss, which an object that may well be absent would pay.
// An object that a pack lists is read once more, since what kept libgit2
// from opening the pack (descriptors all in use) may have passed. Errors:
// the read's, the lookup's, listing_pack's, or that a pack lists the object
// but it still could not be read.
template <typename Read>
tandel::Result<bool> read_unless_absent(IndexWorkerState& state, const TreeBlobEntry& entry,
                                        bool look_up_first, Read&& read) {
  bool listed = false;
  if (look_up_first) {
    ASSIGN_OR_RETURN(present, state.lookup().contains(entry.id.to_git()));
    if (!present) {
      ASSIGN_OR_RETURN(pack, listing_pack(state, entry));
      if (!pack) return false;
      listed = true;
    }
  }
  for (;;) {
    const int rc = read();
    if (rc == 0) return true;
    if (rc != GIT_ENOTFOUND) return git::last_error(rc);
    git_error_clear();
    ASSIGN_OR_RETURN(pack, listing_pack(state, entry));
    if (!pack) return false;
    if (listed) {
      return tandel::Error("the object " + entry.id.to_hex() + " is listed in pack " +
                           base::quoted_path(*pack) + " but could not be read from it");
    }
    listed = true;
  }
}

}  // namespace

DocumentBudget::Hold::~Hold() {
  if (budget_ != nullptr && bytes_ > 0) budget_->give_back(bytes_);
}

DocumentBudget::Hold DocumentBudget::take(std::uint64_t content_bytes) {
  if (content_bytes < kUncountedDocumentBytes) return Hold();
  const std::uint64_t bytes = std::min(content_bytes * kBytesPerContentByte, total_);
  base::MutexLock lock(mutex_);
  while (available_ < bytes) freed_.wait(mutex_);
  available_ -= bytes;
  return Hold(this, bytes);
}

void DocumentBudget::give_back(std::uint64_t bytes) {
  {
    base::MutexLock lock(mutex_);
    available_ += bytes;
  }
  freed_.notify_all();
}

namespace internal {

std::uint32_t* ScratchBuffer::room_for(std::size_t n) {
  if (n <= capacity_) return data_;
  std::size_t bytes = std::max(n, capacity_ + capacity_ / 2) * sizeof(std::uint32_t);
  release();
  if (bytes >= kMappedScratchBytes) {
    bytes = (bytes + kMappedScratchBytes - 1) / kMappedScratchBytes * kMappedScratchBytes;
    data_ = static_cast<std::uint32_t*>(tandel::platform::map_memory(bytes, true));
    // The consumer turns this into the build's error line.
    if (data_ == nullptr) throw std::bad_alloc();
    mapped_ = true;
  } else {
    data_ = static_cast<std::uint32_t*>(::operator new(bytes));
    mapped_ = false;
  }
  capacity_ = bytes / sizeof(std::uint32_t);
  return data_;
}

void ScratchBuffer::release() {
  if (data_ == nullptr) return;
  if (mapped_) {
    tandel::platform::unmap_memory(data_, capacity_ * sizeof(std::uint32_t));
  } else {
    ::operator delete(data_);
  }
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace internal

void GramDeduper::start(std::size_t most_grams, unsigned group_bits) {
  assert(group_bits >= 1 && group_bits <= kMaxGroupBits);
  group_shift_ = 32 - group_bits;
  counts_.fill(0);
  count_ = 0;
  seen_zero_ = false;
  distinct_.room_for(most_grams);
  // Source text repeats its grams a lot (about one in five is distinct), so
  // the set starts small, stays in cache, and doubles at a load of one half.
  clear_set(std::bit_ceil(std::max<std::size_t>(kLeastSetSlots, most_grams * 3 / 8)));
}

void GramDeduper::clear_set(std::size_t capacity) {
  capacity_ = capacity;
  std::fill_n(table_.room_for(capacity_), capacity_, 0u);
  mask_ = capacity_ - 1;
  shift_ = 32 - static_cast<unsigned>(std::countr_zero(capacity_));
}

inline bool GramDeduper::insert(std::uint32_t g) {
  std::uint32_t* const table = table_.data();
  std::size_t slot = (g * 0x9E3779B1u) >> shift_;
  for (;;) {
    const std::uint32_t t = table[slot];
    if (t == g) return false;
    if (t == 0) {
      table[slot] = g;
      return true;
    }
    slot = (slot + 1) & mask_;
  }
}

void GramDeduper::grow_set() {
  clear_set(capacity_ * 2);
  const std::uint32_t* distinct = distinct_.data();
  for (std::size_t i = 0; i < count_; ++i) {
    if (distinct[i] != 0) insert(distinct[i]);
  }
}

void GramDeduper::add(std::span<const std::uint32_t> grams) {
  std::uint32_t* const distinct = distinct_.data();
  for (const std::uint32_t g : grams) {
    if (g == 0) {
      // The free-slot marker is a value too, tracked on the side.
      if (!seen_zero_) {
        seen_zero_ = true;
        distinct[count_++] = 0;
        ++counts_[0];
      }
      continue;
    }
    if (!insert(g)) continue;
    distinct[count_++] = g;
    ++counts_[g >> group_shift_];
    if (count_ * 2 > capacity_) grow_set();
  }
}

void GramDeduper::take_grouped(std::vector<std::uint32_t>& out) {
  out.resize(count_);
  std::uint32_t* const grouped = out.data();
  std::uint32_t offset = 0;
  for (std::size_t g = 0; g < (std::size_t{1} << (32 - group_shift_)); ++g) {
    offset += std::exchange(counts_[g], offset);
  }
  const std::uint32_t* distinct = distinct_.data();
  for (std::size_t i = 0; i < count_; ++i) {
    const std::uint32_t g = distinct[i];
    grouped[counts_[g >> group_shift_]++] = g;
  }
}

void GramDeduper::unique_grouped(std::vector<std::uint32_t>& grams, unsigned group_bits) {
  const std::size_t n = grams.size();
  if (n >= kSmallGramList && n < kLargeGramList) {
    start(n, group_bits);
    add(grams);
    take_grouped(grams);
    return;
  }
  if (n >= kLargeGramList) {
    radix_sort(grams.data(), distinct_.room_for(n), n);
  } else {
    std::sort(grams.begin(), grams.end());
  }
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
}

void GramDeduper::release_large_buffers(std::size_t kept_grams) {
  if (table_.capacity() > kept_grams) table_.release();
  if (distinct_.capacity() > kept_grams) distinct_.release();
}

void IndexWorkerState::release_large_buffers(std::size_t kept_grams) {
  release_if_large(grams_, kept_grams);
  release_line_buffers();
  deduper_.release_large_buffers(kept_grams);
}

tandel::Result<std::unique_ptr<IndexWorkerState>> IndexWorkerState::create(
    git_repository* repo, bool batched, std::optional<unsigned> handles,
    std::shared_ptr<git::MissingObjectCheck> missing_objects) {
  if (!missing_objects) missing_objects = git::MissingObjectCheck::for_repository(repo);
  // The worker's blobs, gram lists and sorting space come from its heap: at
  // a fault per 4 KiB page, fresh heap cost eight workers a good part of a
  // build.
  tandel::platform::advise_thread_heap_huge_pages();
  git_odb* odb = nullptr;
  if (handles) {
    ASSIGN_OR_RETURN(own, git::open_object_stores(repo, *handles));
    odb = own.release();
  } else if (const int rc = git_repository_odb(&odb, repo); rc != 0) {
    return git::last_error(rc);
  }
  return std::unique_ptr<IndexWorkerState>(
      new IndexWorkerState(odb, batched, std::move(missing_objects)));
}

IndexWorkerState::~IndexWorkerState() { git_odb_free(odb_); }

IndexBuilder::IndexBuilder(std::string worktree, const git::ObjectId& commit,
                           std::unique_ptr<SpillableIndex> index)
    : worktree_(std::move(worktree)),
      commit_(commit),
      index_(std::move(index)),
      document_budget_(
          std::make_unique<DocumentBudget>(index_->limit_bytes() / kDocumentShareOfLimit)),
      kept_gram_capacity_(kept_grams_for(index_->limit_bytes())),
      batch_grams_(batch_grams_for(index_->limit_bytes())) {}

IndexBuilder::~IndexBuilder() = default;

std::optional<std::uint32_t> IndexBuilder::add_files(std::string_view paths,
                                                     std::span<const std::size_t> ends) {
  base::MutexLock lock(files_mutex_);
  const std::size_t first = file_ends_.size();
  // Beyond 2^32 documents ids would repeat and point at the wrong paths.
  constexpr std::size_t kLastId = std::numeric_limits<std::uint32_t>::max();
  if (ends.empty() || first > kLastId || ends.size() - 1 > kLastId - first) return std::nullopt;
  // Memory that cannot be had throws; the consumer turns it into the build's
  // error. The list is not used after that.
  const std::size_t base = file_paths_.size();
  file_paths_.append(paths);
  for (const std::size_t end : ends) file_ends_.push_back(base + end);
  return static_cast<std::uint32_t>(first);
}

std::size_t IndexBuilder::file_count() {
  base::MutexLock lock(files_mutex_);
  return file_ends_.size();
}

std::vector<std::string> IndexBuilder::take_files() {
  base::MutexLock lock(files_mutex_);
  std::vector<std::string> files;
  files.reserve(file_ends_.size());
  std::size_t begin = 0;
  for (const std::size_t end : file_ends_) {
    files.emplace_back(file_paths_, begin, end - begin);
    begin = end;
  }
  std::string().swap(file_paths_);
  std::vector<std::size_t>().swap(file_ends_);
  return files;
}

std::unique_ptr<SpillableIndex> IndexBuilder::take_index() { return std::move(index_); }

void IndexBuilder::record_fatal_failure(const tandel::Error& error) {
  base::MutexLock lock(failure_mutex_);
  if (!fatal_failure_) fatal_failure_ = error;
}

std::optional<tandel::Error> IndexBuilder::fatal_failure() {
  base::MutexLock lock(failure_mutex_);
  return fatal_failure_;
}

void IndexBuilder::record_absent_object(const git::ObjectId& id) {
  base::MutexLock lock(absent_mutex_);
  absent_objects_.push_back(id);
}

std::vector<git::ObjectId> IndexBuilder::take_absent_objects() {
  base::MutexLock lock(absent_mutex_);
  return std::exchange(absent_objects_, {});
}

namespace {

// Spills the store when its limit calls for it; a failed spill is the
// build's fatal failure.
tandel::Status spill_if_due(IndexBuilder& builder) {
  if (auto spilled = builder.index().maybe_spill(); !spilled.ok()) {
    builder.record_fatal_failure(spilled.error());
    return spilled;
  }
  return {};
}

}  // namespace

tandel::Result<DocumentOutcome> index_document(IndexBuilder& builder, std::string_view content,
                                               IndexWorkerState& state,
                                               std::string_view full_path) {
  SpillableIndex& index = builder.index();
  const NgramHasher& hasher = index.hasher();
  std::vector<std::uint32_t>& grams = state.grams();
  grams.clear();

  // The line count and the byte total decide a skip on their own, so they
  // are taken first: a document of very long lines (minified or generated
  // text) is never hashed, and never grows the gram buffers.
  const char* data = content.data();
  const std::size_t size = content.size();
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  for (std::size_t pos = 0; pos < size; ++lines) {
    const void* found = std::memchr(data + pos, '\n', size - pos);
    const std::size_t newline = found ? static_cast<const char*>(found) - data : size;
    const bool carriage_return = found && newline > pos && data[newline - 1] == '\r';
    bytes += newline - pos - carriage_return;
    pos = newline + 1;
  }
  if (lines == 0 || bytes / lines > kMaxAverageLineBytes) return DocumentOutcome::kSkipped;
  // A line of n bytes yields at most 2 (n - 1) grams (each bigram position is
  // pushed and popped once), so this bounds the document's grams. Most
  // documents go to the deduper a batch of lines at a time, and never need a
  // list of all their grams; the longest are hashed whole and sorted.
  const std::size_t most_grams = 2 * bytes;
  const bool whole = most_grams >= kLargeGramList;
  GramDeduper& deduper = state.deduper();
  if (whole) {
    // Room for the whole document: the list never grows by copying.
    reserve_buffer(grams, most_grams);
  } else {
    deduper.start(most_grams, SpillableIndex::kShardBits);
  }

  for (std::size_t pos = 0; pos < size;) {
    const void* found = std::memchr(data + pos, '\n', size - pos);
    const std::size_t newline = found ? static_cast<const char*>(found) - data : size;
    std::size_t end = newline;
    if (found && end > pos && data[end - 1] == '\r') --end;
    hasher.hash_line_all(std::string_view(data + pos, end - pos), grams);
    if (!whole && grams.size() >= kGramBatch) {
      deduper.add(grams);
      grams.clear();
    }
    pos = found ? newline + 1 : size;
  }
  if (!whole) {
    deduper.add(grams);
    grams.clear();
  }
  if (whole ? grams.empty() : deduper.size() == 0) return DocumentOutcome::kSkipped;

  IndexWorkerState::PendingDocuments* pending = state.pending();
  std::optional<std::uint32_t> id;
  if (pending == nullptr || (whole ? grams.size() : deduper.size()) >= builder.batch_grams()) {
    // The batch's documents first, so that ids follow the order documents
    // come in and lists stay nearly in id order.
    if (pending != nullptr) RETURN_IF_ERROR(flush_postings(builder, state));
    id = builder.add_file(full_path);
    if (!id) return DocumentOutcome::kSkipped;
  }

  static_assert(SpillableIndex::kShardBits <= GramDeduper::kMaxGroupBits);
  if (whole) {
    deduper.unique_grouped(grams, SpillableIndex::kShardBits);
  } else {
    deduper.take_grouped(grams);
  }
  const std::span<const std::uint32_t> unique(grams);
  if (!id) {
    pending->postings.add(unique);
    pending->paths.append(full_path);
    pending->path_ends.push_back(pending->paths.size());
    if (pending->postings.gram_count() >= builder.batch_grams()) {
      RETURN_IF_ERROR(flush_postings(builder, state));
    }
    return DocumentOutcome::kIndexed;
  }
  for (std::size_t at = 0; at < unique.size(); at += kInsertChunk) {
    index.insert_postings(*id, unique.subspan(at, std::min(kInsertChunk, unique.size() - at)));
    RETURN_IF_ERROR(spill_if_due(builder));
  }
  return DocumentOutcome::kIndexed;
}

tandel::Status flush_postings(IndexBuilder& builder, IndexWorkerState& state) {
  IndexWorkerState::PendingDocuments* pending = state.pending();
  if (pending == nullptr || pending->postings.empty()) return {};
  const std::optional<std::uint32_t> first_id =
      builder.add_files(pending->paths, pending->path_ends);
  // Without ids left, the documents are skipped, as one alone would be.
  if (first_id) builder.index().insert_postings(pending->postings.documents(*first_id));
  pending->postings.clear();
  pending->paths.clear();
  pending->path_ends.clear();
  return first_id ? spill_if_due(builder) : tandel::Status();
}

std::optional<std::string_view> filter_entry_path(std::string_view tree_path,
                                                  std::optional<std::string_view> prefix,
                                                  const IndexFilter& filter, std::string& joined) {
  if (!tandel::base::is_valid_utf8(tree_path)) return std::nullopt;
  if (prefix) joined = base::join_path(*prefix, tree_path);
  const std::string_view full_path = prefix ? std::string_view(joined) : tree_path;
  if (!filter.should_index(full_path)) return std::nullopt;
  return full_path;
}

tandel::Status index_tree_entry(TreeBlobEntry entry, IndexWorkerState& state,
                                std::optional<std::string_view> prefix, const IndexFilter& filter,
                                std::atomic<std::uint64_t>& accepted, IndexBuilder& builder) {
  std::string joined;
  const std::optional<std::string_view> accepted_path =
      filter_entry_path(entry.path, prefix, filter, joined);
  if (!accepted_path) return {};
  const std::string_view full_path = *accepted_path;
  accepted.fetch_add(1, std::memory_order_relaxed);

  if (std::memcmp(entry.id.bytes.data(), kEmptyBlobId.data(), kEmptyBlobId.size()) == 0) {
    return {};  // no lines, so never a document
  }

  const git_oid oid = entry.id.to_git();
  std::size_t object_size = 0;
  git_object_t kind = GIT_OBJECT_INVALID;
  // An object that is lawfully absent (a gitlink's commit, a blob a partial
  // clone left out) is skipped, and recorded: should it arrive, the index no
  // longer holds the commit as it stands. Any other failure would leave the
  // index short for good.
  // Only where objects may be absent is the object looked up first: where
  // all are there, that lookup would only repeat the header read's.
  const bool may_be_absent = entry.is_gitlink() || state.missing_objects().partial_clone();
  auto header = read_unless_absent(state, entry, may_be_absent, [&] {
    return git_odb_read_header(&object_size, &kind, state.odb(), &oid);
  });
  if (!header.ok()) return read_failure(builder, full_path, header.error());
  if (!*header) {
    builder.record_absent_object(entry.id);
    return {};
  }
  if (object_size > kMaxDocumentBytes) return {};
  const DocumentBudget::Hold hold = builder.document_budget().take(object_size);

  git_odb_object* raw_object = nullptr;
  auto read = read_unless_absent(state, entry, /*look_up_first=*/false,
                                 [&] { return git_odb_read(&raw_object, state.odb(), &oid); });
  if (!read.ok()) return read_failure(builder, full_path, read.error());
  if (!*read) {
    builder.record_absent_object(entry.id);
    return {};
  }
  const git::OdbObjectPtr object(raw_object);
  if (git_odb_object_type(object.get()) != GIT_OBJECT_BLOB) return {};
  const std::string_view content(static_cast<const char*>(git_odb_object_data(object.get())),
                                 git_odb_object_size(object.get()));
  if (!tandel::base::is_valid_utf8(content)) return {};

  auto outcome = index_document(builder, content, state, full_path);
  state.release_large_buffers(builder.kept_gram_capacity());
  if (!outcome.ok()) return std::move(outcome).error();
  return {};
}

}  // namespace tandel::velto
