// Process listing for the process-tree add-on: one system-wide snapshot of
// (pid, parent pid, executable name, creation time), and a live usage query
// per process.
//
// Windows: a Toolhelp snapshot, each process opened with the limited query
// right for its creation time, and likewise for its usage. Linux: /proc, with
// the same observable behaviour.
//
// Threading: the functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tandel::platform {

struct ProcessSnapshotEntry {
  std::uint32_t pid = 0;
  // As the system reports it: the parent may have exited, or its id been reused.
  std::uint32_t parent_pid = 0;
  // Executable file name in UTF-8; empty when the system gives none or it
  // cannot be converted. Linux gives the kernel's command name: the file name
  // cut to 15 bytes.
  std::string name;
  // When the process started, in the system's own units (Windows: 100 ns
  // since 1601; Linux: clock ticks since boot), so only comparable with the
  // other entries of a snapshot taken on the same system. Empty when it
  // cannot be read (access denied, or the process ended meanwhile).
  std::optional<std::uint64_t> creation_time;
};

// Every process running now, in the system's own order. The entry with id 0
// (the idle process on Windows) is left out. An error when no snapshot can be
// taken or its first entry cannot be read.
Result<std::vector<ProcessSnapshotEntry>> take_process_snapshot();

struct ProcessUsage {
  // Kernel plus user time in whole milliseconds (rounded down); 0 when the
  // times cannot be read.
  std::uint64_t cpu_ms = 0;
  // Current working set (resident set) in bytes; 0 when it cannot be read.
  std::uint64_t working_set_bytes = 0;
};

// Opens the process for limited query access and reads its usage. An error
// when the process cannot be opened (it has exited, or access is denied).
Result<ProcessUsage> query_process_usage(std::uint32_t pid);

}  // namespace tandel::platform
