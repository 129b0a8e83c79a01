// The HTTP proxy side by side with another HTTP proxy on loopback: CONNECT
// tunnel throughput, CONNECT connection rate (one at a time and 50 in flight)
// and plain GET requests per second, printed as a table with ratios.
//
// Usage: http_proxy_bench <tandelsandbox> <other proxy program>
// Both proxies allow every destination; the targets (an echo server and a
// small HTTP origin) run inside this program. Loopback only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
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
#include "tests/sandbox/http_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using sandbox_http_test::connect_loopback;
using sandbox_http_test::send_all;

constexpr size_t kTunnelBytes = 512ull * 1024 * 1024;
constexpr int kSequentialConnects = 2000;
constexpr int kParallelConnects = 10000;
constexpr int kParallelGets = 10000;
constexpr int kKeepAliveGets = 2000;
constexpr int kInFlight = 50;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "http_proxy_bench: %s\n", what.c_str());
  std::exit(1);
}

int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
    die("cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int connect_or_die(uint16_t port) {
  int fd = connect_loopback(port);
  if (fd < 0) die("connect failed");
  return fd;
}

// Reads a response head and nothing after it: the bytes that follow belong to
// the tunnel. Peeks, then takes exactly the head, so that the harness spends
// two calls per head rather than one per byte.
std::string read_head(int fd) {
  std::string head;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n <= 0) die("connection ended inside a response head");
    const std::string_view seen(buf, static_cast<size_t>(n));
    head.append(seen);
    const size_t end = head.find("\r\n\r\n");
    const size_t take =
        end == std::string::npos ? seen.size() : end + 4 - (head.size() - seen.size());
    if (::recv(fd, buf, take, 0) != static_cast<ssize_t>(take)) die("cannot read a response head");
    if (end != std::string::npos) {
      head.resize(end + 4);
      return head;
    }
  }
}

// Serves every connection of `listen_fd` on a fixed set of threads that each
// accept and serve one connection at a time: starting a thread per connection
// cost the harness more than the proxies' own work at 50 connections in
// flight. The threads outnumber the connections the measures keep open.
constexpr int kServingThreads = 2 * kInFlight + 8;

void serve_forever(int listen_fd, std::function<void(int)> serve) {
  for (int i = 0; i < kServingThreads; ++i) {
    std::thread([listen_fd, serve] {
      for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        ::close(fd);
      }
    }).detach();
  }
}

void echo(int fd) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0 || !send_all(fd, std::string_view(buf.data(), static_cast<size_t>(n)))) break;
  }
  ::shutdown(fd, SHUT_WR);
}

void origin(int fd) {
  static const std::string kAnswer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\nConnection: "
      "close\r\n\r\nhello, world\n";
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  send_all(fd, kAnswer);
}

struct Proxy {
  pid_t pid = -1;
  uint16_t port = 0;
};

pid_t spawn(const std::vector<std::string>& args, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    die("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

Proxy start_tandelsandbox(const std::string& program) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  Proxy proxy;
  proxy.pid = spawn({program, "--run-proxy", "--policy-json",
                     R"({"version":1,"default":"allow","allow":[],"deny":[]})"},
                    out[1]);
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  unsigned http = 0, socks = 0;
  if (std::sscanf(line.c_str(), "OK %u %u", &http, &socks) != 2) die("no readiness line: " + line);
  proxy.port = static_cast<uint16_t>(http);
  return proxy;
}

Proxy start_other(const std::string& program, const std::string& config_path) {
  Proxy proxy;
  int probe = listen_loopback(proxy.port);
  ::close(probe);
  std::ofstream(config_path) << "Port " << proxy.port
                             << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 1024\n"
                                "LogLevel Critical\nDisableViaHeader Yes\n";
  proxy.pid = spawn({program, "-d", "-c", config_path}, -1);
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(proxy.port);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return proxy;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  die("the other proxy did not start listening");
}

void stop(Proxy& proxy) {
  ::kill(proxy.pid, SIGKILL);
  int status = 0;
  ::waitpid(proxy.pid, &status, 0);
}

int open_tunnel(uint16_t proxy_port, uint16_t target_port) {
  int fd = connect_or_die(proxy_port);
  std::string request = "CONNECT 127.0.0.1:" + std::to_string(target_port) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target_port) + "\r\n\r\n";
  send_all(fd, request);
  std::string head = read_head(fd);
  if (head.compare(9, 3, "200") != 0) die("CONNECT refused: " + head);
  return fd;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// MiB/s carried each way by one tunnel to the echo server.
double tunnel_throughput(uint16_t proxy_port, uint16_t echo_port) {
  int fd = open_tunnel(proxy_port, echo_port);
  auto start = Clock::now();
  std::thread writer([fd] {
    const std::string chunk(256 * 1024, 'x');
    for (size_t sent = 0; sent < kTunnelBytes; sent += chunk.size()) {
      send_all(fd, chunk);
    }
  });
  std::vector<char> buf(256 * 1024);
  size_t received = 0;
  // Counted, not read to the end: a proxy that does not pass the half-close on
  // would leave the echo server waiting.
  while (received < kTunnelBytes) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  writer.join();
  ::close(fd);
  if (received != kTunnelBytes) die("tunnel lost bytes");
  return static_cast<double>(received) / (1024.0 * 1024.0) / seconds_since(start);
}

// Tunnels per second: open, one byte each way, close.
double connect_rate(uint16_t proxy_port, uint16_t echo_port, int total, int in_flight) {
  std::atomic<int> next{0};
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < in_flight; ++w) {
    workers.emplace_back([&] {
      while (next.fetch_add(1) < total) {
        int fd = open_tunnel(proxy_port, echo_port);
        char c = 'x';
        send_all(fd, std::string_view(&c, 1));
        if (::read(fd, &c, 1) != 1) die("tunnel gave nothing back");
        ::close(fd);
      }
    });
  }
  for (std::thread& t : workers) t.join();
  return total / seconds_since(start);
}

