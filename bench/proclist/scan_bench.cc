// The process-tree scan on a system that runs a few hundred more processes:
// this program starts that many sleeping copies of itself, waits until each
// one runs, then times the scan rooted at itself (it and all the copies are
// listed), the scan rooted at one copy (one process listed, the whole system
// still snapshotted), and the system snapshot alone, the floor under both.
// Each round times the three once, so that a busy moment of the machine falls
// on all of them. Prints the median and the fastest round of each, and each
// scan's median as a ratio to the snapshot's.
//
// Usage: proclist_scan_bench [CHILDREN [ROUNDS]]   (defaults: 300 children, 21 rounds)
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
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/process_snapshot.h"
#include "proclist/process_scan.h"

namespace {

using namespace tandel;
using Clock = std::chrono::steady_clock;

constexpr const char* kSleepArgument = "--sleep";

// A timed step: returns how many processes it listed.
struct Step {
  Step(const char* step_name, std::function<std::size_t()> step)
      : name(step_name), run(std::move(step)) {}
  const char* name;
  std::function<std::size_t()> run;
  std::vector<double> ms;
  std::size_t listed = 0;
};

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Runs every step once untimed, then `rounds` times each, in turn.
void time_rounds(int rounds, std::vector<Step>& steps) {
  for (auto& step : steps) step.run();
  for (int i = 0; i < rounds; ++i) {
    for (auto& step : steps) {
      auto start = Clock::now();
      step.listed = step.run();
      step.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
}

Result<platform::Process> start_sleeper(const std::string& self) {
  platform::ProcessSpec sleeper;
#ifdef _WIN32
  sleeper.command_line = "\"" + self + "\" " + kSleepArgument;
#else
  sleeper.program = self;
  sleeper.argv = {self, kSleepArgument};
#endif
  sleeper.stdin_stream = platform::ChildStream::kNull;
  sleeper.stdout_stream = platform::ChildStream::kPipe;
  sleeper.kill_with_parent = true;
  return platform::start_process(sleeper);
}

// Reports that it runs with one byte on its standard output, then sleeps
// until it is killed.
[[noreturn]] void sleep_forever() {
  std::fputc('r', stdout);
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int fail(const Error& error) {
  std::fprintf(stderr, "%s\n", error.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kSleepArgument) == 0) sleep_forever();
  const int children = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
  if (children < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: proclist_scan_bench [CHILDREN [ROUNDS]]\n");
    return 2;
  }
  auto self = platform::current_executable_path();
  if (!self.ok()) return fail(self.error());
  std::vector<platform::Process> sleepers;
  std::vector<platform::PipeReader> reports;
  for (int i = 0; i < children; ++i) {
    auto sleeper = start_sleeper(*self);
    if (!sleeper.ok()) return fail(sleeper.error());
    reports.push_back(*sleeper->take_stdout());
    sleepers.push_back(std::move(sleeper).value());
  }
  for (auto& report : reports) {
    char byte = 0;
    auto n = report.read(&byte, 1);
    if (!n.ok()) return fail(n.error());
    if (*n != 1) return fail(Error("a sleeping child ended before it reported"));
  }

  const std::uint32_t tree_root = platform::current_process_id();
  const std::uint32_t leaf_root = sleepers.front().id();
  auto scan_from = [](std::uint32_t root) {
    return proclist::scan_processes(std::vector<std::uint32_t>{root}).size();
  };
  std::vector<Step> steps = {
      {"snapshot (floor)",
       [] {
         auto entries = platform::take_process_snapshot();
         return entries.ok() ? entries->size() : 0;
       }},
      {"scan of this tree", [&] { return scan_from(tree_root); }},
      {"scan of one child", [&] { return scan_from(leaf_root); }},
  };
  time_rounds(rounds, steps);

  std::printf("%d sleeping children, %d rounds\n", children, rounds);
  const double floor = median(steps.front().ms);
  for (const auto& step : steps) {
    std::printf("%-20s median %8.2f ms  fastest %8.2f ms  listed %5zu  median x%.2f of snapshot\n",
                step.name, median(step.ms), *std::min_element(step.ms.begin(), step.ms.end()),
                step.listed, median(step.ms) / floor);
  }

  for (auto& sleeper : sleepers) sleeper.terminate();
  for (auto& sleeper : sleepers) (void)sleeper.wait();
  return 0;
}
