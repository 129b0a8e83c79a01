/*
 * Runs an HTTP/1.1 origin on loopback for the proxy tests and provides the client-side helpers
 * that drive and measure them. HttpOrigin binds an ephemeral loopback port, and an acceptor thread
 * hands each connection to serve_http on a detached thread of its own. serve_http reads request
 * heads with Beast and chooses a canned behaviour from the target path. The client helpers use
 * blocking sockets with a 30 s receive timeout, and the /proc readers report a process's sockets,
 * memory and CPU time.
 */
#include "http_support.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include <arpa/inet.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sandbox_http_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Binds port 0, so the kernel chooses a free port; getsockname then reads that port back into
// `port`. Returns -1 after recording a test failure.
int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 128) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Accepts on `fd` until it is shut down, running `serve` on a thread per connection.
std::thread accept_thread(int fd, std::function<void(int)> serve) {
  // The loop ends on any accept error other than EINTR or ECONNABORTED, which is how the shutdown
  // in ~HttpOrigin stops it.
  return std::thread([fd, serve = std::move(serve)] {
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Each connection thread owns `client` and closes it after `serve` returns.
      std::thread([serve, client] {
        serve(client);
        ::close(client);
      }).detach();
    }
  });
}

}  // namespace

// Small example: i=0 gives 'a', i=1 gives 'h' and i=4 gives 'c'; from i=251 on, the i/251 term
// shifts the sequence by one.
char pattern_byte(uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }

std::string pattern(size_t n) {
  std::string text(n, '\0');
  for (size_t i = 0; i < n; ++i) text[i] = pattern_byte(i);
  return text;
}

std::string body_of(const std::string& message) {
  size_t end = message.find("\r\n\r\n");
  // The +4 skips the blank line that ends the head.
  return end == std::string::npos ? "" : message.substr(end + 4);
}

std::string fnv1a_hex(std::string_view data) {
  // The FNV-1a 64 offset basis and prime, so digests match those computed elsewhere for the same
  // bytes.
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// ---- HttpOrigin

struct HttpOrigin::State {
  int listen_fd = -1;
  std::thread acceptor;
};

namespace {

void serve_http(int fd) {
  asio::io_context io;
  // The socket wraps a dup of `fd`, so Asio closes its own copy while the connection thread closes
  // the original; the raw `fd` stays usable for shutdown, poll and recv below.
  asio::ip::tcp::socket socket(io, asio::ip::tcp::v4(), ::dup(fd));
  // Kept across requests so bytes already read beyond one message serve the next pipelined
  // request.
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    // Lifts Beast's default body cap so large POST /count bodies are accepted.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    bhttp::read_header(socket, buffer, parser, ec);
    if (ec) return;
    // Only the head has been read at this point, so /early/ targets answer before any body
    // arrives.
    if (const std::string early(parser.get().target()); early.rfind("/early/", 0) == 0) {
      // Answered from the head alone. Closing at once, with the body unread,
      // resets the connection; a draining origin first ends its output and
      // drops up to kEarlyDrain bytes of the body, as servers do.
      const std::string status(early.substr(7, 3));
      // For "/early/413/drain", `status` is "413" and the suffix from offset 10 is "/drain".
      const std::string body = "early answer " + status + "\n";
      const std::string answer =
          "HTTP/1.1 " + status + " Early\r\nContent-Type: text/plain\r\n" +
          "X-Origin: 1\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
      asio::write(socket, asio::buffer(answer), ec);
      if (early.size() > 10 && early.substr(10) == "/drain") {
        ::shutdown(fd, SHUT_WR);
        constexpr size_t kEarlyDrain = 1 << 20;
        char dropped[65536];
        pollfd peer{fd, POLLIN, 0};
        // Body bytes already sitting in `buffer` count toward the 1 MiB limit. Each wait allows 2
        // s, and the loop ends on silence, close or error.
        for (size_t n = buffer.size(); n < kEarlyDrain && ::poll(&peer, 1, 2000) == 1;) {
          const ssize_t got = ::recv(fd, dropped, sizeof dropped, 0);
          if (got <= 0) break;
          n += static_cast<size_t>(got);
        }
      }
      return;
    }
    bhttp::read(socket, buffer, parser, ec);
    if (ec) return;
    auto& req = parser.get();
    std::string target(req.target());
    bhttp::response<bhttp::string_body> res(bhttp::status::ok, req.version());
    res.set("Content-Type", "text/plain");
    res.set("X-Origin", "1");
    if (req.method() == bhttp::verb::post && target == "/count") {
      res.body() = std::to_string(req.body().size()) + " " + fnv1a_hex(req.body());
      res.prepare_payload();
    } else if (target.rfind("/chunked-late-end/", 0) == 0) {
      // The last chunk follows the data a moment later, in a write of its own.
      uint64_t n = std::stoull(target.substr(target.find('/', 1) + 1));
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
          "Transfer-Encoding: chunked\r\n\r\n";
      char size[32];
      // The whole body is one chunk with a hex size line; n=300 writes "12c\r\n".
      std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(n));
      head += size;
      for (uint64_t i = 0; i < n; ++i) head += pattern_byte(i);
      head += "\r\n";
      asio::write(socket, asio::buffer(head), ec);
      // The delay puts the terminating chunk in a separate write.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      asio::write(socket, asio::buffer(std::string_view("0\r\n\r\n")), ec);
      // The response was written by hand, so the loop continues here and skips the Beast write
      // below.
      if (ec || !req.keep_alive()) return;
      continue;
    } else if (target == "/held/length" || target == "/held/chunked") {
      // The head and the first body bytes, then nothing for 10 s: a sized
      // body, or a chunked one whose next chunk-size line is cut short.
      std::string first =
          target == "/held/length"
              ? "HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\nearly-bytes"
              : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nb\r\nearly-bytes\r\n1";
      // The length form promises 22 bytes but sends 11. The chunked form sends one 11-byte chunk
      // ("b") and then a lone "1" with no line end.
      asio::write(socket, asio::buffer(first), ec);
      pollfd peer{fd, POLLIN, 0};
      ::poll(&peer, 1, 10000);
      return;
    } else if (target.rfind("/bytes/", 0) == 0 || target.rfind("/chunked/", 0) == 0) {
      uint64_t n = std::stoull(target.substr(target.find('/', 1) + 1));
      std::string body(n, '\0');
      for (uint64_t i = 0; i < n; ++i) body[i] = pattern_byte(i);
      res.body() = std::move(body);
      // Position 1 separates "/chunked/" from "/bytes/".
      if (target[1] == 'c') {
        res.chunked(true);
      } else {
        res.prepare_payload();
      }
    } else {
      // Fields are echoed in the order they arrived, so tests can see what the proxy forwarded.
      std::string body = std::string(req.method_string()) + " " + target + "\n";
      for (const auto& f : req)
        body += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
      if (!req.body().empty()) body += "body: " + req.body() + "\n";
      res.body() = std::move(body);
      res.prepare_payload();
    }
    res.keep_alive(req.keep_alive());
    bhttp::write(socket, res, ec);
    // Otherwise the next request on the same connection is parsed.
    if (ec || !req.keep_alive()) return;
  }
}

}  // namespace

