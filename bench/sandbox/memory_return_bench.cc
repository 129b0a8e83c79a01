// What handing memory back after a burst costs the proxy: the count each
// connection and HTTP/2 stream keeps while it lives (paid on every request),
// against a loop that counts nothing, on one thread and on as many as the
// proxy runs; and the hand-back itself, timed alone after a burst shaped like
// 40 HTTP/2 connections of 100 streams (a 64 KiB buffer and a few small
// blocks per stream, spread over the loop threads) and on a heap with nothing
// to give back.
//
// Usage: memory_return_bench [Google Benchmark flags]
#include <array>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "platform/platform.h"
#include "sandbox/proxy/http/work_count.h"

namespace {

using tandel::sandbox::proxy::http::internal::WorkCount;

constexpr int kLoopThreads = 8;
constexpr int kBurstStreams = 40 * 100;
constexpr size_t kStreamBuffer = 64 * 1024;
constexpr std::array<size_t, 4> kSmallBlocks = {96, 256, 512, 2048};

void BM_RequestWithoutCount(benchmark::State& state) {
  for (auto _ : state) {
    int work = 0;
    benchmark::DoNotOptimize(work);
  }
}
BENCHMARK(BM_RequestWithoutCount)->Threads(1)->Threads(kLoopThreads);

void BM_RequestCounted(benchmark::State& state) {
  for (auto _ : state) {
    const WorkCount counted;
    benchmark::DoNotOptimize(&counted);
  }
}
BENCHMARK(BM_RequestCounted)->Threads(1)->Threads(kLoopThreads);

// Every loop thread takes its share of the burst's blocks, touching each page
// as the proxy's buffers are touched, and frees them, but for one small block
// in kStillInFlight, which stays: the work still in flight when memory is
// handed back, holding pages all over the heap.
constexpr int kStillInFlight = 50;

std::vector<std::unique_ptr<char[]>> burst_on_loop_threads() {
  std::vector<std::vector<std::unique_ptr<char[]>>> kept(kLoopThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kLoopThreads; ++t) {
    threads.emplace_back([&kept, t] {
      std::vector<std::unique_ptr<char[]>> held;
      for (int i = 0; i < kBurstStreams / kLoopThreads; ++i) {
        held.emplace_back(new char[kStreamBuffer]);
        for (size_t at = 0; at < kStreamBuffer; at += 4096) held.back()[at] = 1;
        for (size_t small : kSmallBlocks) {
          held.emplace_back(new char[small]);
          held.back()[0] = 1;
        }
        if (i % kStillInFlight == 0) kept[t].push_back(std::move(held.back()));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::unique_ptr<char[]>> in_flight;
  for (auto& blocks : kept) {
    for (auto& block : blocks) in_flight.push_back(std::move(block));
  }
  return in_flight;
}

// This process's resident size in MiB.
double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0;
  double resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

void BM_HandBackAfterBurst(benchmark::State& state) {
  double before = 0;
  double after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<char[]>> in_flight = burst_on_loop_threads();
    before = resident_mib();
    state.ResumeTiming();
    tandel::platform::release_free_memory();
    state.PauseTiming();
    after = resident_mib();
    in_flight.clear();
    tandel::platform::release_free_memory();
    state.ResumeTiming();
  }
  state.counters["resident_before_MiB"] = before;
  state.counters["resident_after_MiB"] = after;
}
BENCHMARK(BM_HandBackAfterBurst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_HandBackWithNothingToGive(benchmark::State& state) {
  tandel::platform::release_free_memory();
  for (auto _ : state) tandel::platform::release_free_memory();
}
BENCHMARK(BM_HandBackWithNothingToGive)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