// Plain GETs per second, each on its own connection.
double get_rate(uint16_t proxy_port, uint16_t origin_port, int total, int in_flight) {
  std::string request = "GET http://127.0.0.1:" + std::to_string(origin_port) +
                        "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin_port) +
                        "\r\nConnection: close\r\n\r\n";
  std::atomic<int> next{0};
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < in_flight; ++w) {
    workers.emplace_back([&] {
      char buf[4096];
      while (next.fetch_add(1) < total) {
        int fd = connect_or_die(proxy_port);
        send_all(fd, request);
        std::string answer;
        for (;;) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          answer.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        if (answer.find("hello, world") == std::string::npos) die("GET failed: " + answer);
      }
    });
  }
  for (std::thread& t : workers) t.join();
  return total / seconds_since(start);
}

// Plain GETs per second, one after another on one kept-alive connection: the
// answer's head and body must reach the client without waiting for an
// acknowledgement in between. -1 when the proxy closes the connection after
// an answer (tinyproxy does not keep client connections alive).
double keep_alive_get_rate(uint16_t proxy_port, uint16_t origin_port, int total) {
  std::string request = "GET http://127.0.0.1:" + std::to_string(origin_port) +
                        "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin_port) + "\r\n\r\n";
  int fd = connect_or_die(proxy_port);
  auto start = Clock::now();
  char buf[4096];
  for (int i = 0; i < total; ++i) {
    send_all(fd, request);
    std::string answer;
    while (answer.find("hello, world\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        if (answer.empty()) {
          ::close(fd);
          return -1;
        }
        die("keep-alive GET failed: " + answer);
      }
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  double rate = total / seconds_since(start);
  ::close(fd);
  return rate;
}

using tandel::bench::kRounds;
using tandel::bench::median;

struct Row {
  const char* name;
  const char* unit;
  std::function<double(uint16_t)> measure;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    die("usage: http_proxy_bench <tandelsandbox> <other proxy program> [measure name part]");
  }
  const std::string only = argc == 4 ? argv[3] : "";
  ::signal(SIGPIPE, SIG_IGN);
  uint16_t echo_port = 0, origin_port = 0;
  serve_forever(listen_loopback(echo_port), echo);
  serve_forever(listen_loopback(origin_port), origin);

  std::vector<Row> rows = {
      {"CONNECT tunnel, 512 MiB each way", "MiB/s",
       [&](uint16_t p) { return tunnel_throughput(p, echo_port); }},
      {"CONNECT tunnels, 1 in flight", "conn/s",
       [&](uint16_t p) { return connect_rate(p, echo_port, kSequentialConnects, 1); }},
      {"CONNECT tunnels, 50 in flight", "conn/s",
       [&](uint16_t p) { return connect_rate(p, echo_port, kParallelConnects, kInFlight); }},
      {"plain GET, 50 in flight", "req/s",
       [&](uint16_t p) { return get_rate(p, origin_port, kParallelGets, kInFlight); }},
      {"plain GET, kept-alive, 1 conn", "req/s",
       [&](uint16_t p) { return keep_alive_get_rate(p, origin_port, kKeepAliveGets); }},
  };
  std::string config = "/tmp/http_proxy_bench_" + std::to_string(::getpid()) + ".conf";
  std::printf("%-32s %8s %12s %12s %8s\n", "measure", "unit", "tandelsandbox", "tinyproxy",
              "ratio");
  // Each measure runs kRounds times, the two proxies alternating so that
  // neither profits from a quieter moment; the medians are compared.
  for (const Row& row : rows) {
    if (std::string_view(row.name).find(only) == std::string_view::npos) continue;
    std::vector<double> a, b;
    for (int round = 0; round < kRounds; ++round) {
      Proxy ours = start_tandelsandbox(argv[1]);
      a.push_back(row.measure(ours.port));
      stop(ours);
      Proxy other = start_other(argv[2], config);
      b.push_back(row.measure(other.port));
      stop(other);
    }
    const double ours_median = median(a);
    const double other_median = median(b);
    if (other_median < 0) {
      std::printf("%-32s %8s %12.0f %12s %8s\n", row.name, row.unit, ours_median, "closes", "-");
    } else {
      std::printf("%-32s %8s %12.0f %12.0f %7.1fx\n", row.name, row.unit, ours_median, other_median,
                  ours_median / other_median);
    }
    std::fflush(stdout);
  }
  ::unlink(config.c_str());
  return 0;
}
