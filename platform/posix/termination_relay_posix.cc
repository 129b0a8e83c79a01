#include <atomic>
#include <cerrno>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/termination_relay.h"

namespace tandel::platform {
namespace {

// Shared with the signal handler, which may run on any thread: lock-free
// atomics only.
std::atomic<int> g_target_pid{0};
// A descriptor of the command's process, so that a signal never reaches
// another process that took its id; -1 where the system has none.
std::atomic<int> g_target_fd{-1};
// A request that no command has received yet.
std::atomic<int> g_pending{0};

static_assert(std::atomic<int>::is_always_lock_free);

void send(int fd, int pid, int signal) {
  if (fd >= 0 && ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0) return;
  if (fd < 0) ::kill(pid, signal);
}

void on_termination(int signal, siginfo_t* info, void*) {
  const int saved_errno = errno;
  // The kernel's signals to a process group: the command has its own.
  const bool to_group = info != nullptr && info->si_code == SI_KERNEL;
  if (!(to_group && g_target_pid.load() > 0)) {
    g_pending.store(signal);
    const int pid = g_target_pid.load();
    if (pid > 0 && g_pending.exchange(0) != 0) send(g_target_fd.load(), pid, signal);
  }
  errno = saved_errno;
}

}  // namespace

void restore_default_child_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
}

void install_termination_relay() {
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_sigaction = &on_termination;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

void relay_termination_to(std::uint32_t pid) {
  if (pid == 0) {
    g_target_pid.store(0);
    const int fd = g_target_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
    return;
  }
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  g_target_fd.store(fd >= 0 ? fd : -1);
  g_target_pid.store(static_cast<int>(pid));
  if (const int signal = g_pending.exchange(0); signal != 0) {
    send(g_target_fd.load(), static_cast<int>(pid), signal);
  }
}

}  // namespace tandel::platform
