// The process-tree scan on a system that runs a few hundred more processes:
// this program starts that many sleeping copies of itself, then times the
// scan rooted at itself (it and all the copies are listed), the scan rooted
// at one copy (one process listed, the whole system still snapshotted), and
// the system snapshot alone, the floor under both. Prints the median and the
// fastest of the runs, and each scan's ratio to the snapshot.
//
// Usage: proclist_scan_bench [CHILDREN [RUNS]]   (defaults: 300 children, 21 runs)
// Runs on Linux and, built for Windows, under wine.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/process_snapshot.h"
#include "proclist/process_scan.h"

namespace {

using namespace tandel;
using Clock = std::chrono::steady_clock;

constexpr const char* kSleepArgument = "--sleep";

struct Timing {
  double median_ms = 0;
  double fastest_ms = 0;
  std::size_t listed = 0;
};

// Runs `step` once untimed, then `runs` times; `step` returns how many
// processes it listed.
Timing time_runs(int runs, const std::function<std::size_t()>& step) {
  std::vector<double> ms;
  Timing timing;
  step();
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    timing.listed = step();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  timing.median_ms = ms[ms.size() / 2];
  timing.fastest_ms = ms.front();
  return timing;
}

void print(const char* name, const Timing& timing, const Timing& floor) {
  std::printf("%-28s median %8.2f ms  fastest %8.2f ms  listed %5zu  median x%.2f of snapshot\n",
              name, timing.median_ms, timing.fastest_ms, timing.listed,
              timing.median_ms / floor.median_ms);
}

Result<platform::Process> start_sleeper(const std::string& self) {
  platform::ProcessSpec spec;
#ifdef _WIN32
  spec.command_line = "\"" + self + "\" " + kSleepArgument;
#else
  spec.program = self;
  spec.argv = {self, kSleepArgument};
#endif
  spec.stdin_stream = platform::ChildStream::kNull;
  spec.stdout_stream = platform::ChildStream::kNull;
  spec.kill_with_parent = true;
  return platform::start_process(spec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kSleepArgument) == 0) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  const int children = argc > 1 ? std::atoi(argv[1]) : 300;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 21;
  if (children < 1 || runs < 1) {
    std::fprintf(stderr, "usage: proclist_scan_bench [CHILDREN [RUNS]]\n");
    return 2;
  }
  auto self = platform::current_executable_path();
  if (!self.ok()) {
    std::fprintf(stderr, "%s\n", self.error().message().c_str());
    return 1;
  }
  std::vector<platform::Process> sleepers;
  for (int i = 0; i < children; ++i) {
    auto sleeper = start_sleeper(*self);
    if (!sleeper.ok()) {
      std::fprintf(stderr, "%s\n", sleeper.error().message().c_str());
      return 1;
    }
    sleepers.push_back(std::move(sleeper).value());
  }
  const std::uint32_t tree_root = platform::current_process_id();
  const std::uint32_t leaf_root = sleepers.front().id();

  Timing snapshot = time_runs(runs, [] {
    auto entries = platform::take_process_snapshot();
    return entries.ok() ? entries->size() : 0;
  });
  Timing tree = time_runs(
      runs, [&] { return proclist::scan_processes(std::vector<std::uint32_t>{tree_root}).size(); });
  Timing leaf = time_runs(
      runs, [&] { return proclist::scan_processes(std::vector<std::uint32_t>{leaf_root}).size(); });
  std::printf("%d sleeping children, %d runs each\n", children, runs);
  print("snapshot (floor)", snapshot, snapshot);
  print("scan of this tree", tree, snapshot);
  print("scan of one child", leaf, snapshot);

  for (auto& sleeper : sleepers) sleeper.terminate();
  for (auto& sleeper : sleepers) (void)sleeper.wait();
  return 0;
}
