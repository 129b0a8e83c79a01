// Whole-file reads and writes and a buffered file writer, reporting failures
// as the operating system's error text. Paths are UTF-8 texts (see
// platform/files.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tandel::platform {

// Writes a file through a buffer of fixed size. Data reaches the file when the
// buffer fills, on `flush` and on `close`; a write of 16 KiB or more (or of the
// whole buffer's size, if smaller) goes to the file at once, after what is
// buffered. A writer dropped without `close` closes the file and discards what
// is still buffered.
class BufferedFileWriter {
 public:
  // Creates the file or truncates it, for writing.
  static tandel::Result<BufferedFileWriter> create(const std::string& path,
                                                   std::size_t buffer_size);
  // Opens an existing file for writing, keeping its content; writes go to
  // its end.
  static tandel::Result<BufferedFileWriter> append_to(const std::string& path,
                                                      std::size_t buffer_size);

  BufferedFileWriter(BufferedFileWriter&&) noexcept = default;
  BufferedFileWriter& operator=(BufferedFileWriter&&) noexcept = default;
  ~BufferedFileWriter() = default;

  tandel::Status write(std::span<const std::uint8_t> bytes);
  tandel::Status write(std::string_view bytes) {
    return write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  tandel::Status flush();
  // Flushes and asks the system to start writing the file's data to its
  // storage without waiting for it, so that a later sync of the file waits
  // for less. Where the system has no such request, only flushes.
  tandel::Status start_writeback();
  // Flushes and moves the file position to `position`, where later writes go.
  tandel::Status seek(std::uint64_t position);
  // Flushes and closes the file; the writer cannot be used afterwards.
  tandel::Status close();

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  BufferedFileWriter(std::unique_ptr<std::FILE, FileCloser> file, std::size_t buffer_size);

  std::unique_ptr<std::FILE, FileCloser> file_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

// Opens an existing file for reading, in binary mode; the caller closes it
// with std::fclose.
tandel::Result<std::FILE*> open_for_reading(const std::string& path);

// Moves the position of `file` to `position` bytes from its start, beyond
// what a long can hold too.
tandel::Status seek_file(std::FILE* file, std::uint64_t position);

// The whole content of a file.
tandel::Result<std::string> read_file(const std::string& path);

// Creates or truncates the file and writes `content` into it.
tandel::Status write_file(const std::string& path, std::string_view content);

// Creates the file `path`, which must not exist yet (whatever is there,
// a link included, fails the call), and writes `content` into it. A file
// that was created but could not be written in full is removed again.
tandel::Status write_new_file(const std::string& path, std::string_view content);

}  // namespace tandel::platform
