#include "velto/spill_merge.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "velto/posting_list.h"

namespace velto {

SpillMerge::SpillMerge(std::vector<MergeItem> memory_rest, SpillDir spill_dir)
    : spill_dir_(std::move(spill_dir)), memory_rest_(std::move(memory_rest)) {}

tandel::Result<std::unique_ptr<SpillMerge>> SpillMerge::create(
    const std::vector<std::string>& segment_paths, std::vector<MergeItem> memory_rest,
    SpillDir spill_dir) {
  std::unique_ptr<SpillMerge> merge(new SpillMerge(std::move(memory_rest), std::move(spill_dir)));
  merge->sources_.reserve(segment_paths.size() + 1);
  merge->heap_.reserve(segment_paths.size() + 1);
  for (const std::string& path : segment_paths) {
    TANDEL_TRY(segment, SegmentSource::open(path));
    merge->sources_.push_back(Source{std::move(segment), MergeItem{}});
    TANDEL_CHECK(merge->advance(static_cast<std::uint32_t>(merge->sources_.size() - 1)));
  }
  merge->sources_.push_back(Source{});
  TANDEL_CHECK(merge->advance(static_cast<std::uint32_t>(merge->sources_.size() - 1)));
  return merge;
}

void SpillMerge::push(std::uint32_t key, std::uint32_t source) {
  heap_.push_back(std::uint64_t{key} << 32 | source);
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
}

std::uint64_t SpillMerge::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
  const std::uint64_t top = heap_.back();
  heap_.pop_back();
  return top;
}

tandel::Status SpillMerge::advance(std::uint32_t index) {
  Source& source = sources_[index];
  bool have_record;
  if (source.segment) {
    TANDEL_TRY(read, read_spill_record(*source.segment, source.peeked));
    have_record = read;
  } else {
    have_record = memory_next_ < memory_rest_.size();
    if (have_record) source.peeked = std::move(memory_rest_[memory_next_++]);
  }
  if (!have_record) return {};
  push(source.peeked.key, index);
  return {};
}

std::optional<tandel::Result<MergeItem>> SpillMerge::next() {
  if (failure_) return tandel::Result<MergeItem>(*failure_);
  if (heap_.empty()) return std::nullopt;
  std::uint64_t top = pop();
  MergeItem merged;
  merged.key = static_cast<std::uint32_t>(top >> 32);
  bool first = true;
  while (true) {
    const auto index = static_cast<std::uint32_t>(top);
    Source& source = sources_[index];
    if (first) {
      merged.ids = std::move(source.peeked.ids);
      first = false;
    } else {
      merged.ids.insert(merged.ids.end(), source.peeked.ids.begin(), source.peeked.ids.end());
    }
    source.peeked.ids.clear();
    tandel::Status advanced = advance(index);
    if (!advanced.ok()) {
      failure_ = std::move(advanced).error();
      return tandel::Result<MergeItem>(*failure_);
    }
    if (heap_.empty() || (heap_.front() >> 32) != merged.key) break;
    top = pop();
  }
  sort_unique_ids(merged.ids);
  return tandel::Result<MergeItem>(std::move(merged));
}

}  // namespace velto
