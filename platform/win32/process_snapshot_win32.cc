/*
 * Lists running processes from a Toolhelp snapshot and reads one process's CPU time and working
 * set. take_process_snapshot walks the snapshot and opens each listed process separately to get
 * its creation time. query_process_usage opens a process once and fills in whichever counters the
 * system reports. A HandleCloser holds every opened handle, so it is closed on each return path.
 */
#include <optional>
#include <string>
#include <vector>

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include "platform/platform.h"
#include "platform/process_snapshot.h"
#include "platform/win32/text_win32.h"

namespace tandel::platform {
namespace {

// Closes a kernel handle when it goes out of scope.
class HandleCloser {
 public:
  // The destructor closes the handle without checking it, so callers construct this only after the
  // open has succeeded.
  explicit HandleCloser(HANDLE handle) : handle_(handle) {}
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  ~HandleCloser() { ::CloseHandle(handle_); }

 private:
  HANDLE handle_;
};

// Joins the two 32-bit halves into a single count of 100-nanosecond units.
std::uint64_t filetime_ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Empty when the process cannot be opened, e.g. it exited after the snapshot or access is denied.
// Together with the id, the creation time separates this process from a later one that reuses the
// same id.
std::optional<std::uint64_t> creation_time(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  HandleCloser closer(process);
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &creation, &exit, &kernel, &user)) return std::nullopt;
  return filetime_ticks(creation);
}

}  // namespace

Result<std::vector<ProcessSnapshotEntry>> take_process_snapshot() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return Error(last_os_error_text()).context("CreateToolhelp32Snapshot failed");
  }
  HandleCloser closer(snapshot);
  PROCESSENTRY32W entry{};
  // Process32FirstW needs dwSize set before its first call.
  entry.dwSize = sizeof entry;
  if (!::Process32FirstW(snapshot, &entry)) {
    return Error(last_os_error_text()).context("Process32FirstW failed");
  }
  std::vector<ProcessSnapshotEntry> entries;
  // The walk stops when Process32NextW returns false, whether at the end of the list or on an
  // error.
  do {
    // continue still evaluates the loop condition, so skipping id 0 does not end the walk.
    if (entry.th32ProcessID == 0) continue;
    entries.push_back({static_cast<std::uint32_t>(entry.th32ProcessID),
                       static_cast<std::uint32_t>(entry.th32ParentProcessID),
                       win32::narrow(entry.szExeFile), creation_time(entry.th32ProcessID)});
  } while (::Process32NextW(snapshot, &entry));
  return entries;
}

Result<ProcessUsage> query_process_usage(std::uint32_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return Error(last_os_error_text()).context("OpenProcess failed");
  HandleCloser closer(process);
  ProcessUsage usage;
  FILETIME creation{}, exit{}, kernel{}, user{};
  // A query that fails leaves its counter at the default instead of failing the call. E.g.
  // 20,000,000 kernel plus 5,000,000 user ticks become 2500 ms.
  if (::GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
    // FILETIME counts 100-nanosecond units.
    usage.cpu_ms = (filetime_ticks(kernel) + filetime_ticks(user)) / 10000;
  }
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (::K32GetProcessMemoryInfo(process, &counters, sizeof counters)) {
    usage.working_set_bytes = counters.WorkingSetSize;
  }
  return usage;
}

}  // namespace tandel::platform
