// SOCKS5 relay throughput and connection rate of tandelsandbox's proxy mode,
// side by side with microsocks, on loopback, each the median of three
// alternating rounds. Not a test: it prints a table.
//
// Usage: socks5_bench <tandelsandbox> <microsocks> [measure name part]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/sandbox/bench_rounds.h"

extern char** environ;

namespace {

constexpr std::size_t kTransferBytes = std::size_t{512} << 20;
constexpr std::size_t kChunk = 64 << 10;
constexpr int kSequentialConnections = 1000;
constexpr int kParallelClients = 50;
constexpr int kConnectionsPerClient = 100;
// Threads serving the target: more than the connections kept open at once.
constexpr int kServingThreads = 2 * kParallelClients + 8;

// The proxies this run started; a failing run stops them before it ends.
std::vector<pid_t> children;

void stop_children() {
  for (pid_t pid : children) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  children.clear();
}

// std::_Exit ends the process at once from whichever thread calls it, skipping atexit handlers and
// stdio flushing. The message still appears because stderr is unbuffered by default, and the
// proxies are stopped first.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "socks5_bench: %s\n", message.c_str());
  stop_children();
  std::_Exit(1);
}

// Appends the text for the current errno, so it must be called right after the failing call,
// before anything else can change errno.
[[noreturn]] void die(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) die("connect");
  return fd;
}

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back into
// `port`. The backlog of 1024 leaves room for bursts of incoming connections.
int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) die("bind");
  if (::listen(fd, 1024) != 0) die("listen");
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

