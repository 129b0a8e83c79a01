#include "velto/postings/spillable_index.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <utility>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/limits.h"
#include "platform/platform.h"
#include "velto/postings/segment_passes.h"
#include "velto/postings/spill_segment.h"

namespace tandel::velto {
namespace {

// Used only when the system's random source fails; any odd value works.
constexpr std::uint64_t kFallbackMultiplier = 0x9E3779B97F4A7C15ull;

std::uint64_t random_multiplier() {
  std::uint64_t value = 0;
  if (!tandel::platform::random_bytes(&value, sizeof value).ok()) value = kFallbackMultiplier;
  return value | 1;
}

// The shard where this thread starts its inserts. Threads are spread over the
// shards (multiplicative hashing of a thread counter), so that at first each
// finds its own shard free.
unsigned thread_start_shard(unsigned shard_bits) {
  static std::atomic<std::uint32_t> thread_counter{0};
  thread_local const std::uint32_t ticket =
      thread_counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B9u;
  return ticket >> (32 - shard_bits);
}

// Every table's first slots: allocated again by the first document after a
// spill, so a spill cannot give them back.
constexpr std::uint64_t kTableFloorBytes =
    PostingTable::kInitialCapacity * sizeof(PostingTable::Slot);

// What the rest of the process takes beside the tables, within the limit:
// the workers' documents and buffers, libgit2's caches and pack windows, the
// path list, and heap the allocator cannot give back.
constexpr std::uint64_t kProcessReserveBytes = std::uint64_t{256} << 20;

std::uint64_t table_spill_bytes(std::uint64_t limit) {
  return std::max(limit / 2, limit > kProcessReserveBytes ? limit - kProcessReserveBytes : 0);
}

// What the merge's buffers may take of the limit: 1 / this.
constexpr std::uint64_t kMergeShareOfLimit = 4;
// A process whose resident size is below 1 / this of the limit when the
// merge starts keeps the heap it frees during the merge.
constexpr std::uint64_t kRoomyShareOfLimit = 2;
// Descriptors left to everything but the merge: the standard streams, the
// repository's packs and whatever the process opens beside.
constexpr std::uint64_t kReservedDescriptors = 24;
// The most parts the writer merges at once.
constexpr std::uint64_t kMostPartsInFlight = 16;
// The most segments one merge reads at once; more are merged in passes.
constexpr std::uint64_t kMaxFanIn = 32;
constexpr std::uint64_t kMinSegmentBuffer = std::uint64_t{64} << 10;
constexpr std::uint64_t kMinRangeBuffer = std::uint64_t{16} << 10;
constexpr std::uint64_t kMaxRangeBuffer = std::uint64_t{256} << 10;

// The segments on disk from which a crowded process also spills the rest
// before the merge: that adds at most a fifth to what is written.
constexpr std::size_t kSegmentsBeforeRestSpill = 4;

// How much the tables grow between two readings of the resident size.
std::uint64_t resident_read_step(std::uint64_t limit) {
  return std::max<std::uint64_t>(limit / 256, 1);
}

}  // namespace

SpillableIndex::SpillableIndex(std::unique_ptr<NgramHasher> hasher, std::uint64_t limit_bytes,
                               SpillDir spill_dir, ResidentProbe resident_bytes)
    : hasher_(std::move(hasher)),
      shards_(std::make_unique<Shard[]>(kShards)),
      limit_bytes_(limit_bytes),
      table_spill_bytes_(table_spill_bytes(limit_bytes)),
      resident_bytes_(resident_bytes),
      resident_floor_bytes_(table_spill_bytes_ / 4),
      spill_dir_(std::move(spill_dir)),
      hash_multiplier_(random_multiplier()) {
  const auto pool = std::make_shared<PagePool>();
  for (std::size_t s = 0; s < kShards; ++s) shards_[s].table = PostingTable(hash_multiplier_, pool);
}

SpillableIndex::~SpillableIndex() = default;

void PostingBatch::add(std::span<const std::uint32_t> grams) {
  grams_.insert(grams_.end(), grams.begin(), grams.end());
  ends_.push_back(grams_.size());
}

std::vector<DocumentGrams> PostingBatch::documents(std::uint32_t first_id) const {
  std::vector<DocumentGrams> documents;
  documents.reserve(ends_.size());
  std::size_t begin = 0;
  std::uint32_t id = first_id;
  for (const std::size_t end : ends_) {
    documents.push_back({id++, std::span<const std::uint32_t>(grams_).subspan(begin, end - begin)});
    begin = end;
  }
  return documents;
}

void PostingBatch::clear() {
  grams_.clear();
  ends_.clear();
}

void SpillableIndex::insert_postings(std::span<const DocumentGrams> documents) {
  // Grams grouped by shard fall into one run per shard and document, the
  // shard being the top bits: document d's run of shard s is
  // [starts[d * (kShards + 1) + s], starts[d * (kShards + 1) + s + 1]).
  constexpr std::size_t kStride = kShards + 1;
  std::vector<std::uint32_t> starts(documents.size() * kStride);
  std::uint64_t pending = 0;
  for (std::size_t d = 0; d < documents.size(); ++d) {
    const std::span<const std::uint32_t> grams = documents[d].grams;
    std::uint32_t* const start = &starts[d * kStride];
    std::size_t i = 0;
    for (std::size_t s = 0; s < kShards; ++s) {
      start[s] = static_cast<std::uint32_t>(i);
      while (i < grams.size() && shard_of(grams[i]) == s) ++i;
      if (i > start[s]) pending |= std::uint64_t{1} << s;
    }
    assert(i == grams.size() && "grams must be grouped by shard, shards ascending");
    start[kShards] = static_cast<std::uint32_t>(i);
  }
  const auto run_of = [&](std::size_t d, std::size_t s) {
    const std::uint32_t* start = &starts[d * kStride];
    return documents[d].grams.subspan(start[s], start[s + 1] - start[s]);
  };

  // Free shards first, starting at this thread's own; block only when every
  // remaining shard is busy.
  const unsigned start = thread_start_shard(kShardBits);
  std::uint64_t delta = 0;
  std::uint64_t grown = 0;
  // Growth is measured under the lock, from what the table holds right then.
  const auto counted_bytes = [](const PostingTable& table) {
    return std::max(table.memory_bytes(), kTableFloorBytes);
  };
  // Inserts the runs of shard `s` under its lock. With `may_defer`, returns
  // false instead when the shard is locked by another worker, or when the
  // runs may need a larger table that another worker is allocating right now.
  // Without, the runs wait for that table: growing the table again under the
  // lock would stall every worker on this shard while its pages fault in, and
  // the other worker's table would be thrown away.
  auto insert_run = [&](std::size_t s, bool may_defer) {
    Shard& shard = shards_[s];
    if (may_defer) {
      if (!shard.mutex.try_lock()) return false;
    } else {
      shard.mutex.lock();
    }
    base::MutexLock lock(shard.mutex, base::kAdoptLock);
    PostingTable& table = shard.table;
    std::size_t new_keys = 0;
    for (std::size_t d = 0; d < documents.size(); ++d) new_keys += run_of(d, s).size();
    if (table.needs_room_for(new_keys) && shard.growing) {
      if (may_defer) return false;
      while (shard.growing) shard.grown.wait(shard.mutex);
    }
    if (table.needs_room_for(new_keys)) {
      // Allocate the larger table without the lock; drop it if a spill
      // swapped the table meanwhile.
      const std::size_t capacity = table.next_capacity();
      const std::shared_ptr<PagePool> pool = table.pool();
      shard.growing = true;
      lock.unlock();
      PostingTable::SlotArray slots;
      try {
        slots = PostingTable::allocate_slots(capacity, pool);
      } catch (...) {
        // Workers waiting for this table must not wait for good: they try
        // the allocation themselves, or the build ends with this error.
        lock.lock();
        shard.growing = false;
        shard.grown.notify_all();
        throw;
      }
      lock.lock();
      shard.growing = false;
      shard.grown.notify_all();
      if (table.next_capacity() == capacity) {
        const std::uint64_t before = counted_bytes(table);
        table.grow_into(std::move(slots), capacity);
        grown += counted_bytes(table) - before;
      }
    }
    const std::uint64_t before = counted_bytes(table);
    for (std::size_t d = 0; d < documents.size(); ++d) {
      delta += table.add_all(run_of(d, s), documents[d].file_id);
    }
    grown += counted_bytes(table) - before;
    pending &= ~(std::uint64_t{1} << s);
    return true;
  };
  while (pending != 0) {
    bool inserted = false;
    for (std::uint64_t rotated = std::rotr(pending, static_cast<int>(start)); rotated != 0;
         rotated &= rotated - 1) {
      const std::size_t s = (std::countr_zero(rotated) + start) % kShards;
      inserted |= insert_run(s, true);
    }
    if (!inserted) {
      const std::size_t s =
          (std::countr_zero(std::rotr(pending, static_cast<int>(start))) + start) % kShards;
      insert_run(s, false);
    }
  }
  estimated_bytes_.fetch_add(delta, std::memory_order_relaxed);
  table_bytes_.fetch_add(grown, std::memory_order_relaxed);
}

std::vector<PostingTable> SpillableIndex::take_tables() {
  std::vector<PostingTable> taken;
  for (std::size_t s = 0; s < kShards; ++s) shards_[s].mutex.lock();
  estimated_bytes_.store(0, std::memory_order_relaxed);
  const std::uint64_t bytes = table_bytes_.exchange(0, std::memory_order_relaxed);
  bool empty = true;
  for (std::size_t s = 0; s < kShards && empty; ++s) empty = shards_[s].table.size() == 0;
  if (!empty) {
    taken.reserve(kShards);
    // The next tables share a pool of their own: the taken ones give their
    // memory back to the system once written.
    const auto pool = std::make_shared<PagePool>();
    for (std::size_t s = 0; s < kShards; ++s) {
      taken.push_back(std::exchange(shards_[s].table, PostingTable(hash_multiplier_, pool)));
    }
    writing_bytes_.store(bytes, std::memory_order_relaxed);
  }
  for (std::size_t s = 0; s < kShards; ++s) shards_[s].mutex.unlock();
  return taken;
}

void SpillableIndex::record_failure(const tandel::Error& error) {
  base::MutexLock lock(failure_mutex_);
  if (!spill_failure_) spill_failure_ = error;
}

bool SpillableIndex::over_limit() const {
  return estimated_bytes() >= limit_bytes_ || table_bytes() >= table_spill_bytes_;
}

bool SpillableIndex::resident_over_limit(bool now) {
  if (resident_bytes_ == nullptr) return false;
  const std::uint64_t tables = table_bytes();
  if (tables < resident_floor_bytes_) return false;
  if (!now) {
    // The count restarts at zero after a spill.
    const std::uint64_t read_at = resident_read_at_.load(std::memory_order_relaxed);
    if (tables >= read_at && tables - read_at < resident_read_step(limit_bytes_)) return false;
  }
  resident_read_at_.store(tables, std::memory_order_relaxed);
  return resident_bytes_() >= limit_bytes_;
}

bool SpillableIndex::merge_needs_room() {
  if (resident_bytes_ == nullptr) return false;
  {
    // With fewer segments the rest is a large share of the postings, and
    // writing it once more would cost more than the merge's overshoot.
    base::MutexLock lock(segments_mutex_);
    if (segments_.size() < kSegmentsBeforeRestSpill) return false;
  }
  const std::uint64_t merge_share = (limit_bytes_ - table_spill_bytes_) / 2;
  return resident_bytes_() + merge_share > limit_bytes_;
}

tandel::Status SpillableIndex::maybe_spill() {
  if (!over_limit() && !resident_over_limit(false)) {
    const std::uint64_t reserve_quarter = (limit_bytes_ - table_spill_bytes_) / 4;
    const std::uint64_t allowed = table_spill_bytes_ + reserve_quarter;
    const auto has_room = [&] {
      const std::uint64_t writing = writing_bytes_.load(std::memory_order_relaxed);
      const std::uint64_t tables = table_bytes();
      if (writing == 0) return true;
      if (tables + writing >= allowed) return false;
      // The heap that the write frees stays with the process until its end,
      // so the resident size is what the limit holds.
      return resident_bytes_ == nullptr ? tables < reserve_quarter
                                        : resident_bytes_() < limit_bytes_;
    };
    if (has_room()) return {};
    base::MutexLock lock(writing_mutex_);
    while (!has_room()) writing_done_.wait(writing_mutex_);
    return {};
  }
  {
    base::MutexLock lock(writing_mutex_);
    while (spilling_) writing_done_.wait(writing_mutex_);
    // Another worker spilled while this one waited for its turn.
    if (!over_limit() && !resident_over_limit(true)) return {};
    spilling_ = true;
  }
  tandel::Status written = spill();
  {
    // Under the lock, so that a worker cannot check before these stores and
    // start waiting after the notification.
    base::MutexLock lock(writing_mutex_);
    spilling_ = false;
    writing_bytes_.store(0, std::memory_order_relaxed);
  }
  writing_done_.notify_all();
  return written;
}

tandel::Status SpillableIndex::spill() {
  std::vector<PostingTable> tables = take_tables();
  if (tables.empty()) return {};
  const std::uint64_t number = next_segment_.fetch_add(1, std::memory_order_relaxed);
  std::string path = base::join_path(spill_dir_.path(), segment_file_name(number));
  tandel::Status written = write_segment(path, tables);
  if (written.ok()) {
    base::MutexLock lock(segments_mutex_);
    segments_.push_back(std::move(path));
  } else {
    record_failure(written.error());
  }
  tables.clear();
  // The arenas and the large slot arrays are unmapped as the tables go; the
  // write's sort vectors and the small slot arrays went back to the heap,
  // which keeps them unless asked, and the process would outgrow the limit.
  tandel::platform::release_free_memory();
  return written;
}

std::vector<std::string> SpillableIndex::segments() const {
  base::MutexLock lock(segments_mutex_);
  return segments_;
}

tandel::Result<std::unique_ptr<SpillMerge>> finalize_postings(
    std::unique_ptr<SpillableIndex> index) {
  {
    base::MutexLock lock(index->failure_mutex_);
    if (index->spill_failure_) return *index->spill_failure_;
  }
  if (index->merge_needs_room()) RETURN_IF_ERROR(index->spill());
  std::vector<std::string> segments;
  {
    base::MutexLock lock(index->segments_mutex_);
    segments.swap(index->segments_);
  }
  // Shards hold increasing key ranges: the merge takes their tables as they
  // stand and sorts each one when its part is merged.
  std::vector<PostingTable> tables;
  tables.reserve(SpillableIndex::kShards);
  std::uint64_t table_bytes = 0;
  for (std::size_t s = 0; s < SpillableIndex::kShards; ++s) {
    base::MutexLock lock(index->shards_[s].mutex);
    table_bytes += index->shards_[s].table.memory_bytes();
    tables.push_back(std::move(index->shards_[s].table));
  }
  // The workers' buffers and read handles have just been freed: hand that
  // heap back before the passes fill their buffers, unless the process is far
  // below its limit (it then stays there with the merge's buffers, a quarter
  // of the limit), where that is known.
  const bool give_back_heap = index->resident_bytes_ == nullptr ||
                              index->resident_bytes_() >= index->limit_bytes_ / kRoomyShareOfLimit;
  if (give_back_heap) tandel::platform::release_free_memory();
  const MergePlan plan =
      plan_merge(index->limit_bytes_, tandel::platform::open_file_limit(), segments.size());
  std::uint64_t next_number = index->next_segment_.load(std::memory_order_relaxed);
  auto reduced = merge_in_passes(std::move(segments), index->spill_dir_.path(), next_number,
                                 plan.fan_in, plan.buffers.segment_bytes);
  if (!reduced.ok()) return std::move(reduced).error();
  segments = std::move(reduced).value();
  MergeBuffers buffers = plan.buffers;
  buffers.parts_in_flight = parts_in_flight(plan, segments, table_bytes);
  buffers.give_back_heap = give_back_heap;
  SpillDir spill_dir = std::move(index->spill_dir_);
  index.reset();
  return SpillMerge::create_sharded(segments, std::move(tables), SpillableIndex::kShardBits,
                                    std::move(spill_dir), buffers);
}

MergePlan plan_merge(std::uint64_t limit_bytes, std::uint64_t open_file_limit,
                     std::size_t segments) {
  MergePlan plan;
  plan.budget_bytes = limit_bytes / kMergeShareOfLimit;
  const std::uint64_t descriptors = open_file_limit == 0 ? UINT64_MAX : open_file_limit;
  plan.descriptors = descriptors > kReservedDescriptors ? descriptors - kReservedDescriptors : 0;
  // Every part in flight opens its range of every segment of the last merge.
  plan.fan_in = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(plan.descriptors / (kMostPartsInFlight + 1), 2, kMaxFanIn));
  plan.fan_in = std::min(plan.fan_in, std::max<std::size_t>(segments, 2));
  plan.buffers.segment_bytes = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      plan.budget_bytes / (plan.fan_in + 1), kMinSegmentBuffer, kSegmentBufferBytes));
  plan.buffers.range_bytes = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      plan.budget_bytes / (kMostPartsInFlight * plan.fan_in), kMinRangeBuffer, kMaxRangeBuffer));
  return plan;
}

std::size_t parts_in_flight(const MergePlan& plan, const std::vector<std::string>& segments,
                            std::uint64_t table_bytes) {
  // A part encodes to about half of what its ids take raw, in the segments
  // and in the tables.
  std::uint64_t raw = table_bytes;
  for (const std::string& path : segments) {
    const auto size = platform::file_size(path);
    if (size.ok()) raw += *size;
  }
  const std::uint64_t part =
      raw / SpillableIndex::kShards / 2 + std::uint64_t{plan.buffers.range_bytes} * segments.size();
  std::uint64_t parts = part == 0 ? kMostPartsInFlight : plan.budget_bytes / part;
  if (!segments.empty()) parts = std::min<std::uint64_t>(parts, plan.descriptors / segments.size());
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(parts, 1, kMostPartsInFlight));
}

}  // namespace tandel::velto
