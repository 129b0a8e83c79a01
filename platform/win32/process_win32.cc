/*
 * Starts and supervises child processes, and provides file and folder helpers that depend on
 * Windows security calls. start_process turns a ProcessSpec into three standard handles through
 * prepare_streams and limits inheritance to those handles with an InheritList. It can also tie the
 * child to a kill-on-close job. It returns a Process that owns the process and thread handles and,
 * when standard output is piped, a PipeReader. The folder and file helpers build user-only
 * descriptors from SDDL text and refuse links, foreign owners and entries that let others write.
 */
#include <windows.h>
// After windows.h, which they need.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/win32/text_win32.h"

namespace tandel::platform {

using win32::narrow;
using win32::widen;

namespace {

// How much more a file that grew after its size was read is read at a time.
constexpr std::size_t kGrowthReadBytes = 64 * 1024;

// The system's message for `code` without surrounding white space, or
// "Win32 error {code}" when it has none.
std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the buffer argument, which is why &buffer is cast. LocalFree releases it below.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) return "Win32 error " + std::to_string(code);
  std::wstring_view text(buffer, n);
  auto space = [](wchar_t c) {
    // Covers ASCII white space and a few Unicode spaces, including the CR LF that system messages
    // end with.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x3000;
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // Converted before LocalFree, because text points into the system's buffer.
  std::string out = narrow(text);
  LocalFree(buffer);
  return out;
}

// "{call} failed: {code}" (the code as a signed 32-bit number) over the
// system's text for the code.
Error call_failed(const char* call, DWORD code) {
  // The cast shows codes with the top bit set as negative numbers, e.g. 0xFFFFFFFF prints as -1.
  return Error(ErrorCode::kIo, system_message(code))
      .context(std::string(call) + " failed: " + std::to_string(static_cast<std::int32_t>(code)));
}

// GetLastError has to be read straight after the failing call, before another call overwrites it.
Error last_call_failed(const char* call) { return call_failed(call, GetLastError()); }

// Owns one kernel handle. Both nullptr and INVALID_HANDLE_VALUE count as empty, because
// CreateFileW reports failure with the second and most other calls with the first.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ScopedHandle(ScopedHandle&& other) noexcept : h_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    // release() empties the source before reset closes the old handle, so moving a handle into
    // itself keeps it open.
    reset(other.release());
    return *this;
  }
  ~ScopedHandle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  // Gives up ownership without closing; whoever receives the handle must close it.
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// std_handles may alias this process's own standard handles (kInherit), which must not be closed,
// so ownership is tracked separately in owned. The owned handles close when the ChildStreams is
// destroyed after CreateProcessW, which leaves the child's copies.
struct ChildStreams {
  HANDLE std_handles[3] = {nullptr, nullptr, nullptr};  // what the child gets
  ScopedHandle owned[3];                                // the ones opened here
  // The pipe's read end. It stays in this process and is later moved into a PipeReader.
  ScopedHandle stdout_read;
};

Result<ChildStreams> prepare_streams(const ProcessSpec& launch) {
  static const DWORD kStdIds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  ChildStreams s;
  const ChildStream modes[3] = {launch.stdin_stream, launch.stdout_stream, launch.stderr_stream};
  // Handles created with these attributes are inheritable from the moment they are made.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case ChildStream::kInherit: {
        HANDLE h = GetStdHandle(kStdIds[i]);
        if (h == nullptr || h == INVALID_HANDLE_VALUE) return last_call_failed("GetStdHandle");
        // Marks this process's own standard handle as inheritable; the flag stays set after the
        // child has started.
        if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
          return last_call_failed("SetHandleInformation");
        }
        s.std_handles[i] = h;
        break;
      }
      case ChildStream::kNull: {
        // NUL is opened for reading as standard input and for writing as output or error.
        HANDLE h = CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return last_call_failed("CreateFileW");
        s.owned[i].reset(h);
        s.std_handles[i] = h;
        break;
      }
      case ChildStream::kPipe: {
        // kPipe on standard input or error is refused. On this return, s's ScopedHandles close
        // whatever earlier slots opened.
        if (i != 1) return Error(ErrorCode::kInvalidArgument, "only standard output is piped");
        HANDLE read_end = nullptr, write_end = nullptr;
        if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
          return last_call_failed("CreatePipe");
        }
        s.stdout_read.reset(read_end);
        s.owned[i].reset(write_end);
        // The read end stays with this process alone; only the write end is passed to the child.
        if (!SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) {
          return last_call_failed("SetHandleInformation");
        }
        s.std_handles[i] = write_end;
        break;
      }
    }
  }
  return s;
}

