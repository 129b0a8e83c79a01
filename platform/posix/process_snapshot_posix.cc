/*
 * Lists running processes and reads per-process figures from the text of /proc/<pid>/stat. Each
 * directory entry in /proc whose name is a positive decimal number is treated as a process id.
 * read_stat fetches that process's stat line, parse_stat splits it into the command name and the
 * fields after it, and the index constants pick fields out of that list. take_process_snapshot
 * drops any process that ends or whose line cannot be parsed before it is read.
 * query_process_usage leaves a figure at its default when its field is missing.
 */
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/process_snapshot.h"

namespace tandel::platform {
namespace {

// One /proc/<pid>/stat line, read in one go so that its fields belong together.
Result<std::string> read_stat(std::uint32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(last_os_error_text());
  // At most 4096 bytes are taken in a single read, and the string is then shrunk to the count that
  // came.
  std::string text(4096, '\0');
  ssize_t n;
  do {
    n = ::read(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  // errno is kept before close, because close may overwrite it.
  int read_error = errno;
  ::close(fd);
  if (n < 0) return Error(os_error_text(read_error));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

struct StatLine {
  std::string_view comm;
  // The space-separated fields after the command name, from the state (field 3) on.
  std::vector<std::string_view> fields;
};

// The command name sits in parentheses and may itself hold spaces and ")", so
// the fixed fields start after the last ")".
bool parse_stat(std::string_view text, StatLine& out) {
  // Example: for "12 (a) b) S 1 …" the first "(" and the last ")" bound the name, so comm is "a)
  // b" and the fields start at "S".
  std::size_t open = text.find('(');
  std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return false;
  out.comm = text.substr(open + 1, close - open - 1);
  out.fields.clear();
  std::size_t pos = close + 1;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
    std::size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
    if (end > pos) out.fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return true;
}

template <typename T>
bool parse_number(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "", "12a" and values too big for T all fail.
  return ec == std::errc() && end == text.data() + text.size();
}

// Positions in StatLine::fields (the state, field 3 of proc(5), is index 0).
constexpr std::size_t kParentField = 1;
// Each index is the proc(5) field number minus 3: user time is field 14, system time 15, start
// time 22 and resident pages 24.
constexpr std::size_t kUserTimeField = 11;
constexpr std::size_t kSystemTimeField = 12;
constexpr std::size_t kStartTimeField = 19;
constexpr std::size_t kResidentPagesField = 21;

}  // namespace

Result<std::vector<ProcessSnapshotEntry>> take_process_snapshot() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return Error(last_os_error_text()).context("cannot list /proc");
  std::vector<ProcessSnapshotEntry> entries;
  StatLine line;
  while (const dirent* d = ::readdir(dir)) {
    std::uint32_t pid = 0;
    // Names such as "self" or "." fail the number parse and are skipped, as is 0.
    if (!parse_number(std::string_view(d->d_name), pid) || pid == 0) continue;
    // A process that ends between the listing and this read is simply not in the snapshot.
    auto text = read_stat(pid);
    if (!text.ok() || !parse_stat(*text, line) || line.fields.size() <= kParentField) continue;
    ProcessSnapshotEntry entry;
    entry.pid = pid;
    // A process whose parent field is not a number is left out entirely.
    if (!parse_number(line.fields[kParentField], entry.parent_pid)) continue;
    entry.name = std::string(line.comm);
    std::uint64_t start_time = 0;
    // The start time is kept in the line's own units. The entry's default stays when the field is
    // absent.
    if (line.fields.size() > kStartTimeField &&
        parse_number(line.fields[kStartTimeField], start_time)) {
      entry.creation_time = start_time;
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  // An empty result is an error, not an empty snapshot.
  if (entries.empty()) return Error("/proc lists no process");
  return entries;
}

Result<ProcessUsage> query_process_usage(std::uint32_t pid) {
  if (pid == 0) return Error(os_error_text(ESRCH));
  auto text = read_stat(pid);
  if (!text.ok()) return std::move(text).error();
  ProcessUsage usage;
  StatLine line;
  // A line without parentheses yields default usage rather than an error.
  if (!parse_stat(*text, line)) return usage;
  std::uint64_t user = 0, system = 0;
  long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (line.fields.size() > kSystemTimeField && ticks_per_second > 0 &&
      parse_number(line.fields[kUserTimeField], user) &&
      parse_number(line.fields[kSystemTimeField], system)) {
    // Example: 150 user plus 50 system ticks at 100 per second give 200 * 1000 / 100 = 2000 ms.
    // Multiplying first keeps sub-second parts.
    usage.cpu_ms = (user + system) * 1000 / static_cast<std::uint64_t>(ticks_per_second);
  }
  std::uint64_t pages = 0;
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (line.fields.size() > kResidentPagesField && page_size > 0 &&
      parse_number(line.fields[kResidentPagesField], pages)) {
    // Example: 256 pages of 4096 bytes give 1048576 bytes.
    usage.working_set_bytes = pages * static_cast<std::uint64_t>(page_size);
  }
  return usage;
}

}  // namespace tandel::platform
