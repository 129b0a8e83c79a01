#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <psapi.h>

#include "base/command_line.h"
#include "base/paths.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/win32/text_win32.h"

// ntdll's mapping of an NTSTATUS to the Win32 error code of the same meaning.
extern "C" ULONG WINAPI RtlNtStatusToDosError(NTSTATUS status);

namespace tandel::platform {

using win32::narrow;
using win32::widen;

namespace {

int last_os_error() { return static_cast<int>(GetLastError()); }

// The boundary of regions mapped for huge pages elsewhere, kept here too.
constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;
// Tries at mapping such a region before giving up.
constexpr int kAlignedMapAttempts = 64;

}  // namespace

std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) {
    // System texts end with a line break; the error line must not carry it.
    while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n' || buffer[n - 1] == L' '))
      --n;
    text = narrow(std::wstring_view(buffer, n));
  } else {
    text = "Unknown error";
  }
  if (buffer != nullptr) LocalFree(buffer);
  return text + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(last_os_error()); }

std::string errno_text(int errno_value) {
  return std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) +
         ")";
}

std::uint64_t total_physical_memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

Result<std::string> canonical_path(const std::string& path) {
  // Opening the file itself resolves links and proves it exists; directories
  // need FILE_FLAG_BACKUP_SEMANTICS to be opened at all.
  HANDLE h = CreateFileW(win32::long_path(path).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error(last_os_error_text());
  std::vector<wchar_t> buf(MAX_PATH + 1);
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      const DWORD code = GetLastError();
      CloseHandle(h);
      // Wine cannot name a handle's path beyond MAX_PATH (ERROR_MORE_DATA
      // whatever the buffer). The file exists, as its open proved: its full
      // path in the extended form stands in, with links on it unresolved.
      if (code == ERROR_MORE_DATA) return narrow(win32::long_path(path));
      return Error(os_error_text(static_cast<int>(code)));
    }
    if (n < buf.size()) {
      CloseHandle(h);
      return narrow(std::wstring_view(buf.data(), n));
    }
    buf.resize(n + 1);
  }
}

Result<std::string> absolute_path(const std::string& path) {
  if (base::is_absolute_path(path)) return path;
  const std::wstring full = win32::full_path(path);
  if (full.empty()) return Error(last_os_error_text());
  return narrow(full);
}

Result<std::string> current_directory() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return Error(last_os_error_text());
  std::wstring buf(n, L'\0');
  n = GetCurrentDirectoryW(n, buf.data());
  if (n == 0) return Error(last_os_error_text());
  buf.resize(n);
  return narrow(buf);
}

Status random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    NTSTATUS status = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return Error(os_error_text(static_cast<int>(RtlNtStatusToDosError(status))));
    p += chunk;
    size -= chunk;
  }
  return {};
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

char preferred_separator() { return '\\'; }

void release_free_memory() { _heapmin(); }

void map_large_allocations(std::size_t /*bytes*/) {}

void keep_heap_headroom(std::size_t /*bytes*/) {}

void* map_memory(std::size_t bytes, bool huge_pages) {
  // Committed pages are backed only once touched; large pages would need a
  // privilege these programs do not hold.
  if (!huge_pages) return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  // Callers count on the 2 MiB boundary (the page pool finds buddies by
  // address). Windows places regions on 64 KiB boundaries and releases only
  // whole reservations: a larger reservation shows where a boundary lies, is
  // given back, and the region is mapped there; another thread may take the
  // address in between, so that is tried again.
  for (int attempt = 0; attempt < kAlignedMapAttempts; ++attempt) {
    void* probe = ::VirtualAlloc(nullptr, bytes + kHugePageBytes, MEM_RESERVE, PAGE_NOACCESS);
    if (probe == nullptr) return nullptr;
    const std::uintptr_t aligned =
        (reinterpret_cast<std::uintptr_t>(probe) + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    ::VirtualFree(probe, 0, MEM_RELEASE);
    void* region = ::VirtualAlloc(reinterpret_cast<void*>(aligned), bytes, MEM_RESERVE | MEM_COMMIT,
                                  PAGE_READWRITE);
    if (region != nullptr) return region;
  }
  return nullptr;
}

void unmap_memory(void* data, std::size_t /*bytes*/) { ::VirtualFree(data, 0, MEM_RELEASE); }

void advise_huge_pages(void* /*data*/, std::size_t /*bytes*/) {}

void advise_thread_heap_huge_pages() {}

std::uint64_t resident_memory_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

namespace {

// The raw UTF-16 value of an environment variable; nothing when it is not set.
std::optional<std::wstring> raw_environment_variable(const std::string& name) {
  const std::wstring wide_name = win32::widen(name);
  SetLastError(ERROR_SUCCESS);
  DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (needed == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(needed, L'\0');
  DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
  if (written == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(written < needed ? written : 0);
  return value;
}

}  // namespace

bool environment_variable_present(const std::string& name) {
  return raw_environment_variable(name).has_value();
}

std::optional<std::string> environment_variable(const std::string& name) {
  std::optional<std::wstring> value = raw_environment_variable(name);
  if (!value) return std::nullopt;
  if (value->empty()) return std::string();
  // Unpaired surrogates are not Unicode: such a value reads as not set.
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value->data(),
                                    static_cast<int>(value->size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  return win32::narrow(*value);
}

void set_binary_stdout() {
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

void ignore_broken_pipe_signal() {}

void set_binary_stderr() {
  std::fflush(stderr);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> process_arguments(int /*argc*/, char** /*argv*/) {
  const std::string line = narrow(GetCommandLineW());
  if (!line.empty()) return base::split_command_line(line, true);
  Result<std::string> self = current_executable_path();
  return {self.ok() ? *self : std::string()};
}

}  // namespace tandel::platform
