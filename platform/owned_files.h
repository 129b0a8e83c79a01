// Files and folders that a program removes because it made them: removed by
// their identity and never through a link. A link (Windows: any reparse
// point, a junction included) is itself what is removed, never what it names.
//
// Threading: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace tandel::platform {

// What makes a file the same file under any of its names while it exists:
// POSIX its device and inode, Windows its volume serial number and file id.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A regular file that this process may delete when its work is done, taken
// so that no other file can be given its identity meanwhile. POSIX reuses
// the inode of a deleted file at once: the file is held open from the moment
// it is taken. Windows does not reuse a file id (NTFS counts the reuses of a
// record in it), and a file held open there could not be replaced or its
// name given again during the run: no handle is kept. Move-only; closed when
// dropped.
class HeldFile {
 public:
  // Holds the file at `path` (a final link followed) when it is, at this
  // moment, the regular file `identity` names; nothing otherwise.
  static std::optional<HeldFile> hold(const std::string& path, const FileIdentity& identity);

  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

  // Deletes the name `path` when it names this file itself at this moment.
  // Anything else there (a link, even one to this file, a device, a folder,
  // another file) is left alone, and so is a missing one. Returns whether
  // the name was deleted. Windows: the entry is opened without following a
  // reparse point, checked and deleted through that handle. Errors: the
  // system's, when the checked file cannot be deleted.
  Result<bool> delete_name(const std::string& path) const;

 private:
  HeldFile(std::intptr_t handle, const FileIdentity& identity)
      : handle_(handle), identity_(identity) {}

  std::intptr_t handle_ = -1;  // POSIX: the descriptor; -1 when moved from
  FileIdentity identity_;
};

// Removes the entry `path` and, for a folder, everything in it, without
// following any link inside: a link found anywhere is removed as a link.
// Nothing there is no error. Errors: the system's, naming the first entry
// that could not be removed.
Status remove_tree(const std::string& path);

// The number of names (hard links) of the regular file at `path`, not
// following a final link; 0 when no regular file is there or it cannot be
// read.
std::uint32_t hard_link_count(const std::string& path);

}  // namespace tandel::platform
