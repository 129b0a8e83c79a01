// Paths and directories: the one route from the programs' path texts to the
// file system's paths, the directory operations, and what a run must not lose
// or leave behind: forcing written data to stable storage, locks on the
// directories a run owns, and the removal of those directories when a
// termination signal ends the process.
//
// Paths are UTF-8 texts everywhere in the programs. They become paths of the
// system only here (and in the other platform files, through the same
// conversion): on Windows every file call is the wide one, on the path in
// its extended-length "\\?\" form, so names that are not ASCII and paths
// longer than 260 characters work alike.
//
// Thread safety: every function may be called from any thread. A
// DirectoryLock is owned by one thread at a time. The list of directories
// to remove on termination is shared and guarded inside this module.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tandel::platform {

// The path text `utf8` as a path of the C++ file system library, and back.
// libstdc++ reads a path made from a char string in the ANSI code page on
// Windows and gives one back in it; made from char8_t it is UTF-8 on every
// system. The only conversion between the two: a std::filesystem::path is
// never made from a char string, nor its .string() taken.
std::filesystem::path fs_path(std::string_view utf8);
std::string path_text(const std::filesystem::path& path);

// What a path names.
enum class FileKind { kNotFound, kRegular, kDirectory, kSymbolicLink, kOther };

// The kind of what `path` names, links followed or not (with `follow_links`
// false a link, or on Windows any reparse point, is kSymbolicLink). kOther:
// a FIFO, a device or a socket. Not found (nor any entry on the way):
// kNotFound. Errors: any other failure, the system's.
Result<FileKind> file_kind(const std::string& path, bool follow_links);

// Whether `path` is a directory, links followed; any failure is no.
bool is_directory(const std::string& path);

// A file time, on the system clock.
using FileTime = std::chrono::system_clock::time_point;

// When what `path` names was last modified, links followed: for a folder,
// when an entry was last added to it, removed from it or renamed in it. The
// file system keeps it at its own granularity (ext4 a few milliseconds, NTFS
// 100 ns, FAT 2 s), so two changes in one tick give one time. Nothing when
// `path` does not exist (nor an entry on the way). Errors: the system's.
Result<std::optional<FileTime>> modification_time(const std::string& path);

// The size in bytes of the file `path`, links followed. Errors: the system's.
Result<std::uint64_t> file_size(const std::string& path);

// Creates the directory `path` with every missing parent; a directory that
// exists already is fine. Errors: the system's (something that is not a
// directory in its place: "already exists").
Status create_directories(const std::string& path);

// The names in the directory `dir` ("." and ".." left out), in the system's
// order. Errors: the system's.
Result<std::vector<std::string>> list_directory(const std::string& dir);

// Removes the file or link `path` (a link itself, never what it points to).
// Errors: the system's, not-found included.
Status remove_file(const std::string& path);

// The folder for temporary files (TMPDIR, else /tmp; Windows: GetTempPathW).
Result<std::string> temp_directory();

// Creates the one directory `path` (its parent must exist): true when it was
// created, false when something of that name exists already. Errors: the
// system's, with its own code (Windows: CreateDirectoryW's).
Result<bool> create_directory(const std::string& path);

// Renames `from` to `to` in one step, replacing an existing entry `to` where
// the system allows it (a file, or on POSIX an empty directory; a non-empty
// directory is never replaced). Windows: MoveFileExW with
// MOVEFILE_REPLACE_EXISTING. Errors: the system's, with its own code.
Status rename_path(const std::string& from, const std::string& to);

// Forces the data of the file at `path`, written and closed before, to stable
// storage.
Status sync_file(const std::string& path);

// Forces the entries of the directory `dir` (names created, renamed or removed
// in it) to stable storage. Windows keeps directory entries in its journal and
// has nothing to force, so there it only checks that `dir` is a directory.
Status sync_directory(const std::string& dir);

// An exclusive lock on a directory, held by this process until it is
// released. It belongs to the directory itself, not to its name: it follows
// the directory through a rename. Another process (or another lock in this
// one) cannot take it while it is held; it ends with the process that holds
// it, however that process ends.
class DirectoryLock {
 public:
  // Takes the lock on the existing directory `dir` itself; nothing when
  // another holder has it. A file, or a link or junction (even to a
  // directory), at `dir` is refused with an error. Errors: the system's (for
  // instance `dir` does not exist).
  static Result<std::optional<DirectoryLock>> try_lock(const std::string& dir);

  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();  // releases

  // Removes the locked directory, now at `path`, with everything in it, then
  // releases the lock. Failures to remove are ignored.
  void remove_and_unlock(const std::string& path) &&;

 private:
  explicit DirectoryLock(std::intptr_t handle) : handle_(handle) {}
  void release() noexcept;

  std::intptr_t handle_ = -1;  // descriptor or HANDLE; -1 when released
};

// Removes the directory `dir` with everything in it when no process holds its
// lock, the lock held during the removal; returns whether it was removed. A
// file, a link or a junction at `dir` is never removed.
bool remove_directory_if_unlocked(const std::string& dir);

// Which standard streams open_closed_standard_streams fills.
enum class StandardStreams {
  // Standard output is left as it is, so that writing to it fails and the
  // program reports that.
  kInputAndError,
  kAll,
};

// Gives the standard streams that the process was started with closed the
// null device, so that no file the program opens later takes their numbers:
// it would receive what is written to standard error, or be handed on as a
// child's standard stream. Call it first thing in main. Windows has nothing
// to do: a handle opened later never becomes a standard handle, and a
// missing one stays missing (GetStdHandle reports it).
void open_closed_standard_streams(StandardStreams which = StandardStreams::kInputAndError);

// Sets up the clean-up on termination: from here on SIGINT, SIGTERM and
// SIGHUP (Windows: Ctrl+C, Ctrl+Break and the console's close, log-off and
// shut-down events) remove every directory registered below, then end the
// process as the signal would have (POSIX: by the same signal). A signal the
// process was started with set to be ignored stays ignored (Windows: an
// inherited "ignore Ctrl+C", under which the system calls no handler for
// Ctrl+C). Call it once, at the start of the process, before any other thread
// starts: on POSIX the signals are blocked in every thread and taken by one
// thread of its own.
Status install_termination_cleanup();

// Keeps `dir` on the list of directories that a termination signal removes,
// for as long as this object lives. `dir` need not exist yet.
class RemoveOnTermination {
 public:
  explicit RemoveOnTermination(std::string dir);
  RemoveOnTermination(RemoveOnTermination&& other) noexcept;
  RemoveOnTermination& operator=(RemoveOnTermination&& other) noexcept;
  RemoveOnTermination(const RemoveOnTermination&) = delete;
  RemoveOnTermination& operator=(const RemoveOnTermination&) = delete;
  ~RemoveOnTermination();

 private:
  std::uint64_t id_ = 0;  // 0 when moved from
};

namespace internal {

// Removes every directory registered for termination (each with everything
// in it, failures ignored). Workers may still be adding files while this
// runs, so a directory is removed again until it is gone, a bounded number
// of times. Called by the backends' signal handling.
void remove_termination_directories();

}  // namespace internal

}  // namespace tandel::platform