// The attribute list that limits inheritance to the given handles.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritList() {
    if (initialized_) DeleteProcThreadAttributeList(list());
  }

  Result<LPPROC_THREAD_ATTRIBUTE_LIST> build() {
    SIZE_T size = 0;
    // This first call only reports the needed size in size; its failure is expected and ignored.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      return last_call_failed("InitializeProcThreadAttributeList");
    }
    // Set only after initialization succeeds, so the destructor deletes only an initialized list.
    initialized_ = true;
    if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return last_call_failed("UpdateProcThreadAttribute");
    }
    // The pointer points into storage_ and is valid only while this InheritList lives.
    return list();
  }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }
  // Kept as a member because the attribute list refers to this array instead of copying it, so the
  // array must live as long as the list.
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
};

// A job that kills its processes when its last handle closes. The handle is
// kept open until this process ends, however it ends.
Status tie_to_this_process(HANDLE process) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return last_call_failed("CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    Error e = last_call_failed("SetInformationJobObject");
    CloseHandle(job);
    return e;
  }
  // On either failure the job is closed while still empty, so no process is killed.
  if (!AssignProcessToJobObject(job, process)) {
    Error e = last_call_failed("AssignProcessToJobObject");
    CloseHandle(job);
    return e;
  }
  return {};
}

// The security id of the user this process runs as, in its string form.
Result<std::wstring> current_user_sid() {
  HANDLE token_handle = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_handle)) {
    return Error(ErrorCode::kIo, last_os_error_text());
  }
  ScopedHandle token(token_handle);
  DWORD size = 0;
  // This first call sizes the buffer. If it fails for any reason other than a short buffer, size
  // stays 0 and the check below catches it.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return Error(ErrorCode::kIo, last_os_error_text());
  }
  wchar_t* text = nullptr;
  // The TOKEN_USER at the start of buffer points its Sid into the same buffer, so buffer has to
  // outlive this conversion.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return Error(ErrorCode::kIo, last_os_error_text());
  }
  std::wstring out(text);
  LocalFree(text);
  return out;
}

}  // namespace

struct PipeReader::Handle {
  ScopedHandle pipe;
};

