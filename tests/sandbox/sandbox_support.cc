/*
 * Spawns the built program for end-to-end tests and gives tests loopback peers to drive it.
 * SandboxProcess starts the child with standard input from /dev/null, standard output on a pipe
 * and standard error in a temporary file. read_line and read_rest share the `pending_` buffer, so
 * bytes that read_line pulled in past a newline are handed out by later calls. ProxyFixture reads
 * the first output line to learn the two listening ports. Client, EchoServer and HttpTarget put a
 * receive and send time limit on each socket, so a silent peer ends a blocking call after ten
 * seconds instead of hanging the test.
 */
#include "tests/sandbox/sandbox_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sandbox_test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// How long a test client waits for a silent peer.
constexpr int kClientTimeoutSeconds = 10;

// A blocked recv or send on this socket then fails after ten seconds with a timeout, which the
// read loops below treat like end of input.
void set_timeouts(tcp::socket& socket) {
  timeval tv{kClientTimeoutSeconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace

// The path comes from the build's TANDELSANDBOX_PATH definition.
std::string sandbox_path() { return TANDELSANDBOX_PATH; }

SandboxProcess::SandboxProcess(const std::vector<std::string>& args, const EnvChanges& env,
                               const std::vector<std::string>& launcher,
                               const std::string& program) {
  char stderr_template[] = "/tmp/tandelsandbox-stderr-XXXXXX";
  // The file only has to outlive the child's writes: stderr_text reads it by path, and the
  // destructor removes it.
  const int stderr_fd = ::mkstemp(stderr_template);
  EXPECT_GE(stderr_fd, 0);
  stderr_path_ = stderr_template;
  int pipe_fds[2];
  // Close-on-exec keeps the read end out of the child. The copy that dup2 puts on descriptor 1
  // does not carry the flag, so only that copy of the write end survives the exec.
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  stdout_fd_ = pipe_fds[0];

  std::vector<std::string> env_strings = tandel::testing::environment_with(env);
  std::vector<char*> env_ptrs;
  // These pointers refer to the strings' buffers, so `env_strings` and `argv` have to stay alive
  // until posix_spawn returns, which they do in this scope.
  for (auto& s : env_strings) env_ptrs.push_back(s.data());
  env_ptrs.push_back(nullptr);
  // With a launcher, argv[0] is the launcher's first word and the program becomes one of its
  // arguments. posix_spawn does not search PATH, so that word has to be a path.
  std::vector<std::string> argv = launcher;
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> arg_ptrs;
  for (auto& s : argv) arg_ptrs.push_back(s.data());
  arg_ptrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  // No attributes are passed, so the child gets the parent's signal mask and dispositions except
  // where exec resets them.
  const int rc =
      ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to close its copy of the write end. Otherwise the pipe never reports end of
  // file, and read_line and read_rest would wait out their whole timeout after the child exits.
  EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
  ::close(pipe_fds[1]);
  ::close(stderr_fd);
}

SandboxProcess::~SandboxProcess() {
  // Only wait() sets `exited_`. A child that wait() never collected is killed and reaped here.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  std::remove(stderr_path_.c_str());
}

// A worked case: `pending_` holds "OK 1 2\nmo". The call returns "OK 1 2" without reading and
// keeps "mo". A tail with no line feed at end of stream stays in `pending_` for read_rest.
std::optional<std::string> SandboxProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{stdout_fd_, POLLIN, 0};
    // A zero return is a timeout and a negative one is a poll error. Both give nothing, the same
    // as end of stream.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(stdout_fd_, buffer, sizeof(buffer));
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// The loop stops on end of stream, a read error or the deadline. Whatever has been gathered is
// returned, including bytes read_line left behind, and the buffer is emptied.
std::string SandboxProcess::read_rest(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{stdout_fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(stdout_fd_, buffer, sizeof(buffer));
    if (n <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  return std::exchange(pending_, {});
}

int SandboxProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    // WNOHANG lets the loop poll every 10 ms against its own deadline. A zero timeout makes
    // exactly one check.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      // A child ended by a signal is reported the shell way: SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Each call rereads the whole file, so it shows everything written so far.
std::string SandboxProcess::stderr_text() const { return read_file(stderr_path_); }

ProxyFixture::ProxyFixture(const std::string& policy_json, const EnvChanges& env,
                           const std::vector<std::string>& launcher, const std::string& program)
    : process_(std::make_unique<SandboxProcess>(
          std::vector<std::string>{"--run-proxy", "--policy-json", policy_json}, env, launcher,
          program)) {
  ready_line_ = process_->read_line().value_or("");
  unsigned http = 0;
  unsigned socks = 0;
  // A missing or malformed line records a failure but still builds the fixture with both ports at
  // 0. Tests that check for a nonzero port then stop.
  if (std::sscanf(ready_line_.c_str(), "OK %u %u", &http, &socks) != 2) {
    ADD_FAILURE() << "no readiness line: '" << ready_line_ << "' " << process_->stderr_text();
  }
  // A value read as 70000 would wrap to 4464 here.
  ports_ = {static_cast<std::uint16_t>(http), static_cast<std::uint16_t>(socks)};
}

Client::Client(std::uint16_t port, const std::string& address) : socket_(context_) {
  // Asio's throwing connect is used, so a refused connection throws out of the constructor.
  socket_.connect({asio::ip::make_address(address), port});
  set_timeouts(socket_);
}

namespace {

// Plain socket calls: Asio's blocking reads wait past SO_RCVTIMEO, these do not.
bool send_bytes(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    // Partial sends advance `data` and continue.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to `size` bytes; 0 at end of input, -1 on an error or timeout.
ssize_t receive_some(int fd, char* data, std::size_t size) {
  while (true) {
    const ssize_t n = ::recv(fd, data, size, 0);
    // Only an interrupted call is retried. A timeout from SO_RCVTIMEO comes back as -1.
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

void Client::send(const std::string& bytes) {
  EXPECT_TRUE(send_bytes(socket_.native_handle(), bytes.data(), bytes.size()));
}
void Client::send(const std::vector<std::uint8_t>& bytes) {
  EXPECT_TRUE(send_bytes(socket_.native_handle(), reinterpret_cast<const char*>(bytes.data()),
                         bytes.size()));
}

// A short vector means the peer closed, the read failed or ten seconds passed. Comparing it with
// the expected bytes then fails.
std::vector<std::uint8_t> Client::read_exact(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r =
        receive_some(socket_.native_handle(), reinterpret_cast<char*>(out.data()) + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

std::string Client::read_to_end() {
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t r = receive_some(socket_.native_handle(), buffer, sizeof(buffer));
    if (r <= 0) break;
    out.append(buffer, static_cast<std::size_t>(r));
  }
  return out;
}

// One byte is consumed if data arrives. Data or a timeout both give false.
bool Client::peer_closed() {
  char byte;
  const ssize_t r = receive_some(socket_.native_handle(), &byte, 1);
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

// The overload without an error_code throws on failure.
void Client::shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }
void Client::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

// Binding port 0 lets the system pick a free port, which is read back for tests to target.
EchoServer::EchoServer(const std::string& address)
    : acceptor_(context_, {asio::ip::make_address(address), 0}) {
  port_ = acceptor_.local_endpoint().port();
  // The accept loop runs one worker per connection and joins them all once accept fails.
  thread_ = std::thread([this] {
    std::vector<std::thread> workers;
    while (true) {
      tcp::socket peer(context_);
      boost::system::error_code error;
      acceptor_.accept(peer, error);
      if (error) break;
      connections_++;
      workers.emplace_back([peer = std::move(peer)]() mutable {
        set_timeouts(peer);
        char buffer[65536];
        while (true) {
          const ssize_t n = receive_some(peer.native_handle(), buffer, sizeof(buffer));
          if (n <= 0) break;
          // On a failed send the worker leaves without the half-close.
          if (!send_bytes(peer.native_handle(), buffer, static_cast<std::size_t>(n))) return;
        }
        boost::system::error_code ignored;
        peer.shutdown(tcp::socket::shutdown_send, ignored);
      });
    }
    for (auto& worker : workers) worker.join();
  });
}

EchoServer::~EchoServer() {
  boost::system::error_code ignored;
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  acceptor_.close(ignored);
  thread_.join();
}

HttpTarget::HttpTarget(std::string body)
    : acceptor_(context_, {asio::ip::address_v4::loopback(), 0}) {
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this, body = std::move(body)] {
    // Connections are served one at a time.
    while (true) {
      tcp::socket peer(context_);
      boost::system::error_code error;
      acceptor_.accept(peer, error);
      if (error) break;
      set_timeouts(peer);
      std::string request;
      // Any read error is ignored and the fixed response is still sent.
      asio::read_until(peer, asio::dynamic_buffer(request), "\r\n\r\n", error);
      // With body "hello through socks" the header says Content-Length: 19.
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      asio::write(peer, asio::buffer(response), error);
      peer.shutdown(tcp::socket::shutdown_both, error);
    }
  });
}

HttpTarget::~HttpTarget() {
  boost::system::error_code ignored;
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  acceptor_.close(ignored);
  thread_.join();
}

std::string run_shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // The command's exit status is discarded; only its standard output is returned.
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::uint16_t closed_port() {
  asio::io_context context;
  tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
  // The acceptor is destroyed on return, so the port is free and nothing listens on it.
  return acceptor.local_endpoint().port();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened yields an empty string.
  out << in.rdbuf();
  return out.str();
}

std::vector<nlohmann::ordered_json> read_json_lines(const std::string& path) {
  // A log may be read while a record is being appended: a reader can see the
  // first part of that write, so only lines that have their newline count.
  const std::string text = read_file(path);
  std::vector<nlohmann::ordered_json> records;
  size_t start = 0;
  // With text "{...}\n{..." only the first object is parsed; a trailing fragment with no newline
  // is skipped.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    records.push_back(nlohmann::ordered_json::parse(text.substr(start, end - start)));
  }
  return records;
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so the keys come out in the order they were parsed.
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

std::vector<std::uint8_t> socks5_domain_request(const std::string& name, std::uint16_t port,
                                                std::uint8_t command) {
  // The layout is version, command, reserved, address type 3 (domain), one length byte, the name,
  // then the port in network byte order. Byte 2 stays 0 from value-initialisation.
  std::vector<std::uint8_t> out(5 + name.size() + 2);
  out[0] = 5;
  out[1] = command;
  out[3] = 3;
  out[4] = static_cast<std::uint8_t>(name.size());
  std::copy(name.begin(), name.end(), out.begin() + 5);
  // A worked case: ("abc", 443) gives 5,1,0,3,3,'a','b','c',1,0xBB, since 443 is 0x01BB.
  out[5 + name.size()] = static_cast<std::uint8_t>(port >> 8);
  out[6 + name.size()] = static_cast<std::uint8_t>(port);
  return out;
}

}  // namespace sandbox_test