HttpOrigin::HttpOrigin() : state_(std::make_shared<State>()) {
  // port_ is set through the reference parameter before the acceptor starts.
  state_->listen_fd = listen_loopback(port_);
  state_->acceptor = accept_thread(state_->listen_fd, serve_http);
}

HttpOrigin::~HttpOrigin() {
  ::shutdown(state_->listen_fd, SHUT_RDWR);
  state_->acceptor.join();
  ::close(state_->listen_fd);
}

// ---- client helpers

HangingTarget::HangingTarget() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A backlog of 0 gives the smallest accept queue. No accept is ever called, so queued
  // connections stay pending.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 0) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Fill the queue until a connect no longer completes.
  constexpr int kMaxFillers = 8;
  for (int i = 0; i < kMaxFillers && !hangs_; ++i) {
    // Non-blocking, so a connect the kernel does not complete returns EINPROGRESS instead of
    // blocking this constructor.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    queued_.push_back(fd);
    // A connect that completes at once took a queue slot, so the next filler is tried.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
    // Any other error leaves hangs_ false.
    if (errno != EINPROGRESS) return;
    pollfd p{fd, POLLOUT, 0};
    // No writability within 300 ms means the SYN went unanswered, which is the hang the tests
    // need.
    hangs_ = ::poll(&p, 1, 300) == 0;
  }
}

HangingTarget::~HangingTarget() {
  for (int fd : queued_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

int open_sockets(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    // Error codes from the iterator or from read_symlink end the loop, so the count covers the
    // entries read so far.
    n += std::filesystem::read_symlink(it->path(), ec).string().rfind("socket:", 0) == 0 ? 1 : 0;
  }
  return n;
}

uint64_t status_bytes(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // stoull skips the leading blanks and stops at " kB"; "VmRSS:   1234 kB" gives 1234 * 1024 =
    // 1263616.
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses: utime and
  // stime are the 12th and 13th of them.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stoull(field);
  }
  // Clock ticks to seconds; 250 ticks at 100 ticks per second give 2.5.
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The receive timeout keeps the reads below from blocking forever when the peer neither answers
  // nor closes.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string read_until(int fd, std::string_view until) {
  std::string got;
  char c;
  while (got.find(until) == std::string::npos) {
    // Reading one byte at a time never consumes past `until`, so what follows it stays on the
    // socket for the next read.
    if (::read(fd, &c, 1) != 1) break;
    got.push_back(c);
  }
  return got;
}

std::string read_to_end(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Ends on close, on error, or on the 30 s receive timeout set by connect_loopback.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string round_trip(uint16_t port, const std::string& request) {
  int fd = connect_loopback(port);
  // EXPECT records a failure but continues; with fd -1 the send and read fail, and an empty string
  // is returned.
  EXPECT_GE(fd, 0);
  send_all(fd, request);
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

}  // namespace sandbox_http_test
