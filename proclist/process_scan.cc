#include "proclist/process_scan.h"

#include <exception>
#include <utility>

#include "base/mutex.h"
#include "platform/process_snapshot.h"
#include "proclist/process_table.h"

namespace tandel::proclist {
namespace {

// The module's table of the latest snapshot, shared by all scans. The lock
// guards both items and is held by a scan from its rebuild to its last query.
base::Mutex g_process_table_lock;
ProcessTable g_process_table ABSL_GUARDED_BY(g_process_table_lock);
bool g_process_table_valid ABSL_GUARDED_BY(g_process_table_lock) = false;

void refresh_process_table() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_process_table_lock) {
  ProcessTable table;
  if (table.build_from_snapshot()) {
    g_process_table = std::move(table);
    g_process_table_valid = true;
  } else {
    g_process_table.clear();
    g_process_table_valid = false;
  }
}

// Every collection starts from a new snapshot.
std::vector<std::uint32_t> collect_process_tree(std::span<const std::uint32_t> roots)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_process_table_lock) {
  refresh_process_table();
  if (!g_process_table_valid) return {};
  return collect_from_table(g_process_table, roots);
}

// The caller has collected from a valid table. False when the process cannot
// be opened; the record is then not to be used.
bool query_process(std::uint32_t pid, ProcessRecord& record)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_process_table_lock) {
  record = ProcessRecord{};
  record.pid = pid;
  record.name = "<unknown>";
  auto found = g_process_table.by_pid.find(pid);
  if (found != g_process_table.by_pid.end()) {
    record.ppid = found->second.ppid;
    if (!found->second.name.empty()) record.name = found->second.name;
  }
  auto usage = platform::query_process_usage(pid);
  if (!usage.ok()) return false;
  record.cpu_ms = usage->cpu_ms;
  record.working_set_mib = usage->working_set_bytes >> 20;
  return true;
}

}  // namespace

std::vector<ProcessRecord> scan_processes(std::span<const std::uint32_t> roots) {
  base::MutexLock lock(g_process_table_lock);
  std::vector<std::uint32_t> ids = collect_process_tree(roots);
  std::vector<ProcessRecord> records;
  records.reserve(ids.size());
  for (std::uint32_t pid : ids) {
    try {
      ProcessRecord record;
      if (query_process(pid, record)) records.push_back(std::move(record));
    } catch (const std::exception&) {
      // Most likely exhausted memory: the other processes may still fit.
    }
  }
  return records;
}

}  // namespace tandel::proclist