PipeReader::PipeReader(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

Result<std::size_t> PipeReader::read(void* data, std::size_t size) {
  DWORD n = 0;
  // Each call asks for at most 0x10000000 bytes so the count fits a DWORD; callers read again for
  // more.
  const DWORD want = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
  if (!ReadFile(handle_->pipe.get(), data, want, &n, nullptr)) {
    const DWORD code = GetLastError();
    // A broken pipe means every write end has closed, e.g. the child exited. It is reported as a
    // zero-byte read, the end of the stream.
    if (code == ERROR_BROKEN_PIPE) return std::size_t{0};
    return Error(ErrorCode::kIo, os_error_text(static_cast<int>(code)));
  }
  return static_cast<std::size_t>(n);
}

struct Process::Handle {
  ScopedHandle process;
  ScopedHandle thread;  // declared after the process: released first
  DWORD id = 0;
  // Holds a reader only when standard output was piped; take_stdout empties it.
  std::optional<PipeReader> stdout_read;
};

Process::Process(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

std::uint32_t Process::id() const { return handle_->id; }

Result<std::uint32_t> Process::wait() {
  // Blocks with no time limit until the process ends.
  if (WaitForSingleObject(handle_->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return last_call_failed("WaitForSingleObject");
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(handle_->process.get(), &code)) {
    return last_call_failed("GetExitCodeProcess");
  }
  return static_cast<std::uint32_t>(code);
}

// Ends the process with exit code 1; a failure of this call is not reported.
void Process::terminate() { TerminateProcess(handle_->process.get(), 1); }

std::optional<PipeReader> Process::take_stdout() {
  std::optional<PipeReader> out = std::move(handle_->stdout_read);
  // A moved-from optional stays engaged, so reset is needed for a second call to return nothing.
  handle_->stdout_read.reset();
  return out;
}

Result<Process> start_process(const ProcessSpec& launch) {
  ASSIGN_OR_RETURN(streams, prepare_streams(launch));

  // Only the three standard handles are inherited, each listed once.
  std::vector<HANDLE> inherited;
  // Two slots can hold the same handle, e.g. standard output and error inheriting one console
  // handle. That handle goes into the list once.
  for (HANDLE h : streams.std_handles) {
    bool seen = false;
    for (HANDLE other : inherited) seen = seen || other == h;
    if (!seen) inherited.push_back(h);
  }
  // inherit_list must outlive CreateProcessW, which reads the list through attributes.
  InheritList inherit_list(inherited);
  ASSIGN_OR_RETURN(attributes, inherit_list.build());

  STARTUPINFOEXW info{};
  // cb is the size of the extended structure. Together with EXTENDED_STARTUPINFO_PRESENT, this
  // tells CreateProcessW that lpAttributeList is present.
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = streams.std_handles[0];
  info.StartupInfo.hStdOutput = streams.std_handles[1];
  info.StartupInfo.hStdError = streams.std_handles[2];
  info.lpAttributeList = attributes;

  std::wstring command_line = widen(launch.command_line);
  // CreateProcessW takes the command line as a writable buffer, and the explicit terminator keeps
  // the buffer ending inside the string's own characters.
  command_line.push_back(L'\0');
  std::wstring program = widen(launch.program);
  std::u16string block;
  // The block is UTF-16, which is why CREATE_UNICODE_ENVIRONMENT is always in flags.
  if (launch.environment) block = environment_block(*launch.environment);
  std::wstring cwd = launch.working_directory ? widen(*launch.working_directory) : std::wstring();

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  // A child that must die with this process starts suspended, so it runs nothing before it is in
  // the job.
  if (launch.kill_with_parent) flags |= CREATE_SUSPENDED;
  if (launch.own_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION pi{};
  // An empty program passes nullptr, so the first token of the command line names the program.
  // bInheritHandles is TRUE so that the handle list takes effect.
  if (!CreateProcessW(launch.program.empty() ? nullptr : program.c_str(), command_line.data(),
                      nullptr, nullptr, TRUE, flags,
                      launch.environment ? static_cast<void*>(block.data()) : nullptr,
                      launch.working_directory ? cwd.c_str() : nullptr, &info.StartupInfo, &pi)) {
    return last_call_failed("CreateProcessW");
  }
  auto handle = std::make_unique<Process::Handle>();
  handle->process.reset(pi.hProcess);
  handle->thread.reset(pi.hThread);
  handle->id = pi.dwProcessId;
  if (launch.kill_with_parent) {
    // If the child cannot be tied, it is killed while still suspended, before it ever runs.
    if (Status tied = tie_to_this_process(pi.hProcess); !tied.ok()) {
      TerminateProcess(pi.hProcess, 1);
      return std::move(tied).error();
    }
    // The main thread starts only once the job holds the process.
    ResumeThread(pi.hThread);
  }
  // Moves the read end into the Process; otherwise streams would close it on return.
  if (streams.stdout_read.valid()) {
    auto reader = std::make_unique<PipeReader::Handle>();
    reader->pipe = std::move(streams.stdout_read);
    handle->stdout_read.emplace(std::move(reader));
  }
  return Process(std::move(handle));
}

// Has the same form as start_process's error when CreateProcessW fails with ERROR_FILE_NOT_FOUND.
Error program_not_found_error() { return call_failed("CreateProcessW", ERROR_FILE_NOT_FOUND); }

Result<std::string> batch_interpreter_path() {
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    // On success n is the length without the terminator; with a short buffer n is the size needed,
    // terminator included. E.g. a 300-character folder returns 301 from the 260-character buffer.
    // After resizing to 301, the next call returns 300, which is smaller, and the loop ends.
    const UINT n = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (n == 0) return last_call_failed("GetSystemDirectoryW");
    if (n < folder.size()) {
      folder.resize(n);
      break;
    }
    folder.resize(n);
  }
  return narrow(folder) + "\\cmd.exe";
}

std::vector<std::string> process_environment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  // The block is a run of terminated strings ended by an empty one. Each step skips one string and
  // its terminator.
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::wstring_view entry(p);
    // With WC_ERR_INVALID_CHARS this only measures, to detect invalid text; narrow does the
    // conversion.
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, entry.data(),
                                      static_cast<int>(entry.size()), nullptr, 0, nullptr, nullptr);
    if (n > 0) out.push_back(narrow(entry));  // unpaired surrogates: not Unicode, left out
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return out;
}

Result<std::string> current_executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // A short buffer gets a truncated name and n equal to the buffer size, so n < size means the
    // name fit. Otherwise the buffer doubles, from 260 to 520 and so on.
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Error(ErrorCode::kIo, last_os_error_text());
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> user_profile_folder() {
  wchar_t* path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path);
  std::string out;
  if (SUCCEEDED(hr) && path != nullptr) out = narrow(path);
  // Freed on failure as well; path may be nullptr.
  CoTaskMemFree(path);
  if (!SUCCEEDED(hr)) return Error(ErrorCode::kNotFound, "no profile folder");
  return out;
}

Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes,
                                      FileIdentity* identity) {
  ScopedHandle file(CreateFileW(win32::long_path(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Error(ErrorCode::kIo, last_os_error_text());
  // Pipes and character devices (CON) would wait for data.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return Error(ErrorCode::kInvalidArgument, "not a regular file");
  }
  // identity gets the volume serial number and the 64-bit file index, which together name the file
  // on its volume.
  if (identity != nullptr) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) {
      return Error(ErrorCode::kIo, last_os_error_text());
    }
    *identity = {info.dwVolumeSerialNumber,
                 (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  }
  // Built once and returned from both size checks below.
  const Error too_large(ErrorCode::kInvalidArgument,
                        "larger than " + std::to_string(max_bytes) + " bytes");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return Error(ErrorCode::kIo, last_os_error_text());
  // Fails at once when the size already read exceeds max_bytes.
  if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) return too_large;
  std::string out(static_cast<std::size_t>(size.QuadPart), '\0');
  std::size_t done = 0;
  // Reading on beyond the limit tells a file that grew since its size was read.
  for (;;) {
    // A full buffer grows to at most max_bytes + 1, so a single byte past the limit shows that the
    // file grew. E.g. max_bytes 100 and size 100: after 100 bytes the buffer grows to 101. A
    // zero-byte read then returns the 100 bytes, while a grown file fills byte 101 and the next
    // pass returns too_large.
    if (done == out.size()) {
      if (out.size() > max_bytes) return too_large;
      out.resize(std::min(max_bytes + 1, out.size() + kGrowthReadBytes));
    }
    DWORD n = 0;
    if (!ReadFile(file.get(), out.data() + done, static_cast<DWORD>(out.size() - done), &n,
                  nullptr)) {
      return Error(ErrorCode::kIo, last_os_error_text());
    }
    // A zero-byte read marks end of file; a file that shrank is cut to done below.
    if (n == 0) break;
    done += n;
  }
  out.resize(done);
  return out;
}

namespace {

// A security descriptor from its text form, freed when dropped.
class SecurityDescriptor {
 public:
  // The system allocates the descriptor, and the destructor frees it with LocalFree.
  static Result<SecurityDescriptor> from_sddl(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
      return Error(ErrorCode::kIo, last_os_error_text());
    }
    return SecurityDescriptor(descriptor);
  }
  // Leaves other empty, so only one object frees the descriptor.
  SecurityDescriptor(SecurityDescriptor&& other) noexcept
      : descriptor_(std::exchange(other.descriptor_, nullptr)) {}
  SecurityDescriptor& operator=(SecurityDescriptor&&) = delete;
  ~SecurityDescriptor() { LocalFree(descriptor_); }
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }

 private:
  explicit SecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {}
  PSECURITY_DESCRIPTOR descriptor_;
};

