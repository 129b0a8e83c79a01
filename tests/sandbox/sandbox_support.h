// Support for the sandbox's end-to-end tests: the proxy child started from the
// built tandelsandbox with its readiness line read, and loopback targets run
// inside the test program (an echo server and a small HTTP/1.1 origin).
// Everything listens on 127.0.0.1 only and stops when dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace sandbox_test {

// `tandelsandbox --run-proxy --policy-json <policy>`, killed when dropped.
class ProxyChild {
 public:
  // Starts the child and waits (at most 5 s) for its "OK <http> <socks>" line;
  // a test failure is recorded when it does not come.
  explicit ProxyChild(const std::string& policy_json,
                      std::vector<std::pair<std::string, std::string>> env = {});
  ~ProxyChild();
  ProxyChild(const ProxyChild&) = delete;
  ProxyChild& operator=(const ProxyChild&) = delete;

  bool ready() const { return http_port_ != 0; }
  uint16_t http_port() const { return http_port_; }
  uint16_t socks_port() const { return socks_port_; }
  // What the child has written to standard error so far.
  std::string stderr_text() const;
  // True while the child process runs.
  bool running();

 private:
  pid_t pid_ = -1;
  std::string stderr_path_;
  uint16_t http_port_ = 0;
  uint16_t socks_port_ = 0;
};

// A TCP server on 127.0.0.1 that echoes every byte back as it arrives and
// half-closes when its peer does. `first_bytes` records the first bytes of
// each connection (up to 64).
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  uint16_t port() const { return port_; }
  std::vector<std::string> first_bytes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
};

// A small HTTP/1.1 origin on 127.0.0.1, one thread per connection:
//   any method, any path  -> 200, body "<METHOD> <target>\n" then "<name>: <value>\n" per field
//   POST /count            -> 200, body "<bytes> <fnv1a64 hex>" of the request body (streamed)
//   GET /bytes/<n>         -> 200 with n bytes of a fixed pattern, content-length set
//   GET /chunked/<n>       -> 200 with n bytes, chunked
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
// FNV-1a 64 of `data` as 16 hex digits.
std::string fnv1a_hex(std::string_view data);

// A blocking loopback TCP client connection; -1 when it cannot connect.
int connect_loopback(uint16_t port);
bool send_all(int fd, std::string_view bytes);
// Reads until `until` is found (returns everything read) or the peer closes.
std::string read_until(int fd, std::string_view until);
std::string read_to_end(int fd);

}  // namespace sandbox_test
