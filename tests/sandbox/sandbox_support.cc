#include "sandbox_support.h"

#include <chrono>
#include <cstdio>
#include <cstring>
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

extern char** environ;

namespace sandbox_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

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
  return std::thread([fd, serve = std::move(serve)] {
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread([serve, client] {
        serve(client);
        ::close(client);
      }).detach();
    }
  });
}

}  // namespace

char pattern_byte(uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }

std::string fnv1a_hex(std::string_view data) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// ---- ProxyChild

ProxyChild::ProxyChild(const std::string& policy_json,
                       std::vector<std::pair<std::string, std::string>> env) {
  char path_template[] = "/tmp/tandel-proxy-stderr-XXXXXX";
  int err_fd = ::mkstemp(path_template);
  stderr_path_ = path_template;
  int out_pipe[2];
  if (err_fd < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot prepare the proxy child's output";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("SBX_DEBUG=", 0) == 0 || entry.rfind("TANDEL_SANDBOX_SESSION_ID=", 0) == 0) {
      continue;
    }
    env_text.push_back(entry);
  }
  for (auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> env_ptrs;
  for (std::string& e : env_text) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  std::string program = TANDELSANDBOX_PATH;
  std::vector<std::string> args = {program, "--run-proxy", "--policy-json", policy_json};
  std::vector<char*> arg_ptrs;
  for (std::string& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  int rc =
      ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_fd);
  if (rc != 0) {
    pid_ = -1;
    ::close(out_pipe[0]);
    ADD_FAILURE() << "cannot start " << program;
    return;
  }
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[128];
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out_pipe[0]);
  unsigned http = 0, socks = 0;
  if (std::sscanf(line.c_str(), "OK %u %u", &http, &socks) == 2) {
    http_port_ = static_cast<uint16_t>(http);
    socks_port_ = static_cast<uint16_t>(socks);
  } else {
    ADD_FAILURE() << "proxy child did not get ready: " << line << stderr_text();
  }
}

ProxyChild::~ProxyChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!stderr_path_.empty()) ::unlink(stderr_path_.c_str());
}

bool ProxyChild::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

std::string ProxyChild::stderr_text() const {
  std::ifstream in(stderr_path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- EchoServer

struct EchoServer::State {
  int listen_fd = -1;
  std::thread acceptor;
  mutable std::mutex mu;
  std::vector<std::string> first_bytes;
};

EchoServer::EchoServer() : state_(std::make_shared<State>()) {
  state_->listen_fd = listen_loopback(port_);
  std::weak_ptr<State> weak = state_;
  state_->acceptor = accept_thread(state_->listen_fd, [weak](int fd) {
    std::string first;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      if (first.size() < 64) first.append(buf, std::min<size_t>(n, 64 - first.size()));
      if (!send_all(fd, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    ::shutdown(fd, SHUT_WR);
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mu);
      state->first_bytes.push_back(first);
    }
  });
}

EchoServer::~EchoServer() {
  ::shutdown(state_->listen_fd, SHUT_RDWR);
  state_->acceptor.join();
  ::close(state_->listen_fd);
}

std::vector<std::string> EchoServer::first_bytes() const {
  std::lock_guard lock(state_->mu);
  return state_->first_bytes;
}

// ---- HttpOrigin

struct HttpOrigin::State {
  int listen_fd = -1;
  std::thread acceptor;
};

namespace {

void serve_http(int fd) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io, asio::ip::tcp::v4(), ::dup(fd));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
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
    } else if (target.rfind("/bytes/", 0) == 0 || target.rfind("/chunked/", 0) == 0) {
      uint64_t n = std::stoull(target.substr(target.find('/', 1) + 1));
      std::string body(n, '\0');
      for (uint64_t i = 0; i < n; ++i) body[i] = pattern_byte(i);
      res.body() = std::move(body);
      if (target[1] == 'c') {
        res.chunked(true);
      } else {
        res.prepare_payload();
      }
    } else {
      std::string body = std::string(req.method_string()) + " " + target + "\n";
      for (const auto& f : req)
        body += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
      if (!req.body().empty()) body += "body: " + req.body() + "\n";
      res.body() = std::move(body);
      res.prepare_payload();
    }
    res.keep_alive(req.keep_alive());
    bhttp::write(socket, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

}  // namespace

HttpOrigin::HttpOrigin() : state_(std::make_shared<State>()) {
  state_->listen_fd = listen_loopback(port_);
  state_->acceptor = accept_thread(state_->listen_fd, serve_http);
}

HttpOrigin::~HttpOrigin() {
  ::shutdown(state_->listen_fd, SHUT_RDWR);
  state_->acceptor.join();
  ::close(state_->listen_fd);
}

// ---- client helpers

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
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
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
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace sandbox_test