// An access list that grants the current user alone everything, and with
// `inherited`, the same to what is created inside.
Result<SecurityDescriptor> user_only_descriptor(bool inherited) {
  ASSIGN_OR_RETURN(user_sid, current_user_sid());
  // P shields the list from entries inherited from the parent. OICI passes the entry on to files
  // and folders created inside. FA is full file access, granted to user_sid alone.
  return SecurityDescriptor::from_sddl(std::wstring(L"D:P(A;") + (inherited ? L"OICI" : L"") +
                                       L";FA;;;" + user_sid + L")");
}

// SIDs whose write access is no one else's: the user, and the system
// accounts that may change any file anyway.
bool trusted_sid(PSID sid, const std::wstring& user_sid) {
  wchar_t* text = nullptr;
  // A SID that cannot be converted counts as not trusted.
  if (!ConvertSidToStringSidW(sid, &text)) return false;
  const std::wstring sid_text(text);
  LocalFree(text);
  return sid_text == user_sid || sid_text == L"S-1-5-18" || sid_text == L"S-1-5-32-544";
}

Status check_private_folder(const std::string& path) {
  ASSIGN_OR_RETURN(user_sid, current_user_sid());
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = widen(path);
  const DWORD rc = GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return Error(ErrorCode::kIo, os_error_text(static_cast<int>(rc)));
  Status verdict;
  // Any of these rights lets its holder change the folder's contents or its security.
  constexpr ACCESS_MASK kChanges = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                   DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  if (owner == nullptr || !trusted_sid(owner, user_sid)) {
    verdict = Error(ErrorCode::kInvalidArgument, path + " belongs to another user");
  } else if (dacl == nullptr) {
    // A missing access list grants everyone full access.
    verdict = Error(ErrorCode::kInvalidArgument, path + " can be written by other users");
  } else {
    // Stops at the first offending entry; verdict stays ok if there is none.
    for (DWORD i = 0; i < dacl->AceCount && verdict.ok(); ++i) {
      void* ace = nullptr;
      // An entry GetAce cannot read is skipped.
      if (!GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<ACE_HEADER*>(ace);
      // Only allow entries that apply to the folder itself count; deny entries and inherit-only
      // entries are skipped.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
        continue;
      }
      const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      // The SID is stored inline, starting at SidStart.
      PSID sid = const_cast<DWORD*>(&allowed->SidStart);
      if ((allowed->Mask & kChanges) != 0 && !trusted_sid(sid, user_sid)) {
        verdict = Error(ErrorCode::kInvalidArgument, path + " can be written by other users");
      }
    }
  }
  // Freed only now, because owner and dacl point into this block.
  LocalFree(descriptor);
  return verdict;
}

}  // namespace

