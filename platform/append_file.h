// A file opened for appending records, for logs that several processes write
// at once.
//
// Opening never waits and takes only a regular file: a FIFO, a device, a
// folder or a named pipe standing at the path is refused with an error and
// left as it was. A record goes to the file's end in one write, whole or not
// at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tandel::platform {

class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens the file at `path` (UTF-8) for appending: created when missing,
  // never truncated, parent folders not created, and other openers may read,
  // write and delete it meanwhile. Errors: the system's text for its own code,
  // "not a regular file", or "path holds a NUL character" (the system would
  // read the path only up to it, and open another file than the one named).
  static Result<AppendFile> open(const std::string& path);

  bool is_open() const { return handle_ != kClosed; }

  // Appends `bytes` at the file's current end in one write. When the system
  // takes only part of them (a full disk), the part that landed is cut off
  // again unless another writer has appended behind it since, so a reader
  // never sees a torn record followed by the next one. Thread-compatible: one
  // writer at a time per AppendFile.
  Status append(std::string_view bytes);

 private:
  static constexpr std::intptr_t kClosed = -1;
  explicit AppendFile(std::intptr_t handle) : handle_(handle) {}
  void close();
  static Error nul_in_path_error() {
    return Error(ErrorCode::kInvalidArgument, "path holds a NUL character");
  }

  std::intptr_t handle_ = kClosed;  // a descriptor, or a Windows HANDLE
};

}  // namespace tandel::platform
