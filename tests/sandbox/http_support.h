// Support for the HTTP proxy's end-to-end tests: a small HTTP/1.1 origin run
// inside the test program, body patterns and digests, and blocking loopback
// clients without time limits short enough to cut a large transfer.
// Everything listens on 127.0.0.1 only and stops when dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace sandbox_http_test {

// A small HTTP/1.1 origin on 127.0.0.1, one thread per connection:
//   any method, any path  -> 200, body "<METHOD> <target>\n" then "<name>: <value>\n" per field
//   POST /count            -> 200, body "<bytes> <fnv1a64 hex>" of the request body (streamed)
//   GET /bytes/<n>         -> 200 with n bytes of a fixed pattern, content-length set
//   GET /chunked/<n>       -> 200 with n bytes, chunked
//   GET /chunked-late-end/<n> -> the same, the last chunk sent alone 100 ms later
//   GET /held/length, /held/chunked -> a head and "early-bytes" of a longer body,
//                          then nothing for 10 s
//   any method /early/<status> -> <status> with body "early answer <status>\n" as
//                          soon as the head is in; closes with the body unread
//   any method /early/<status>/drain -> the same, then ends its output and reads
//                          and drops up to 1 MiB of the body before it closes
class HttpOrigin {
 public:
  HttpOrigin();
  ~HttpOrigin();
  uint16_t port() const { return port_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
};

// The pattern byte at offset i of /bytes and /chunked bodies.
char pattern_byte(uint64_t i);
// The first n bytes of that pattern.
std::string pattern(size_t n);
// FNV-1a 64 of `data` as 16 hex digits.
std::string fnv1a_hex(std::string_view data);
// What follows the head of an HTTP/1 message; empty when the head is incomplete.
std::string body_of(const std::string& message);

// A loopback port whose connections hang: a listener that never accepts,
// its one-place queue already full, so the system drops further connection
// requests and a connect waits for its own timeout (about two minutes).
class HangingTarget {
 public:
  HangingTarget();
  ~HangingTarget();
  HangingTarget(const HangingTarget&) = delete;
  HangingTarget& operator=(const HangingTarget&) = delete;
  uint16_t port() const { return port_; }
  // Whether a connect to it was seen to hang (the system may behave otherwise).
  bool hangs() const { return hangs_; }

 private:
  int listener_ = -1;
  std::vector<int> queued_;
  uint16_t port_ = 0;
  bool hangs_ = false;
};

// The number of sockets process `pid` holds open. (Its other descriptors vary
// with how many event loops have been used so far.)
int open_sockets(pid_t pid);
// The CPU time process `pid` has used so far, user and system, in seconds.
double cpu_seconds(pid_t pid);
// A "Name:  <n> kB" value of /proc/<pid>/status in bytes (VmRSS, VmHWM); 0 when absent.
uint64_t status_bytes(pid_t pid, const std::string& name);

// A blocking loopback TCP client connection; -1 when it cannot connect.
int connect_loopback(uint16_t port);
bool send_all(int fd, std::string_view bytes);
// Reads until `until` is found (returns everything read) or the peer closes.
std::string read_until(int fd, std::string_view until);
std::string read_to_end(int fd);
// Sends `request` on a new connection and reads until the proxy closes it
// (after its own refusals and after "connection: close").
std::string round_trip(uint16_t port, const std::string& request);

// Moves frames between an HTTP/2 test client and the proxy on `fd` until
// `done` holds, the peer stops or `limit` passes.
template <class Client, class Done>
void exchange(int fd, Client& client, Done done,
              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::string out = client.take_output();
    if (!out.empty() && !send_all(fd, out)) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || !client.receive(std::string_view(buf, static_cast<size_t>(n)))) return;
  }
}

}  // namespace sandbox_http_test
