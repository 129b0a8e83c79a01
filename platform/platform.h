// The platform layer: everything that touches the operating system, in the
// programs' own terms. One backend per system: posix/ (Linux) and win32/.
// Child processes, the user profile folder and the launcher's files live in
// platform/process.h; the process list in platform/process_snapshot.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"

namespace tandel::platform {

// The system's text for an error code, in the form "text (os error N)".
std::string os_error_text(int code);
// os_error_text for the calling thread's last error (errno / GetLastError).
std::string last_os_error_text();
// The C library's text for an errno value, in the same form. On Windows the
// C runtime's errno values are not the system's error codes, so they are
// looked up in the C runtime's own table; elsewhere this is os_error_text.
std::string errno_text(int errno_value);
// The text of `code` in the table its category names: the system's error
// codes (std::system_category) through os_error_text, errno values
// (std::generic_category) through errno_text, any other category by its
// own message.
std::string error_code_text(const std::error_code& code);

// Total physical memory in bytes; 0 when the system cannot tell.
std::uint64_t total_physical_memory();

// The canonical absolute path of an existing file or directory: links resolved,
// no "." or ".." left. Windows gives the extended "\\?\" form.
Result<std::string> canonical_path(const std::string& path);

// The current working directory, absolute.
Result<std::string> current_directory();

// `path` made absolute the way the system resolves it, without touching the
// file system; a path that is absolute already stays as it is. POSIX: else
// the current directory joined with it. Windows: a fully qualified path
// ("C:\x", "\\server\share\x", "\\?\C:\x") stays; any other goes
// through GetFullPathNameW, so rooted ("\x", "/x") and drive-relative ("C:x",
// "C:") paths take the current drive or that drive's current directory, and
// "." and ".." are resolved.
Result<std::string> absolute_path(const std::string& path);

// Fills `out` with `size` bytes from the system's random source.
Status random_bytes(void* out, std::size_t size);

// The id of the calling process.
std::uint32_t current_process_id();

// The separator this system puts between path components.
char preferred_separator();

// Hands memory that the C heap holds free back to the system, where the
// allocator keeps it otherwise. Walks the whole heap: call it after large
// frees, not in a loop.
void release_free_memory();

// Makes the C heap map every allocation of `bytes` or more on its own and
// unmap it when freed. By default the allocator raises that threshold as
// large blocks come and go, and keeps what they leave in its per-thread
// heaps; under a small memory limit that kept memory outgrows the limit.
// Large allocations cost a mapping each afterwards. No-op where the
// allocator gives such blocks back by itself (Windows).
void map_large_allocations(std::size_t bytes);

// Makes the C heap take `bytes` more than it needs whenever it grows, and
// keep that much free when it shrinks, in each of its per-thread heaps: fewer
// calls to grow and trim it, and fewer freshly faulted pages for memory that
// is freed and allocated again. Costs up to `bytes` of memory per heap.
// No-op where the allocator manages this itself (Windows).
void keep_heap_headroom(std::size_t bytes);

// Maps `bytes` of zeroed, readable and writable memory whose pages are faulted
// in only where they are touched; nullptr when the system refuses. With
// `huge_pages`, the region starts on a 2 MiB boundary, and on Linux it is
// advised for transparent huge pages (Windows has no such hint).
void* map_memory(std::size_t bytes, bool huge_pages);
// Gives back a region from map_memory; `bytes` is the size it was mapped with.
void unmap_memory(void* data, std::size_t bytes);
// Advises the whole 2 MiB pages within [data, data + bytes), memory of this
// process that is not yet touched, for transparent huge pages, so that they
// are faulted in 2 MiB at a time. A hint: nothing happens where the system
// does not take it (Windows).
void advise_huge_pages(void* data, std::size_t bytes);

// Advises the C heap of the calling thread for transparent huge pages, where
// the heap is one of glibc's per-thread heaps (a reserved region that it
// makes usable as it grows): its pages are then faulted in 2 MiB at a time.
// Call it on a thread that is about to allocate much. Does nothing for the
// main thread's heap and where the system or the allocator offers no such
// hint (Windows).
void advise_thread_heap_huge_pages();

// What this process holds in physical memory now (its resident set, on
// Windows its working set), in bytes; 0 when the system does not say.
std::uint64_t resident_memory_bytes();

// Whether the environment variable `name` is set, whatever its value (the empty
// value and a value that is not valid Unicode included).
bool environment_variable_present(const std::string& name);
// The value of the environment variable `name` as UTF-8; nothing when it is not
// set or its value is not valid Unicode (UTF-8 here, UTF-16 on Windows).
std::optional<std::string> environment_variable(const std::string& name);

// Puts standard output in binary mode, so that a written "\n" stays one byte
// (Windows translates it to CR LF otherwise; elsewhere this does nothing).
void set_binary_stdout();
// The same for standard error.
void set_binary_stderr();

// The program's arguments, its own path first, in UTF-8. POSIX: `argv` as
// given. Windows: the wide command line (GetCommandLineW) split by the
// Windows convention; the C runtime's `argv` is in the ANSI code page. An
// empty command line gives the running executable's path alone (an empty
// element when that cannot be had).
std::vector<std::string> process_arguments(int argc, char** argv);

// From here on a write to a pipe or socket whose reader has gone fails with an
// error instead of ending the process (POSIX: SIGPIPE is ignored). Programs
// started through platform/process.h get the default action back. Windows has
// no such signal: there a broken pipe is always a failed write, and this does
// nothing.
void ignore_broken_pipe_signal();

}  // namespace tandel::platform
