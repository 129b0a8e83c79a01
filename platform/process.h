// Child processes for the sandbox launcher: start a program with an
// environment, a working directory and chosen standard streams, wait for it,
// terminate it, and read its standard output through a pipe. Also the files
// the launcher keeps in the user's profile folder.
//
// Windows: CreateProcessW with a Unicode environment block and an explicit
// list of inherited handles, a job object that kills the child when the
// launcher goes away. Linux: posix_spawn with every descriptor above 2 closed,
// and the parent-death signal for children that must not outlive the launcher.
//
// Failures of a system call read "{call} failed: {code}" (the code in decimal)
// as the error's message, with the system's text for the code as its root
// cause.
//
// Threading: a Process and a PipeReader belong to one thread at a time; the
// functions are safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/owned_files.h"

namespace tandel::platform {

// Where a child's standard stream goes.
enum class ChildStream {
  kInherit,  // the launcher's own standard input, output or error
  kNull,     // the null device
  kPipe,     // standard output only: a new pipe whose read end the caller gets
};

struct ProcessSpec {
  // The program file to start. POSIX: a path, used as given (no search).
  // Windows: empty, so that the command line's first element names the program.
  std::string program;
  // POSIX: the argument vector, the first element naming the program.
  std::vector<std::string> argv;
  // Windows: the whole command line, already quoted.
  std::string command_line;
  // The child's whole environment, "NAME=VALUE" each, in the order of the
  // block; nothing: the launcher's own environment.
  std::optional<std::vector<std::string>> environment;
  // Nothing: the launcher's own current directory.
  std::optional<std::string> working_directory;
  ChildStream stdin_stream = ChildStream::kInherit;
  ChildStream stdout_stream = ChildStream::kInherit;
  ChildStream stderr_stream = ChildStream::kInherit;
  // The child is killed when the launcher ends, however it ends.
  bool kill_with_parent = false;
  // The child gets none of the signals sent to the launcher's process group
  // (a terminal's ^C): POSIX starts it in a process group of its own.
  // Windows starts it in a new process group, which ignores Ctrl+C (a
  // Ctrl+Break from the console still reaches it).
  bool own_process_group = false;
};

// The read end of a child's standard-output pipe; closed when dropped.
class PipeReader {
 public:
  struct Handle;
  explicit PipeReader(std::unique_ptr<Handle> handle);
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();

  // Reads up to `size` bytes; 0 at the end of the stream (the writing end
  // closed). Interrupted reads are repeated.
  Result<std::size_t> read(void* data, std::size_t size);

 private:
  std::unique_ptr<Handle> handle_;
};

// A started child process. Dropping it releases its handles and does not stop
// the process.
class Process {
 public:
  struct Handle;
  explicit Process(std::unique_ptr<Handle> handle);
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  std::uint32_t id() const;

  // Waits without a time limit for the process to end and returns its exit
  // code: Windows gives the full 32-bit code; POSIX the exit status, or 128
  // plus the signal number for a process ended by a signal.
  Result<std::uint32_t> wait();

  // Ends the process at once (exit code 1 on Windows, SIGKILL on POSIX). A
  // process that has ended already is no error; nothing is reported and
  // nothing waits for the end.
  void terminate();

  // The read end of the standard-output pipe, once; nothing without a pipe.
  std::optional<PipeReader> take_stdout();

 private:
  std::unique_ptr<Handle> handle_;
};

// Starts a child process as `launch` says. Standard streams that are inherited
// must be open in the launcher ("GetStdHandle failed: {code}" on Windows,
// "fcntl failed: {code}" on POSIX otherwise); nothing but the three standard
// streams is inherited.
Result<Process> start_process(const ProcessSpec& launch);

// The error that start_process gives for a program file that does not exist.
Error program_not_found_error();

// The full path of the system's own command interpreter, which runs batch
// files: Windows' cmd.exe in the system folder (never one that PATH or
// ComSpec name). POSIX has none: an error.
Result<std::string> batch_interpreter_path();

// The environment block of a child: each entry in UTF-16, then one 0 unit;
// after the last entry one more 0 unit. Characters that are not valid UTF-8
// become U+FFFD.
std::u16string environment_block(const std::vector<std::string>& entries);

// The launcher's own environment, "NAME=VALUE" each, as the system stores it
// (UTF-8 here; on Windows converted from the UTF-16 block, an entry holding
// an unpaired surrogate left out).
std::vector<std::string> process_environment();

// The full path of the running executable.
Result<std::string> current_executable_path();

// The user's profile folder (Windows: the known folder Profile; POSIX: $HOME,
// else the password database).
Result<std::string> user_profile_folder();

// The whole content of the regular file at `path`, which holds at most
// `max_bytes`. Anything else fails without waiting for data: a pipe, a FIFO
// or a device ("not a regular file"), a folder, and a file that holds more
// ("larger than {max_bytes} bytes"). With `identity`, also the identity of
// the file that was read (a link followed).
Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes,
                                      FileIdentity* identity = nullptr);

// Makes sure that the folder `path` exists and that only this user can
// change what it holds. A missing folder is created (its parents as usual)
// private to the user: POSIX mode 0700 whatever the umask, on Windows an
// access list that grants the user alone. An existing one must be a folder
// of its own, not a link to one (Windows: no reparse point, so no junction),
// that belongs to the user (Windows: or to SYSTEM or the Administrators) and
// that no one else may write to; otherwise the error names it: "{path} is a
// link, not a folder of its own", "{path} belongs to another user", "{path}
// can be written by other users". A failed creation gives the system's text.
Status ensure_private_folder(const std::string& path);

// Whether `path` is a symbolic link (Windows: any reparse point); false when
// nothing is there.
bool is_symbolic_link(const std::string& path);

// Appends `text` to the regular file at `path`, created when missing with
// access for its user only (mode 0600 on POSIX whatever the umask, an access
// list that grants the user alone on Windows). A link is not followed, and
// anything but a regular file with one name (a hard link gives it more) is
// not written to: both are errors.
Status append_to_private_file(const std::string& path, const std::string& text);

// Writes `content` to `temp_path` and renames it over `path`, so that
// whoever looks at `path` finds the old file or the whole new one, never a
// part. `temp_path` is in the same folder; it is removed when a step fails.
// With `executable`, POSIX gives the file mode 0755 (0644 otherwise).
Status replace_file(const std::string& path, const std::string& temp_path,
                    const std::string& content, bool executable);

}  // namespace tandel::platform
