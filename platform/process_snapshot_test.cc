#include "platform/process_snapshot.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "platform/platform.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace tandel::platform {
namespace {

TEST(ProcessSnapshot, ListsThisProcessOnceAndNeverIdZero) {
  auto snapshot = take_process_snapshot();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message();
  std::set<std::uint32_t> pids;
  const ProcessSnapshotEntry* self = nullptr;
  for (const auto& entry : *snapshot) {
    EXPECT_NE(entry.pid, 0u);
    EXPECT_TRUE(pids.insert(entry.pid).second) << "pid listed twice: " << entry.pid;
    if (entry.pid == current_process_id()) self = &entry;
  }
  ASSERT_NE(self, nullptr);
  // Linux keeps the first 15 bytes of the file name; Windows adds ".exe".
  EXPECT_EQ(self->name.rfind("platform_test", 0), 0u) << self->name;
#ifndef _WIN32
  EXPECT_EQ(self->parent_pid, static_cast<std::uint32_t>(::getppid()));
#endif
}

TEST(ProcessSnapshot, ThisProcessStartedNoEarlierThanItsParent) {
  auto snapshot = take_process_snapshot();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message();
  const ProcessSnapshotEntry* self = nullptr;
  for (const auto& entry : *snapshot) {
    if (entry.pid == current_process_id()) self = &entry;
#ifndef _WIN32
    // Every /proc/<pid>/stat is readable by every user.
    EXPECT_TRUE(entry.creation_time.has_value()) << entry.pid;
#endif
  }
  ASSERT_NE(self, nullptr);
  ASSERT_TRUE(self->creation_time.has_value());
  // Under wine the starter of this process may be gone from the snapshot.
  for (const auto& entry : *snapshot) {
    if (entry.pid != self->parent_pid || !entry.creation_time) continue;
    EXPECT_LE(*entry.creation_time, *self->creation_time);
  }
}

TEST(ProcessSnapshot, UsageOfThisProcessCountsItsCpuAndMemory) {
  // Touch 16 MiB so that it is resident.
  constexpr std::size_t kBytes = 16u << 20;
  auto block = std::make_unique<char[]>(kBytes);
  std::memset(block.get(), 1, kBytes);

  auto before = query_process_usage(current_process_id());
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_GE(before->working_set_bytes, kBytes);
  EXPECT_EQ(block[kBytes - 1], 1);

  // The CPU time must grow while this thread spins; the deadline only ends a
  // run in which it never does.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::uint64_t cpu_ms = before->cpu_ms;
  volatile std::uint64_t sink = 0;
  while (cpu_ms < before->cpu_ms + 100 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 1000000; ++i) sink = sink + 1;
    auto now = query_process_usage(current_process_id());
    ASSERT_TRUE(now.ok()) << now.error().message();
    cpu_ms = now->cpu_ms;
  }
  EXPECT_GE(cpu_ms, before->cpu_ms + 100);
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
