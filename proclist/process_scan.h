// The process tree scan behind the add-on's JavaScript function: each root and
// its descendants from one fresh system snapshot, with live CPU time and
// working set. Uses no Node-API; runs on worker threads of the host's pool.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tandel::proclist {

struct ProcessRecord {
  std::uint32_t pid = 0;
  // 0 when the process is not in the snapshot.
  std::uint32_t ppid = 0;
  // "<unknown>" when the process is not in the snapshot or its name is empty.
  std::string name;
  // Always empty.
  std::vector<std::string> reserved_list;
  // Kernel plus user time in whole milliseconds; 0 when unreadable.
  std::uint64_t cpu_ms = 0;
  // Current working set in whole MiB; 0 when unreadable.
  std::uint64_t working_set_mib = 0;
  // Always empty.
  std::string reserved_text;
};

// Lists the roots and their descendants in breadth-first collection order
// (see collect_from_table), leaving out the processes that cannot be opened for
// query. An empty list when no snapshot can be taken. Safe to call from
// several threads: scans are serialised on the module's process table, so each
// one collects from and queries the table that its own snapshot built. A
// standard exception while one process is queried skips that process; any
// other leaves the scan.
std::vector<ProcessRecord> scan_processes(std::span<const std::uint32_t> roots);

}  // namespace tandel::proclist