Status ensure_private_folder(const std::string& path) {
  // A parent that cannot be made fails the creation below.
  if (const std::string_view parent = base::parent_path(path); !parent.empty()) {
    (void)create_directories(std::string(parent));
  }
  // With inherited true, anything later created inside also gets user-only access.
  ASSIGN_OR_RETURN(descriptor, user_only_descriptor(true));
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  // The descriptor applies only to a folder this call creates; an existing folder is checked
  // instead.
  if (CreateDirectoryW(widen(path).c_str(), &attributes)) return {};
  if (GetLastError() != ERROR_ALREADY_EXISTS) return Error(ErrorCode::kIo, last_os_error_text());
  const DWORD found = GetFileAttributesW(widen(path).c_str());
  if (found == INVALID_FILE_ATTRIBUTES) return Error(ErrorCode::kIo, last_os_error_text());
  // Tested before the directory bit, because a directory junction also carries
  // FILE_ATTRIBUTE_DIRECTORY.
  if ((found & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Error(ErrorCode::kInvalidArgument, path + " is a link, not a folder of its own");
  }
  if ((found & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Error(ErrorCode::kIo, os_error_text(ERROR_DIRECTORY));
  }
  return check_private_folder(path);
}

// True for any reparse point, not only symbolic links; false when the path cannot be queried.
bool is_symbolic_link(const std::string& path) {
  const DWORD found = GetFileAttributesW(widen(path).c_str());
  return found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

Status append_to_private_file(const std::string& path, const std::string& text) {
  // A new file grants access to the current user only.
  ASSIGN_OR_RETURN(descriptor, user_only_descriptor(false));
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  // The link itself is opened, not what it points to, and then refused.
  ScopedHandle file(CreateFileW(
      widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      &attributes, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return Error(ErrorCode::kIo, last_os_error_text());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) {
    return Error(ErrorCode::kIo, last_os_error_text());
  }
  // Directories, devices and pipes are refused along with links.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      GetFileType(file.get()) != FILE_TYPE_DISK) {
    return Error(ErrorCode::kInvalidArgument, "not a regular file");
  }
  // Writing through this name would change the content seen through the file's other hard links.
  if (info.nNumberOfLinks > 1) {
    return Error(ErrorCode::kInvalidArgument, "the file has other names");
  }
  DWORD written = 0;
  if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size()) {
    return Error(ErrorCode::kIo, last_os_error_text());
  }
  return {};
}

Status replace_file(const std::string& path, const std::string& temp_path,
                    const std::string& content, bool /*executable*/) {
  const std::wstring temp = widen(temp_path);
  Status written;
  {
    // Share mode 0 keeps others from opening the temporary file while it is written. The inner
    // scope closes the handle before the move.
    ScopedHandle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD n = 0;
    if (!file.valid() ||
        !WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &n, nullptr) ||
        n != content.size()) {
      written = Error(ErrorCode::kIo, last_os_error_text());
    }
  }
  // Runs only after the handle has closed. path gets the new content only through this rename,
  // never by writing into it directly.
  if (written.ok() && !MoveFileExW(temp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    written = Error(ErrorCode::kIo, last_os_error_text());
  }
  // On any failure the temporary file is deleted, and path keeps its previous content.
  if (!written.ok()) DeleteFileW(temp.c_str());
  return written;
}

}  // namespace tandel::platform
