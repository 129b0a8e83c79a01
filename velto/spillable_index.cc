#include "velto/spillable_index.h"

#include <bit>
#include <cassert>
#include <utility>

#include "platform/platform.h"
#include "velto/paths.h"
#include "velto/spill_segment.h"

namespace velto {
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

}  // namespace

SpillableIndex::SpillableIndex(std::unique_ptr<NgramHasher> hasher, std::uint64_t limit_bytes,
                               SpillDir spill_dir)
    : hasher_(std::move(hasher)),
      shards_(std::make_unique<Shard[]>(kShards)),
      limit_bytes_(limit_bytes),
      spill_dir_(std::move(spill_dir)),
      hash_multiplier_(random_multiplier()) {
  for (std::size_t s = 0; s < kShards; ++s) shards_[s].table = PostingTable(hash_multiplier_);
}

SpillableIndex::~SpillableIndex() = default;

void SpillableIndex::insert_postings(std::uint32_t file_id, std::span<const std::uint32_t> grams) {
  // Ascending grams fall into one run per shard, the shard being the top bits.
  std::size_t run_begin[kShards];
  std::size_t run_end[kShards];
  std::uint64_t pending = 0;
  for (std::size_t i = 0; i < grams.size();) {
    const std::size_t s = shard_of(grams[i]);
    assert((pending >> s & 1) == 0 && "grams must be ascending");
    std::size_t j = i + 1;
    while (j < grams.size() && shard_of(grams[j]) == s) ++j;
    run_begin[s] = i;
    run_end[s] = j;
    pending |= std::uint64_t{1} << s;
    i = j;
  }

  // Free shards first, starting at this thread's own; block only when every
  // remaining shard is busy.
  const unsigned start = thread_start_shard(kShardBits);
  std::uint64_t delta = 0;
  auto insert_run = [&](std::size_t s, std::unique_lock<std::mutex>& lock) {
    PostingTable& table = shards_[s].table;
    const auto run = grams.subspan(run_begin[s], run_end[s] - run_begin[s]);
    if (table.needs_room_for(run.size())) {
      // Allocate the larger table without the lock; drop it if the table
      // changed meanwhile (another worker grew it, or a spill swapped it).
      const std::size_t capacity = table.next_capacity();
      lock.unlock();
      auto slots = PostingTable::allocate_slots(capacity);
      lock.lock();
      if (table.next_capacity() == capacity) table.grow_into(std::move(slots), capacity);
    }
    delta += table.add_all(run, file_id);
    pending &= ~(std::uint64_t{1} << s);
  };
  while (pending != 0) {
    bool inserted = false;
    for (std::uint64_t rotated = std::rotr(pending, static_cast<int>(start)); rotated != 0;
         rotated &= rotated - 1) {
      const std::size_t s = (std::countr_zero(rotated) + start) % kShards;
      std::unique_lock<std::mutex> lock(shards_[s].mutex, std::try_to_lock);
      if (!lock.owns_lock()) continue;
      insert_run(s, lock);
      inserted = true;
    }
    if (!inserted) {
      const std::size_t s =
          (std::countr_zero(std::rotr(pending, static_cast<int>(start))) + start) % kShards;
      std::unique_lock<std::mutex> lock(shards_[s].mutex);
      insert_run(s, lock);
    }
  }
  estimated_bytes_.fetch_add(delta, std::memory_order_relaxed);
}

std::vector<PostingTable> SpillableIndex::take_tables() {
  std::vector<PostingTable> replacements;
  {
    std::lock_guard<std::mutex> lock(spare_mutex_);
    replacements.swap(spare_tables_);
  }
  std::vector<PostingTable> taken;
  for (std::size_t s = 0; s < kShards; ++s) shards_[s].mutex.lock();
  estimated_bytes_.store(0, std::memory_order_relaxed);
  bool empty = true;
  for (std::size_t s = 0; s < kShards && empty; ++s) empty = shards_[s].table.size() == 0;
  if (!empty) {
    taken.reserve(kShards);
    for (std::size_t s = 0; s < kShards; ++s) {
      taken.push_back(std::move(shards_[s].table));
      shards_[s].table =
          replacements.empty() ? PostingTable(hash_multiplier_) : std::move(replacements[s]);
    }
  }
  for (std::size_t s = 0; s < kShards; ++s) shards_[s].mutex.unlock();
  if (empty) recycle_tables(std::move(replacements));
  return taken;
}

void SpillableIndex::recycle_tables(std::vector<PostingTable> tables) {
  if (tables.empty()) return;
  std::lock_guard<std::mutex> lock(spare_mutex_);
  if (spare_tables_.empty()) spare_tables_ = std::move(tables);
}

void SpillableIndex::record_failure(const tandel::Error& error) {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  if (!spill_failure_) spill_failure_ = error;
}

tandel::Status SpillableIndex::maybe_spill() {
  if (estimated_bytes_.load(std::memory_order_relaxed) < limit_bytes_) return {};
  std::vector<PostingTable> tables = take_tables();
  // Another worker spilled first: nothing to write, no segment number used.
  if (tables.empty()) return {};
  return spill(tables);
}

tandel::Status SpillableIndex::spill(std::vector<PostingTable>& tables) {
  const std::uint64_t number = next_segment_.fetch_add(1, std::memory_order_relaxed);
  std::string path = join_path(spill_dir_.path(), segment_file_name(number));
  tandel::Status written = write_segment(path, tables);
  if (!written.ok()) {
    record_failure(written.error());
    return written;
  }
  {
    std::lock_guard<std::mutex> lock(segments_mutex_);
    segments_.push_back(std::move(path));
  }
  recycle_tables(std::move(tables));
  return {};
}

std::vector<std::string> SpillableIndex::segments() const {
  std::lock_guard<std::mutex> lock(segments_mutex_);
  return segments_;
}

tandel::Result<std::unique_ptr<SpillMerge>> finalize_postings(
    std::unique_ptr<SpillableIndex> index) {
  {
    std::lock_guard<std::mutex> lock(index->failure_mutex_);
    if (index->spill_failure_) return *index->spill_failure_;
  }
  std::vector<std::string> segments;
  {
    std::lock_guard<std::mutex> lock(index->segments_mutex_);
    segments.swap(index->segments_);
  }
  // Shards hold increasing key ranges: the merge takes their tables as they
  // stand and sorts each one when its part is merged.
  std::vector<PostingTable> tables;
  tables.reserve(SpillableIndex::kShards);
  for (std::size_t s = 0; s < SpillableIndex::kShards; ++s) {
    std::lock_guard<std::mutex> lock(index->shards_[s].mutex);
    tables.push_back(std::move(index->shards_[s].table));
  }
  SpillDir spill_dir = std::move(index->spill_dir_);
  index.reset();
  return SpillMerge::create_sharded(segments, std::move(tables), SpillableIndex::kShardBits,
                                    std::move(spill_dir));
}

}  // namespace velto
