/*
 * Runs scan_processes against the live system. One test checks that the current process is
 * reported first with real data, while ids 0 and 4294967295 are left out. The other runs eight
 * threads of twenty scans each, and every scan must still report its own process first.
 */
#include "proclist/process_scan.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace tandel::proclist {
namespace {

using platform::current_process_id;

TEST(scan_processes, ReportsThisProcessAndLeavesOutWhatCannotBeOpened) {
  // Root 0 is skipped by the collection and 4294967295 cannot be opened, so the current process
  // must come out first.
  auto records = scan_processes(std::vector<std::uint32_t>{0, 4294967295u, current_process_id()});
  ASSERT_FALSE(records.empty());
  const ProcessRecord& self = records.front();
  EXPECT_EQ(self.pid, current_process_id());
  EXPECT_EQ(self.name.rfind("proclist_test", 0), 0u) << self.name;
  EXPECT_GT(self.working_set_mib, 0u);
  EXPECT_TRUE(self.reserved_list.empty());
  EXPECT_TRUE(self.reserved_text.empty());
  for (const auto& record : records) EXPECT_NE(record.pid, 4294967295u);
}

TEST(scan_processes, ConcurrentScansEachSeeTheirOwnSnapshot) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> found(8);
  for (std::size_t i = 0; i < found.size(); ++i) {
    threads.emplace_back([&found, i] {
      for (int round = 0; round < 20; ++round) {
        auto records = scan_processes(std::vector<std::uint32_t>{current_process_id()});
        if (!records.empty() && records.front().pid == current_process_id()) ++found[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  // A scan that had read a table rebuilt by another thread could miss its own root and fall short
  // of 20.
  for (std::size_t n : found) EXPECT_EQ(n, 20u);
}

}  // namespace
}  // namespace tandel::proclist
