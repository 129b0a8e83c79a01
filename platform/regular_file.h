// Reading a file that something other than this program put in place (a
// repository's files, for one), where a FIFO, a device or a link to one may
// stand instead of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace tandel::platform {

// The content of the regular file at `path` (UTF-8; links followed): read
// without waiting for a writer and no further than the size the file had
// when it was opened. Nothing when no file of that name exists. Anything else
// at `path` (a FIFO, a device, a socket, a directory) is never read and gives
// an error of code kInvalidArgument; a failed open or read gives the
// system's error, code kIo.
Result<std::optional<std::string>> read_regular_file(const std::string& path);

// One regular file held open for reads at any offset, as read_regular_file
// opens it: without waiting for a writer, and never anything but a regular
// file. Move-only; closed when dropped. Threading: one thread at a time.
class RegularFileReader {
 public:
  // Opens the regular file at `path` (UTF-8; links followed). Errors: nothing
  // there or no access, the system's, code kIo ("No such file or directory
  // (os error 2)" for a missing one); anything else at `path`, "not a regular
  // file", code kInvalidArgument.
  static Result<RegularFileReader> open(const std::string& path);

  RegularFileReader(RegularFileReader&& other) noexcept;
  RegularFileReader& operator=(RegularFileReader&& other) noexcept;
  RegularFileReader(const RegularFileReader&) = delete;
  RegularFileReader& operator=(const RegularFileReader&) = delete;
  ~RegularFileReader();

  // The size the file had when it was opened.
  std::uint64_t size() const { return size_; }
  // Exactly `length` bytes from `offset`. A file that ends before is an error
  // ("file cut short", code kIo), as is a failed read (the system's).
  Result<std::string> read_at(std::uint64_t offset, std::size_t length) const;

 private:
  RegularFileReader(std::intptr_t handle, std::uint64_t size) : handle_(handle), size_(size) {}

  std::intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE; -1 when moved from
  std::uint64_t size_ = 0;
};

}  // namespace tandel::platform
