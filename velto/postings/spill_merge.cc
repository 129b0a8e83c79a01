#include "velto/postings/spill_merge.h"

#include <algorithm>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "velto/exit_status.h"
#include "velto/format/posting_list.h"

namespace tandel::velto {
namespace {

// How far ahead of its use a memory-rest slot (then its heap ids) is fetched.
constexpr std::size_t kSlotPrefetch = 16;
constexpr std::size_t kIdsPrefetch = 8;

// How many freed tables the reclaimer lets pass between handing the freed
// heap back to the system; each time walks the whole heap.
constexpr std::size_t kTablesPerTrim = 4;

// Sorts a list of the memory rest ascending and keeps one of each id at its
// front, returning how many there are. The
// store appends ids as workers finish documents, which is nearly id order, so
// an insertion sort does it in about one pass; a list far from order, found
// by the moves that takes, goes to std::sort instead.
std::size_t sort_unique_memory_list(std::span<std::uint32_t> ids) {
  std::uint32_t* const a = ids.data();
  const std::size_t n = ids.size();
  std::size_t i = 1;
  while (i < n && a[i - 1] < a[i]) ++i;
  if (i >= n) return n;
  const std::size_t move_budget = 8 * n;
  std::size_t moves = 0;
  for (; i < n; ++i) {
    if (moves > move_budget) {
      std::sort(a, a + n);
      break;
    }
    const std::uint32_t id = a[i];
    std::size_t j = i;
    for (; j > 0 && a[j - 1] > id; --j) a[j] = a[j - 1];
    a[j] = id;
    moves += i - j;
  }
  return static_cast<std::size_t>(std::unique(a, a + n) - a);
}

std::uint64_t heap_entry(std::uint32_t key, std::uint32_t source) {
  return std::uint64_t{key} << 32 | source;
}

}  // namespace

// Frees the tables it is given, one after another, on its own thread; without
// a thread it frees them on the spot. With `give_back_heap`, it hands the
// freed heap back to the system every few tables.
class SpillMerge::TableReclaimer {
 public:
  explicit TableReclaimer(bool give_back_heap) : give_back_heap_(give_back_heap) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Freeing on the caller's thread is slower, never wrong.
    }
  }

  ~TableReclaimer() {
    if (!thread_.joinable()) return;
    {
      base::MutexLock lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_one();
    thread_.join();
  }

  void reclaim(PostingTable table) ABSL_LOCKS_EXCLUDED(mutex_) {
    if (!thread_.joinable()) return;  // `table` goes here
    {
      base::MutexLock lock(mutex_);
      queue_.push_back(std::move(table));
    }
    queued_.notify_one();
  }

 private:
  void run() ABSL_LOCKS_EXCLUDED(mutex_) {
    std::size_t untrimmed = 0;
    base::MutexLock lock(mutex_);
    while (true) {
      while (!stopping_ && queue_.empty()) queued_.wait(mutex_);
      if (queue_.empty()) break;
      std::vector<PostingTable> batch;
      batch.swap(queue_);
      lock.unlock();
      untrimmed += batch.size();
      batch.clear();
      if (untrimmed >= kTablesPerTrim) {
        if (give_back_heap_) tandel::platform::release_free_memory();
        untrimmed = 0;
      }
      lock.lock();
    }
    if (untrimmed > 0 && give_back_heap_) tandel::platform::release_free_memory();
  }

  const bool give_back_heap_;

  base::Mutex mutex_;
  base::CondVar queued_;
  std::vector<PostingTable> queue_ ABSL_GUARDED_BY(mutex_);
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// The merge of one part: the part's range of every segment and its share of
// the memory rest. Sources are numbered in merge order: the segments, then the
// memory rest. Every source on the heap has its next record read ahead, so a
// failed read surfaces as soon as the record before it is taken.
class SpillMerge::PartMerge {
 public:
  static tandel::Result<std::unique_ptr<PartMerge>> open(SpillMerge& merge, std::size_t part);
  ~PartMerge();

  // Moves to the next item: false at the end of the part.
  tandel::Result<bool> next();
  std::uint32_t key() const { return key_; }
  std::span<const std::uint32_t> ids() const { return ids_; }

 private:
  struct SegmentInput {
    std::unique_ptr<SegmentSource> source;
    MergeItem peeked;
    // Returned once the range's records are read: the segment failed there.
    std::optional<tandel::Error> tail_error;
  };

  PartMerge(SpillMerge& merge, std::size_t part) : merge_(merge), part_(part) {}
  std::uint32_t memory_source() const { return static_cast<std::uint32_t>(segments_.size()); }
  tandel::Result<bool> read_ahead(std::uint32_t source);
  tandel::Status enter(std::uint32_t source);
  std::uint32_t peeked_key(std::uint32_t source) const {
    return source == memory_source() ? memory_key_ : segments_[source].peeked.key;
  }

  SpillMerge& merge_;
  const std::size_t part_;
  std::vector<SegmentInput> segments_;

  // The memory rest of this part: the slots of its shard's table, in the
  // order of `entries_`.
  std::span<PostingTable::Slot> memory_slots_;
  std::unique_ptr<Scratch> scratch_;
  std::span<const std::uint64_t> entries_;
  std::size_t memory_count_ = 0;
  std::size_t memory_next_ = 0;
  std::uint32_t memory_key_ = 0;
  // The list of the memory rest under `memory_key_`, sorted where it stands
  // in the table's arena, or in the scratch's gathered ids when chunked.
  std::span<std::uint32_t> memory_list_;
  // Which of the scratch's gathered lists the last list read took.
  unsigned gathered_turn_ = 0;

  // Min-heap of (key << 32 | source): smaller keys first, then smaller sources.
  std::vector<std::uint64_t> heap_;
  std::vector<std::uint32_t> taken_;
  PostingList merged_;
  std::uint32_t key_ = 0;
  std::span<const std::uint32_t> ids_;
  std::optional<tandel::Error> failure_;
};

tandel::Result<std::unique_ptr<SpillMerge::PartMerge>> SpillMerge::PartMerge::open(
    SpillMerge& merge, std::size_t part) {
  std::unique_ptr<PartMerge> self(new PartMerge(merge, part));
  for (std::size_t i = 0; i < merge.segments_.size(); ++i) {
    Segment& segment = *merge.segments_[i];
    if (merge.part_count_ == 1) {
      // The only part reads each segment whole, its first record already read.
      if (!segment.has_first) continue;
      SegmentInput& input = self->segments_.emplace_back();
      input.source = std::move(segment.whole);
      input.peeked.key = segment.first.key;
      input.peeked.ids.swap(segment.first.ids);
      continue;
    }
    // Parts start at different segments, so that the first parts split the
    // segments in parallel.
    Segment& splitting = *merge.segments_[(i + part) % merge.segments_.size()];
    merge.split_of(splitting);
    const SegmentSplit& split = merge.split_of(segment);
    const bool fails_here = split.error && split.error_range == part;
    const SegmentRange range = split.ranges[part];
    if (range.count == 0 && !fails_here) continue;
    ASSIGN_OR_RETURN(source,
                     SegmentSource::open_range(segment.path, range, merge.buffers_.range_bytes));
    SegmentInput& input = self->segments_.emplace_back();
    input.source = std::move(source);
    if (fails_here) input.tail_error = *split.error;
  }

  PostingTable& table = merge.shard_tables_[part];
  self->scratch_ = merge.take_scratch();
  std::vector<std::uint64_t>& entries = self->scratch_->entries;
  entries.clear();
  table.collect_entries(entries);
  sort_by_high_word(entries, self->scratch_->spare);
  self->entries_ = entries;
  self->memory_slots_ = table.slots();
  self->memory_count_ = entries.size();

  self->heap_.reserve(self->segments_.size() + 1);
  for (std::uint32_t s = 0; s < self->segments_.size(); ++s) {
    // Segments read whole by the only part have their first record already.
    if (merge.part_count_ == 1) {
      self->heap_.push_back(heap_entry(self->segments_[s].peeked.key, s));
      std::push_heap(self->heap_.begin(), self->heap_.end(), std::greater<>());
    } else {
      RETURN_IF_ERROR(self->enter(s));
    }
  }
  RETURN_IF_ERROR(self->enter(self->memory_source()));
  return self;
}

SpillMerge::PartMerge::~PartMerge() {
  // The shard is done with: its slots and the lists in them go.
  merge_.reclaimer_->reclaim(std::move(merge_.shard_tables_[part_]));
  merge_.shard_tables_[part_] = PostingTable();
  merge_.give_back_scratch(std::move(scratch_));
}

tandel::Result<bool> SpillMerge::PartMerge::read_ahead(std::uint32_t source) {
  if (source < memory_source()) {
    SegmentInput& input = segments_[source];
    ASSIGN_OR_RETURN(ready, read_spill_record(*input.source, input.peeked));
    if (!ready && input.tail_error) return *input.tail_error;
    return ready;
  }
  if (memory_next_ == memory_count_) return false;
  const std::size_t n = memory_next_++;
  if (n + kSlotPrefetch < memory_count_) {
    __builtin_prefetch(&memory_slots_[entries_[n + kSlotPrefetch] & 0xFFFFFFFF]);
  }
  if (n + kIdsPrefetch < memory_count_) {
    __builtin_prefetch(memory_slots_[entries_[n + kIdsPrefetch] & 0xFFFFFFFF].ids.last_written());
  }
  PostingTable::Slot& slot = memory_slots_[entries_[n] & 0xFFFFFFFF];
  memory_key_ = slot.key;
  // The other buffer than the last list's, which may still be handed out.
  gathered_turn_ ^= 1;
  memory_list_ = slot.ids.ids(scratch_->gathered[gathered_turn_]);
  return true;
}

tandel::Status SpillMerge::PartMerge::enter(std::uint32_t source) {
  ASSIGN_OR_RETURN(ready, read_ahead(source));
  if (!ready) return {};
  heap_.push_back(heap_entry(peeked_key(source), source));
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  return {};
}

tandel::Result<bool> SpillMerge::PartMerge::next() {
  if (failure_) return *failure_;
  if (heap_.empty()) return false;
  key_ = static_cast<std::uint32_t>(heap_[0] >> 32);
  taken_.clear();
  do {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    taken_.push_back(static_cast<std::uint32_t>(heap_.back()));
    heap_.pop_back();
  } while (!heap_.empty() && (heap_[0] >> 32) == key_);

  // The ids are gathered before the sources move on, which overwrites their
  // look-ahead; a memory list alone is handed out where it stands.
  const bool memory_alone = taken_.size() == 1 && taken_[0] == memory_source();
  const std::span<std::uint32_t> alone = memory_list_;
  merged_.clear();
  if (!memory_alone) {
    for (std::uint32_t source : taken_) {
      if (source == memory_source()) {
        merged_.insert(merged_.end(), memory_list_.begin(), memory_list_.end());
      } else if (taken_.size() == 1) {
        merged_.swap(segments_[source].peeked.ids);
      } else {
        const PostingList& ids = segments_[source].peeked.ids;
        merged_.insert(merged_.end(), ids.begin(), ids.end());
      }
    }
  }
  for (std::uint32_t source : taken_) {
    tandel::Status entered = enter(source);
    if (!entered.ok()) {
      failure_ = std::move(entered).error();
      return *failure_;
    }
  }
  if (memory_alone) {
    ids_ = alone.first(sort_unique_memory_list(alone));
  } else {
    sort_unique_ids(merged_);
    ids_ = merged_;
  }
  return true;
}

SpillMerge::SpillMerge(std::vector<PostingTable> shard_tables, unsigned shard_bits,
                       SpillDir spill_dir, MergeBuffers buffers)
    : spill_dir_(std::move(spill_dir)),
      shard_tables_(std::move(shard_tables)),
      shard_bits_(shard_bits),
      part_count_(std::size_t{1} << shard_bits),
      buffers_(buffers) {}

SpillMerge::~SpillMerge() = default;

tandel::Result<std::unique_ptr<SpillMerge>> SpillMerge::open_segments(
    std::unique_ptr<SpillMerge> merge, const std::vector<std::string>& segment_paths) {
  merge->segments_.reserve(segment_paths.size());
  for (const std::string& path : segment_paths) {
    auto segment = std::make_unique<Segment>();
    segment->path = path;
    ASSIGN_OR_RETURN(source, SegmentSource::open(path, merge->buffers_.segment_bytes));
    segment->whole = std::move(source);
    ASSIGN_OR_RETURN(has_first, read_spill_record(*segment->whole, segment->first));
    segment->has_first = has_first;
    merge->segments_.push_back(std::move(segment));
  }
  return merge;
}

tandel::Result<std::unique_ptr<SpillMerge>> SpillMerge::create_sharded(
    const std::vector<std::string>& segment_paths, std::vector<PostingTable> shard_tables,
    unsigned shard_bits, SpillDir spill_dir, MergeBuffers buffers) {
  if (shard_tables.size() != std::size_t{1} << shard_bits) {
    tandel::fatal_invariant("one table per shard expected", kInvariantExitStatus);
  }
  // The rest of the store has just been freed.
  if (buffers.give_back_heap) tandel::platform::release_free_memory();
  std::unique_ptr<SpillMerge> merge(
      new SpillMerge(std::move(shard_tables), shard_bits, std::move(spill_dir), buffers));
  merge->reclaimer_ = std::make_unique<TableReclaimer>(buffers.give_back_heap);
  return open_segments(std::move(merge), segment_paths);
}

const SegmentSplit& SpillMerge::split_of(Segment& segment) {
  std::call_once(segment.split_once, [&] {
    std::optional<std::uint32_t> first_key;
    if (segment.has_first) first_key = segment.first.key;
    segment.split = segment.whole->split(32 - shard_bits_, part_count_, first_key);
    segment.whole.reset();
    PostingList().swap(segment.first.ids);
  });
  return segment.split;
}

std::unique_ptr<SpillMerge::Scratch> SpillMerge::take_scratch() {
  base::MutexLock lock(scratch_mutex_);
  if (scratch_.empty()) return std::make_unique<Scratch>();
  std::unique_ptr<Scratch> scratch = std::move(scratch_.back());
  scratch_.pop_back();
  return scratch;
}

void SpillMerge::give_back_scratch(std::unique_ptr<Scratch> scratch) {
  base::MutexLock lock(scratch_mutex_);
  scratch_.push_back(std::move(scratch));
}

tandel::Status SpillMerge::visit_part(std::size_t part, PostingVisitor& visitor) {
  ASSIGN_OR_RETURN(merge, PartMerge::open(*this, part));
  while (true) {
    ASSIGN_OR_RETURN(more, merge->next());
    if (!more) return {};
    RETURN_IF_ERROR(visitor.item(merge->key(), merge->ids()));
  }
}

std::optional<tandel::Result<MergeItem>> SpillMerge::next() {
  if (failure_) return tandel::Result<MergeItem>(*failure_);
  while (true) {
    if (!current_) {
      if (next_part_ == part_count_) return std::nullopt;
      auto opened = PartMerge::open(*this, next_part_++);
      if (!opened.ok()) {
        failure_ = std::move(opened).error();
        return tandel::Result<MergeItem>(*failure_);
      }
      current_ = std::move(opened).value();
    }
    auto more = current_->next();
    if (!more.ok()) {
      failure_ = std::move(more).error();
      return tandel::Result<MergeItem>(*failure_);
    }
    if (*more) {
      const std::span<const std::uint32_t> ids = current_->ids();
      return tandel::Result<MergeItem>(MergeItem{current_->key(), {ids.begin(), ids.end()}});
    }
    current_.reset();
  }
}

}  // namespace tandel::velto
