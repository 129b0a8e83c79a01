/*
 * Implements the platform layer's general calls on POSIX: error text from errno, memory size and
 * residency, path resolution, random bytes, environment reads, SIGPIPE handling and glibc heap
 * tuning. Huge-page mappings are aligned by mapping extra space and trimming both ends. The heap
 * calls act only on glibc builds and do nothing elsewhere.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <absl/base/config.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include "base/paths.h"
#include "base/utf8.h"
#include "platform/platform.h"

namespace tandel::platform {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  // For example, ENOENT gives the system's description followed by " (os error 2)".
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

std::string errno_text(int errno_value) { return os_error_text(errno_value); }

std::uint64_t total_physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGE_SIZE);
  // A sysconf failure (-1) or a zero reading gives 0 instead of a wrapped product.
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

Result<std::string> canonical_path(const std::string& path) {
  // With a null buffer, realpath allocates the result with malloc, hence the free. It resolves
  // every link and fails if any part is missing.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Error(last_os_error_text());
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<std::string> absolute_path(const std::string& path) {
  // A relative path is joined onto the current directory; nothing is looked up on disk.
  if (base::is_absolute_path(path)) return path;
  ASSIGN_OR_RETURN(cwd, current_directory());
  return base::join_path(cwd, path);
}

Result<std::string> current_directory() {
  // With a null buffer and size 0, getcwd allocates a buffer of the needed size, which is then
  // freed.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return Error(last_os_error_text());
  std::string out(cwd);
  std::free(cwd);
  return out;
}

Status random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // getrandom may return fewer bytes than asked, so the loop moves on by what arrived until size
    // is 0.
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(last_os_error_text());
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

char preferred_separator() { return '/'; }

void release_free_memory() {
#ifdef __GLIBC__
  // With a pad of 0, malloc_trim gives all free memory it can back to the system.
  malloc_trim(0);
#endif
}

#ifdef __GLIBC__
namespace {
// Sets one of the C heap's size options, capped to what it takes.
void set_heap_option(int option, std::size_t bytes) {
  // mallopt takes an int, so larger sizes are clamped; for example, 4 GiB becomes INT_MAX.
  mallopt(option, static_cast<int>(std::min<std::size_t>(bytes, INT_MAX)));
}
}  // namespace
#endif

void map_large_allocations(std::size_t bytes) {
#ifdef __GLIBC__
  // Setting the threshold also ends its dynamic adjustment.
  set_heap_option(M_MMAP_THRESHOLD, bytes);
#else
  (void)bytes;
#endif
}

void keep_heap_headroom(std::size_t bytes) {
#ifdef __GLIBC__
  set_heap_option(M_TOP_PAD, bytes);
#else
  (void)bytes;
#endif
}

void advise_thread_heap_huge_pages() {
  // Sanitizers bring heaps of their own.
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && !defined(ABSL_HAVE_ADDRESS_SANITIZER) && \
    !defined(ABSL_HAVE_THREAD_SANITIZER) && !defined(ABSL_HAVE_MEMORY_SANITIZER)
  // glibc's heaps beside the main one are reservations of this size on a
  // multiple of it (twice the largest mapping threshold, 32 MiB, on 64 bits).
  constexpr std::uintptr_t kThreadHeapBytes = std::uintptr_t{64} << 20;
  // A small allocation shows which heap serves the calling thread.
  void* probe = std::malloc(1);
  if (probe == nullptr) return;
  // Masking down to a 64 MiB multiple finds the reservation's start; for example, 0x7f1204001234
  // becomes 0x7f1204000000.
  const auto at = reinterpret_cast<std::uintptr_t>(probe);
  // The main heap lies below the program break and is no such reservation.
  if (at >= reinterpret_cast<std::uintptr_t>(::sbrk(0))) {
    ::madvise(reinterpret_cast<void*>(at & ~(kThreadHeapBytes - 1)), kThreadHeapBytes,
              MADV_HUGEPAGE);
  }
  std::free(probe);
#endif
}

void* map_memory(std::size_t bytes, bool huge_pages) {
  constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
  // Over-map by one huge page so the region can start on a huge-page boundary.
  const std::size_t span = huge_pages ? bytes + kHugePageBytes : bytes;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  if (!huge_pages) return mapped;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  // Example: bytes 3 MiB gives span 5 MiB. If mmap returns 1 MiB past a boundary, aligned is start
  // + 1 MiB, so the head trimmed is 1 MiB and the tail is start + 5 MiB − (start + 4 MiB) = 1 MiB.
  // Because aligned − start stays below 2 MiB, the tail can never go negative.
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::size_t tail = start + span - (aligned + bytes);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmap_memory(void* data, std::size_t bytes) { ::munmap(data, bytes); }

void advise_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  // Only whole huge pages inside the range are advised. For example, data at 1 MiB with 4 MiB of
  // bytes covers [1, 5) MiB. first is then 2 MiB and last is 4 MiB, so one 2 MiB page is advised.
  const std::uintptr_t last = (start + bytes) & ~(kHugePageBytes - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::uint64_t resident_memory_bytes() {
  // statm: total and resident size in pages, then more fields.
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  // One byte is held back for the terminator written below.
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The resident count is the second field, just after the first space.
  const char* resident = std::strchr(text, ' ');
  if (resident == nullptr) return 0;
  const unsigned long long pages = std::strtoull(resident + 1, nullptr, 10);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

bool environment_variable_present(const std::string& name) {
  return ::getenv(name.c_str()) != nullptr;
}

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // A value that is not valid UTF-8 reads as absent, the same as an unset one.
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// POSIX streams make no text/binary difference, so this and set_binary_stderr do nothing.
void set_binary_stdout() {}

// With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of ending the process.
void ignore_broken_pipe_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

void set_binary_stderr() {}

std::vector<std::string> process_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace tandel::platform