// Binds and closes at once to learn a free port; the port is only likely, not sure, to still be
// free when microsocks binds it later.
std::uint16_t free_port() {
  std::uint16_t port = 0;
  ::close(listen_loopback(port));
  return port;
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE, and any error or zero return ends the run.
void write_all(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) die("send");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads exactly `size` bytes; end of stream before that is fatal and reports how many bytes were
// still missing.
void read_exact(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0) die("recv");
    if (n == 0) {
      fail("connection closed early (" + std::to_string(size) + " bytes missing)");
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The target: the first byte a connection sends says what it wants.
// 'U': kTransferBytes are read and discarded, then uploads_done counts one
// more (the client does not wait for an answer through the proxy: microsocks
// closes both ways on the first end of input).
// 'D': kTransferBytes arrive, then the connection closes.
// 'C': the connection is closed at once.
class Target {
 public:
  // The listening socket exists before any thread starts, so every accept4 call uses a valid
  // descriptor.
  Target() {
    fd_ = listen_loopback(port_);
    // A fixed set of threads that each accept and serve one connection at a
    // time: a thread started per connection cost the harness more than the
    // proxies' own work when many connections are in flight.
    for (int i = 0; i < kServingThreads; ++i) {
      threads_.emplace_back([this] {
        while (true) {
          const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          // accept4 fails once the destructor shuts the listening socket down, which is how each
          // serving thread leaves its loop.
          if (peer < 0) return;
          serve(peer);
        }
      });
    }
  }
  // shutdown wakes threads blocked in accept4 so the joins below can return; a join still waits
  // while its thread is inside serve.
  ~Target() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    for (std::thread& thread : threads_) thread.join();
  }
  std::uint16_t port() const { return port_; }

  // Shared by all serving threads and the upload client, which polls it for a change to learn that
  // the target has taken in the whole upload.
  static inline std::atomic<int> uploads_done{0};

 private:
  static void serve(int peer) {
    char mode = 0;
    // A connection that closes before sending its mode byte, or sends any other byte such as 'C',
    // goes straight to close.
    if (::recv(peer, &mode, 1, 0) == 1) {
      std::vector<char> buffer(kChunk);
      if (mode == 'U') {
        std::size_t received = 0;
        while (received < kTransferBytes) {
          const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
          // An early close or error still ends the loop and counts the upload as done, so a
          // waiting client is released.
          if (n <= 0) break;
          received += static_cast<std::size_t>(n);
        }
        uploads_done++;
      } else if (mode == 'D') {
        // Sends 8192 chunks of zero bytes; a failed send stops early, and the close then ends the
        // client's stream.
        for (std::size_t sent = 0; sent < kTransferBytes; sent += kChunk) {
          if (::send(peer, buffer.data(), kChunk, MSG_NOSIGNAL) <= 0) break;
        }
      }
    }
    ::close(peer);
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// Greeting, method selection, CONNECT to 127.0.0.1:target, reply.
int open_session(std::uint16_t proxy_port, std::uint16_t target_port) {
  // The greeting is version 5, one method offered, method 0 (no authentication). The two-byte
  // selection is read but not checked.
  const int fd = connect_loopback(proxy_port);
  const unsigned char greeting[] = {5, 1, 0};
  write_all(fd, greeting, sizeof(greeting));
  unsigned char selection[2];
  read_exact(fd, selection, 2);
  const unsigned char request[] = {5,
                                   1,
                                   0,
                                   1,
                                   127,
                                   0,
                                   0,
                                   1,
                                   static_cast<unsigned char>(target_port >> 8),
                                   static_cast<unsigned char>(target_port)};
  write_all(fd, request, sizeof(request));
  // Ten bytes are read: version, status, reserved, type, four address bytes and two port bytes.
  // This is the length for an IPv4 bound address; status 0 means success.
  unsigned char reply[10];
  read_exact(fd, reply, 10);
  if (reply[1] != 0) {
    fail("CONNECT refused (" + std::to_string(reply[1]) + ")");
  }
  return fd;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Timing runs from before the mode byte until the target has counted the upload, so it covers the
// relay all the way to the target, not just filling local socket buffers.
double upload_mib_per_second(std::uint16_t proxy, std::uint16_t target) {
  const int fd = open_session(proxy, target);
  std::vector<char> buffer(kChunk, 'x');
  const auto start = std::chrono::steady_clock::now();
  // The count is read before 'U' is sent so that the target's increment for this upload is what
  // ends the wait below; rounds run one at a time.
  const int before = Target::uploads_done.load();
  write_all(fd, "U", 1);
  for (std::size_t sent = 0; sent < kTransferBytes; sent += kChunk) {
    write_all(fd, buffer.data(), kChunk);
  }
  while (Target::uploads_done.load() == before) std::this_thread::yield();
  const double seconds = seconds_since(start);
  ::close(fd);
  // 512 MiB divided by the elapsed seconds; for example, 0.5 s gives 1024 MiB/s.
  return static_cast<double>(kTransferBytes >> 20) / seconds;
}

double download_mib_per_second(std::uint16_t proxy, std::uint16_t target) {
  const int fd = open_session(proxy, target);
  std::vector<char> buffer(kChunk);
  const auto start = std::chrono::steady_clock::now();
  write_all(fd, "D", 1);
  std::size_t received = 0;
  // Reads until the proxy closes, which follows the target's close after its last chunk.
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  const double seconds = seconds_since(start);
  ::close(fd);
  // A stream that did not carry exactly 512 MiB ends the run rather than reporting a rate.
  if (received != kTransferBytes) die("short download");
  return static_cast<double>(kTransferBytes >> 20) / seconds;
}

// One whole proxied connection: session, a request, the target's close.
void one_connection(std::uint16_t proxy, std::uint16_t target) {
  // Waiting for end of stream makes each counted connection include the full teardown through the
  // proxy.
  const int fd = open_session(proxy, target);
  write_all(fd, "C", 1);
  char byte;
  while (::recv(fd, &byte, 1, 0) > 0) {
  }
  ::close(fd);
}

// Each of `clients` threads runs `each` connections back to back, and thread creation falls inside
// the timed span. For example, 50 × 100 = 5000 connections in 2.5 s gives 2000 conn/s.
double connections_per_second(std::uint16_t proxy, std::uint16_t target, int clients, int each) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([=] {
      for (int i = 0; i < each; ++i) one_connection(proxy, target);
    });
  }
  for (auto& thread : threads) thread.join();
  return clients * each / seconds_since(start);
}

// Starts argv; standard output to `stdout_fd` (when not -1), standard error
// to /dev/null when `quiet` (microsocks logs every connection).
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd, bool quiet) {
  std::vector<char*> args;
  // posix_spawn takes non-const char pointers; the strings in argv outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Every child gets /dev/null as standard input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // argv[0] is used as a path as given, with no PATH search.
  if (::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) {
    die("spawn " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Recorded so that fail and the end of main stop this child.
  children.push_back(pid);
  return pid;
}

std::uint16_t start_tandelsandbox(const std::string& path, pid_t& pid) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  // Runs the proxy with an allow-all policy and its standard output on the pipe.
  pid = spawn({path, "--run-proxy", "--policy-json", R"({"default": "allow"})"}, fds[1], false);
  ::close(fds[1]);
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  unsigned http = 0;
  unsigned socks = 0;
  // Expects a line "OK <http port> <socks port>"; only the SOCKS port is returned.
  if (std::sscanf(line.c_str(), "OK %u %u", &http, &socks) != 2) {
    fail("no readiness line: " + line);
  }
  return static_cast<std::uint16_t>(socks);
}

std::uint16_t start_microsocks(const std::string& path, pid_t& pid) {
  const std::uint16_t port = free_port();
  pid = spawn({path, "-i", "127.0.0.1", "-p", std::to_string(port)}, -1, true);
  // Polls up to 200 times, 20 ms apart (about 4 s), until a connect to the chosen port succeeds.
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (up) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  die("microsocks did not start");
}

using tandel::bench::kRounds;
using tandel::bench::median;

// `measure` takes the proxy port and the target port and returns one value in `unit`.
struct Row {
  const char* name;
  const char* unit;
  std::function<double(std::uint16_t, std::uint16_t)> measure;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: socks5_bench <tandelsandbox> <microsocks> [measure name part]\n");
    return 2;
  }
  // With no filter, `only` is empty and find("") returns 0, so every row runs.
  const std::string only = argc == 4 ? argv[3] : "";
  ::signal(SIGPIPE, SIG_IGN);
  // Constructed before the proxies start and destroyed at the end of main, after stop_children.
  Target target;
  pid_t sandbox_pid = -1;
  pid_t microsocks_pid = -1;
  const std::uint16_t sandbox_port = start_tandelsandbox(argv[1], sandbox_pid);
  const std::uint16_t microsocks_port = start_microsocks(argv[2], microsocks_pid);

  const Row rows[] = {
      {"relay upload (512 MiB)", "MiB/s", upload_mib_per_second},
      {"relay download (512 MiB)", "MiB/s", download_mib_per_second},
      {"connections, one at a time", "conn/s",
       [](std::uint16_t p, std::uint16_t t) {
         return connections_per_second(p, t, 1, kSequentialConnections);
       }},
      {"connections, 50 in flight", "conn/s",
       [](std::uint16_t p, std::uint16_t t) {
         return connections_per_second(p, t, kParallelClients, kConnectionsPerClient);
       }},
  };
  std::printf("| measure | unit | tandelsandbox | microsocks | ratio |\n");
  std::printf("|---|---|---:|---:|---:|\n");
  // Each measure runs kRounds times, the two proxies alternating so that
  // neither profits from a quieter moment; the medians are compared.
  for (const Row& row : rows) {
    if (std::string(row.name).find(only) == std::string::npos) continue;
    std::vector<double> ours;
    std::vector<double> theirs;
    // Each round measures tandelsandbox first and then microsocks on the same target.
    for (int round = 0; round < kRounds; ++round) {
      std::fprintf(stderr, "measuring %s, round %d: tandelsandbox\n", row.name, round + 1);
      ours.push_back(row.measure(sandbox_port, target.port()));
      std::fprintf(stderr, "measuring %s, round %d: microsocks\n", row.name, round + 1);
      theirs.push_back(row.measure(microsocks_port, target.port()));
    }
    const double a = median(ours);
    const double b = median(theirs);
    // The ratio divides tandelsandbox by microsocks; for all four measures a higher value is
    // better, so above 1 favours tandelsandbox.
    std::printf("| %s | %s | %.0f | %.0f | %.2fx |\n", row.name, row.unit, a, b, a / b);
    // Flushed per row because fail exits with _Exit, which would drop buffered rows.
    std::fflush(stdout);
  }
  stop_children();
  return 0;
}
