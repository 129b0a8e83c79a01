// Helpers for the end-to-end tests of tandelsandbox: starting the built
// program with its standard output on a pipe, reading its readiness line,
// loopback clients with time limits, and a loopback echo target.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "testing/support.h"

namespace sandbox_test {

using tandel::testing::TempDir;

// The built tandelsandbox.
std::string sandbox_path();

using tandel::testing::EnvChanges;

// A running tandelsandbox. Standard output is a pipe read by read_line;
// standard error goes to a file read by stderr_text. Killed when dropped.
class SandboxProcess {
 public:
  // `launcher` (for example prlimit and its options, or wine) runs the program
  // when given; `program` replaces the Linux build's tandelsandbox (for
  // example with the Windows build's).
  SandboxProcess(const std::vector<std::string>& args, const EnvChanges& env = {},
                 const std::vector<std::string>& launcher = {},
                 const std::string& program = sandbox_path());
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  // The next line of standard output (without its line feed), or nothing when
  // the stream ends or `timeout` passes first.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything left on standard output until it ends (bounded by `timeout`).
  std::string read_rest(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the exit; the exit status, or -1 after `timeout`.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string stderr_text() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string stderr_path_;
  std::string pending_;
  bool exited_ = false;
};

struct ProxyPorts {
  std::uint16_t http = 0;
  std::uint16_t socks = 0;
};

// A proxy-mode tandelsandbox with `policy_json`, started and ready.
class ProxyFixture {
 public:
  explicit ProxyFixture(const std::string& policy_json, const EnvChanges& env = {},
                        const std::vector<std::string>& launcher = {},
                        const std::string& program = sandbox_path());
  SandboxProcess& process() { return *process_; }
  const ProxyPorts& ports() const { return ports_; }
  const std::string& ready_line() const { return ready_line_; }

 private:
  std::unique_ptr<SandboxProcess> process_;
  ProxyPorts ports_;
  std::string ready_line_;
};

// A blocking loopback client whose reads and writes give up after a few
// seconds, so a test never hangs on a silent peer.
class Client {
 public:
  explicit Client(std::uint16_t port, const std::string& address = "127.0.0.1");
  void send(const std::string& bytes);
  void send(const std::vector<std::uint8_t>& bytes);
  // Exactly `n` bytes, or fewer when the peer closed or the time ran out.
  std::vector<std::uint8_t> read_exact(std::size_t n);
  // Everything until the peer closes (or the time runs out).
  std::string read_to_end();
  // True when the peer has closed its side: the next read gives end of input
  // (or a reset) instead of data or a timeout.
  bool peer_closed();
  void shutdown_send();
  void close();
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
};

// A loopback TCP target on its own thread: every connection gets all its
// input echoed back, then a half-close once its input ends.
class EchoServer {
 public:
  explicit EchoServer(const std::string& address = "127.0.0.1");
  ~EchoServer();
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A loopback HTTP/1.1 target on its own thread: answers every request with
// 200 and `body`, then closes the connection.
class HttpTarget {
 public:
  explicit HttpTarget(std::string body);
  ~HttpTarget();
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Runs a shell command line; its standard output (bounded by the command's
// own time limits).
std::string run_shell(const std::string& command);

// A SOCKS5 request (CONNECT by default) for the domain `name` at `port`.
std::vector<std::uint8_t> socks5_domain_request(const std::string& name, std::uint16_t port,
                                                std::uint8_t command = 1);

// A loopback port on which nothing listens (bound, then released).
std::uint16_t closed_port();

// Waits until `predicate` holds or `timeout` passes; returns the last value.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The bytes of `path`, or an empty string when it cannot be read: for files
// that may not exist yet (a log being written) or any more (/proc entries).
std::string read_file(const std::string& path);
// Every complete line of a JSON Lines file, parsed with its keys in file order.
std::vector<nlohmann::ordered_json> read_json_lines(const std::string& path);
// The keys of an object, in order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object);

}  // namespace sandbox_test
