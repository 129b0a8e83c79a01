#include "platform/process_snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <set>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tandel::platform {
namespace {

std::uint32_t own_pid() {
#ifdef _WIN32
  return ::GetCurrentProcessId();
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

TEST(ProcessSnapshot, ListsThisProcessOnceAndNeverIdZero) {
  auto snapshot = take_process_snapshot();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message();
  std::set<std::uint32_t> pids;
  const ProcessSnapshotEntry* self = nullptr;
  for (const auto& entry : *snapshot) {
    EXPECT_NE(entry.pid, 0u);
    EXPECT_TRUE(pids.insert(entry.pid).second) << "pid listed twice: " << entry.pid;
    if (entry.pid == own_pid()) self = &entry;
  }
  ASSERT_NE(self, nullptr);
  // Linux keeps the first 15 bytes of the file name; Windows adds ".exe".
  EXPECT_EQ(self->name.rfind("platform_test", 0), 0u) << self->name;
#ifndef _WIN32
  EXPECT_EQ(self->parent_pid, static_cast<std::uint32_t>(::getppid()));
#endif
}

TEST(ProcessSnapshot, UsageOfThisProcessCountsItsCpuAndMemory) {
  // Touch 16 MiB so that it is resident, and spend measurable CPU time.
  constexpr std::size_t kBytes = 16u << 20;
  auto block = std::make_unique<char[]>(kBytes);
  std::memset(block.get(), 1, kBytes);
  volatile std::uint64_t sink = 0;
  std::clock_t start = std::clock();
  while (std::clock() - start < CLOCKS_PER_SEC / 10) sink = sink + 1;

  auto usage = query_process_usage(own_pid());
  ASSERT_TRUE(usage.ok()) << usage.error().message();
  EXPECT_GE(usage->cpu_ms, 50u);
  EXPECT_GE(usage->working_set_bytes, kBytes);
  EXPECT_EQ(block[kBytes - 1], 1);
}

TEST(ProcessSnapshot, UsageOfAnAbsentProcessIsAnError) {
  for (std::uint32_t pid : {0u, 4294967295u}) {
    auto usage = query_process_usage(pid);
    ASSERT_FALSE(usage.ok()) << pid;
    EXPECT_NE(usage.error().message(), "") << pid;
  }
}

}  // namespace
}  // namespace tandel::platform
