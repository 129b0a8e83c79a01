// The postings store: parallel inserts, one spill of a full map, and the
// merge of many segments.
//
// Documents are synthetic: 4,000 distinct gram hashes each (the mean of the
// Linux source tree), drawn from a Zipf-like rank distribution over 50 million
// hashes, so lists are long for common grams and single for rare ones.
// Counters: postings/s (one (document, gram) pair each), bytes/s of the u32
// gram hashes inserted, and text_MB/s: the source text that yields as many
// postings, at the 2.89 bytes per posting measured on the Linux tree.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "velto/postings/spill_dir.h"
#include "velto/postings/spillable_index.h"

namespace tandel::velto {
namespace {

constexpr std::size_t kDocuments = 2000;
constexpr std::size_t kGramsPerDocument = 4000;
constexpr double kRanks = 50e6;
constexpr double kTextBytesPerPosting = 2.89;

std::uint32_t scatter(std::uint64_t rank) {
  std::uint64_t x = rank + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint32_t>(x ^ (x >> 31));
}

const std::vector<std::vector<std::uint32_t>>& documents() {
  static const auto docs = [] {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::vector<std::uint32_t>> out(kDocuments);
    std::unordered_set<std::uint32_t> distinct;
    for (auto& grams : out) {
      distinct.clear();
      while (distinct.size() < kGramsPerDocument) {
        const auto rank = static_cast<std::uint64_t>(std::exp(unit(rng) * std::log(kRanks)));
        distinct.insert(scatter(rank));
      }
      grams.assign(distinct.begin(), distinct.end());
      std::sort(grams.begin(), grams.end());
    }
    return out;
  }();
  return docs;
}

std::size_t total_postings() {
  std::size_t n = 0;
  for (const auto& d : documents()) n += d.size();
  return n;
}

std::unique_ptr<SpillableIndex> make_store(std::uint64_t limit) {
  auto dir = create_spill_dir(std::filesystem::temp_directory_path().string());
  if (!dir.ok()) {
    std::fprintf(stderr, "%s\n", dir.error().message().c_str());
    std::abort();
  }
  return std::make_unique<SpillableIndex>(nullptr, limit, std::move(dir).value());
}

// Inserts every document from `threads` threads, each taking the next
// document as the pool's consumers do; spills when the limit is reached.
void index_all(SpillableIndex& store, unsigned threads) {
  const auto& docs = documents();
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t d; (d = next.fetch_add(1, std::memory_order_relaxed)) < docs.size();) {
      store.insert_postings(static_cast<std::uint32_t>(d), docs[d]);
      if (!store.maybe_spill().ok()) std::abort();
    }
  };
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();
}

void set_posting_counters(benchmark::State& state, std::size_t postings_per_iteration) {
  const double postings =
      static_cast<double>(postings_per_iteration) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(postings));
  state.SetBytesProcessed(static_cast<std::int64_t>(postings * sizeof(std::uint32_t)));
  state.counters["text_MB/s"] =
      benchmark::Counter(postings * kTextBytesPerPosting / 1e6, benchmark::Counter::kIsRate);
}

void BM_Insert(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  const std::size_t postings = total_postings();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = make_store(std::numeric_limits<std::uint64_t>::max());
    state.ResumeTiming();
    index_all(*store, threads);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  set_posting_counters(state, postings);
}
BENCHMARK(BM_Insert)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

std::uint64_t full_estimate() {
  static const std::uint64_t estimate = [] {
    auto probe = make_store(std::numeric_limits<std::uint64_t>::max());
    index_all(*probe, 8);
    return probe->estimated_bytes();
  }();
  return estimate;
}

// Inserts with a limit of a quarter of the full estimate: spills included,
// and after the first spill the tables are reused rather than grown.
void BM_InsertWithSpills(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  const std::size_t postings = total_postings();
  const std::uint64_t limit = full_estimate() / 4;
  std::size_t segments = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = make_store(limit);
    state.ResumeTiming();
    index_all(*store, threads);
    state.PauseTiming();
    segments = store->segments().size();
    store.reset();
    state.ResumeTiming();
  }
  set_posting_counters(state, postings);
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_InsertWithSpills)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// One spill of the whole map: sort the keys, sort each list, write.
void BM_Spill(benchmark::State& state) {
  const std::size_t postings = total_postings();
  std::uint64_t segment_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The limit at the full estimate: the last document's spill writes it all.
    auto spilling = make_store(full_estimate());
    const auto& docs = documents();
    for (std::size_t d = 0; d < docs.size(); ++d) {
      spilling->insert_postings(static_cast<std::uint32_t>(d), docs[d]);
    }
    state.ResumeTiming();
    if (!spilling->maybe_spill().ok()) std::abort();
    state.PauseTiming();
    segment_bytes = std::filesystem::file_size(spilling->segments().at(0));
    spilling.reset();
    state.ResumeTiming();
  }
  set_posting_counters(state, postings);
  state.counters["segment_MB/s"] = benchmark::Counter(
      static_cast<double>(segment_bytes) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Spill)->UseRealTime()->Unit(benchmark::kMillisecond);

// Finalize and drain a store that spilled about `range(0)` times.
void BM_Merge(benchmark::State& state) {
  const std::size_t postings = total_postings();
  const auto spills = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t estimate = full_estimate();
  std::size_t segments = 0;
  std::size_t keys = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = make_store(estimate / spills);
    index_all(*store, 8);
    segments = store->segments().size();
    state.ResumeTiming();
    auto merge = finalize_postings(std::move(store));
    if (!merge.ok()) std::abort();
    keys = 0;
    while (auto item = (*merge)->next()) {
      if (!item->ok()) std::abort();
      benchmark::DoNotOptimize((*item)->ids.data());
      ++keys;
    }
    merge->reset();
  }
  set_posting_counters(state, postings);
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["keys"] = static_cast<double>(keys);
}
BENCHMARK(BM_Merge)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tandel::velto

BENCHMARK_MAIN();
