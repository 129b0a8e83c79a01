// The K32 names of the process-status functions live in kernel32 itself.
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <cwchar>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/process_snapshot.h"

namespace tandel::platform {
namespace {

// Closes a kernel handle when it goes out of scope.
class HandleCloser {
 public:
  explicit HandleCloser(HANDLE handle) : handle_(handle) {}
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  ~HandleCloser() { ::CloseHandle(handle_); }

 private:
  HANDLE handle_;
};

// Empty when the name cannot be converted.
std::string exe_name_utf8(const wchar_t* name) {
  int size = ::WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  // Converting the characters without their terminator fills the buffer exactly.
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  int written = ::WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(::wcslen(name)), out.data(),
                                      size - 1, nullptr, nullptr);
  if (written != size - 1) return {};
  return out;
}

std::uint64_t filetime_ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

Result<std::vector<ProcessSnapshotEntry>> take_process_snapshot() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return Error(last_os_error_text()).context("CreateToolhelp32Snapshot failed");
  }
  HandleCloser closer(snapshot);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!::Process32FirstW(snapshot, &entry)) {
    return Error(last_os_error_text()).context("Process32FirstW failed");
  }
  std::vector<ProcessSnapshotEntry> entries;
  do {
    if (entry.th32ProcessID == 0) continue;
    entries.push_back({static_cast<std::uint32_t>(entry.th32ProcessID),
                       static_cast<std::uint32_t>(entry.th32ParentProcessID),
                       exe_name_utf8(entry.szExeFile)});
  } while (::Process32NextW(snapshot, &entry));
  return entries;
}

Result<ProcessUsage> query_process_usage(std::uint32_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return Error(last_os_error_text()).context("OpenProcess failed");
  HandleCloser closer(process);
  ProcessUsage usage;
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (::GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
    // FILETIME counts 100-nanosecond units.
    usage.cpu_ms = (filetime_ticks(kernel) + filetime_ticks(user)) / 10000;
  }
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (::K32GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                sizeof counters)) {
    usage.working_set_bytes = counters.WorkingSetSize;
  }
  return usage;
}

}  // namespace tandel::platform
