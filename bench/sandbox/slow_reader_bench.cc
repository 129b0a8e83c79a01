// How much the proxy holds while one side of a large transfer reads slowly.
//
// For every path through the proxy (an HTTP/1.1 CONNECT tunnel, plain HTTP/1.1
// GETs with a Content-Length and a chunked body, a plain POST, an HTTP/2 GET
// stream, an HTTP/2 CONNECT stream each way, the SOCKS5 relay) one side sends
// as fast as it can while the other reads nothing for a while, then 64 KiB
// every 10 ms, then everything. A fresh proxy serves each path; its VmRSS is
// sampled throughout and its VmHWM read at the end (the high-water mark is
// reset first, so it covers the transfer alone). Every byte is counted and
// checksummed at the far end. Prints one table row per path.
//
// Usage: slow_reader_bench [MiB per transfer, default 1024] (runs the tandelsandbox
// built beside it)
// Loopback only; the whole run gives up after kRunLimit.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sandbox/proxy/http/testing/h2_test_client.h"
#include "tests/sandbox/http_support.h"
#include "tests/sandbox/sandbox_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using H2TestClient = tandel::sandbox::proxy::http::testing::H2TestClient;
using sandbox_http_test::send_all;
using sandbox_test::ProxyPorts;
using namespace std::chrono_literals;

// The slow reader: nothing for kStall, then kPacedStep every kPacedTick for
// kPacedFor, then as fast as it can.
constexpr auto kStall = 3s;
constexpr auto kPacedFor = 1s;
constexpr auto kPacedTick = 10ms;
constexpr size_t kPacedStep = 64 * 1024;

// A safety net, not a target: at 1 GiB per path the run takes about seven
// minutes here, three and a half of them the HTTP/2 GET.
constexpr auto kRunLimit = 900s;
constexpr auto kSamplePeriod = 2ms;
constexpr int kSocketTimeoutSeconds = 20;
constexpr size_t kIoChunk = 256 * 1024;
constexpr size_t kChunkedBodyChunk = 64 * 1024 + 17;
// An upload is handed to the HTTP/2 client in slices while it holds less than this.
constexpr size_t kH2FeedBelow = 256 * 1024;
constexpr uint64_t kMiB = 1024 * 1024;

// The running proxy, for die() to end: it leaves without running destructors.
std::atomic<pid_t> g_proxy_pid{-1};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "slow_reader_bench: %s\n", what.c_str());
  if (pid_t pid = g_proxy_pid.load(); pid > 0) ::kill(pid, SIGKILL);
  std::_Exit(1);
}

// ---- the bytes moved: a fixed pseudo-random stream and a streaming checksum

// Byte i of every transfer is pattern()[i % kPeriod]; the period is no power
// of two, so a lost or repeated block of any usual size changes the checksum.
constexpr size_t kPeriod = (1 << 20) + 13;

const std::vector<char>& pattern() {
  static const std::vector<char> bytes = [] {
    std::vector<char> b(kPeriod + kIoChunk);
    uint64_t x = 0x2545F4914F6CDD1DULL;
    for (size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b[i] = static_cast<char>(x >> 56);
    }
    std::copy_n(b.begin(), kIoChunk, b.begin() + kPeriod);
    return b;
  }();
  return bytes;
}

// The `len` (at most kIoChunk) pattern bytes from stream offset `offset`.
std::string_view pattern_at(uint64_t offset, size_t len) {
  return {pattern().data() + offset % kPeriod, len};
}

// A 64-bit checksum over 8-byte words, independent of how the stream is cut.
class Digest {
 public:
  void update(std::string_view data) {
    count_ += data.size();
    while (!data.empty() && carry_n_ != 0) {
      carry_[carry_n_++] = static_cast<unsigned char>(data.front());
      data.remove_prefix(1);
      if (carry_n_ == 8) {
        uint64_t w;
        std::memcpy(&w, carry_, 8);
        mix(w);
        carry_n_ = 0;
      }
    }
    if (data.empty()) return;  // a partial word stays in the carry
    while (data.size() >= 8) {
      uint64_t w;
      std::memcpy(&w, data.data(), 8);
      mix(w);
      data.remove_prefix(8);
    }
    std::memcpy(carry_, data.data(), data.size());
    carry_n_ = data.size();
  }
  uint64_t count() const { return count_; }
  uint64_t value() const {
    Digest copy = *this;
    uint64_t tail = 0;
    std::memcpy(&tail, carry_, carry_n_);
    copy.mix(tail);
    copy.mix(count_);
    return copy.h_;
  }

 private:
  void mix(uint64_t w) {
    h_ ^= w;
    h_ = (h_ << 23 | h_ >> 41) * 0x9FB21C651E98DF25ULL;
  }
  uint64_t h_ = 0x9E3779B97F4A7C15ULL;
  uint64_t count_ = 0;
  unsigned char carry_[8] = {};
  size_t carry_n_ = 0;
};

uint64_t expected_digest(uint64_t n) {
  Digest d;
  for (uint64_t off = 0; off < n; off += kIoChunk) {
    d.update(pattern_at(off, static_cast<size_t>(std::min<uint64_t>(kIoChunk, n - off))));
  }
  return d.value();
}

// Dies unless `got` holds exactly the first `n` pattern bytes.
void check_intact(const char* what, const Digest& got, uint64_t n) {
  if (got.count() != n) {
    die(std::string(what) + ": " + std::to_string(got.count()) + " bytes arrived, " +
        std::to_string(n) + " sent");
  }
  if (got.value() != expected_digest(n)) die(std::string(what) + ": the bytes arrived changed");
}

// ---- pacing

class Pacer {
 public:
  static Pacer slow() { return Pacer(true); }
  static Pacer fast() { return Pacer(false); }

  // How many bytes may be read now (0 while stalled).
  size_t allowance() const {
    if (!slow_) return std::numeric_limits<size_t>::max();
    auto t = Clock::now() - start_;
    if (t < kStall) return 0;
    if (t >= kStall + kPacedFor) return std::numeric_limits<size_t>::max();
    uint64_t budget = static_cast<uint64_t>((t - kStall) / kPacedTick + 1) * kPacedStep;
    return budget > paced_ ? static_cast<size_t>(budget - paced_) : 0;
  }
  void consumed(size_t n) { paced_ += n; }

 private:
  explicit Pacer(bool slow) : slow_(slow), start_(Clock::now()) {}
  bool slow_;
  Clock::time_point start_;
  uint64_t paced_ = 0;
};

// ---- sockets

void set_timeouts(int fd) {
  timeval tv{kSocketTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A client connection to the proxy, with time limits on both directions.
int connect_loopback(uint16_t port) {
  int fd = sandbox_http_test::connect_loopback(port);
  if (fd < 0) die("cannot connect to port " + std::to_string(port));
  set_timeouts(fd);
  return fd;
}

// Sends the first `n` pattern bytes.
void send_pattern(int fd, uint64_t n) {
  for (uint64_t off = 0; off < n; off += kIoChunk) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(kIoChunk, n - off));
    if (!send_all(fd, pattern_at(off, len)))
      die("sending failed after " + std::to_string(off) + " bytes: " + std::strerror(errno));
  }
}

// A listener on 127.0.0.1 that serves one connection on its own thread.
class OneConnectionServer {
 public:
  explicit OneConnectionServer(std::function<void(int)> serve) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      die("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      set_timeouts(fd);
      serve(fd);
      ::close(fd);
    });
  }
  ~OneConnectionServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Reads through a Pacer; keeps what was read past a response or request head.
class PacedReader {
 public:
  PacedReader(int fd, Pacer pacer) : fd_(fd), pacer_(pacer), buf_(kIoChunk) {}

  // The next bytes, empty at the end of the stream.
  std::string_view read_some() {
    if (!held_.empty()) {
      returned_ = std::move(held_);
      held_.clear();
      return returned_;
    }
    size_t allowed;
    while ((allowed = pacer_.allowance()) == 0) std::this_thread::sleep_for(1ms);
    ssize_t n = ::recv(fd_, buf_.data(), std::min(allowed, buf_.size()), 0);
    if (n <= 0) return {};
    pacer_.consumed(static_cast<size_t>(n));
    return {buf_.data(), static_cast<size_t>(n)};
  }

  // A head up to and including its blank line; empty if the stream ends first.
  std::string read_head() {
    std::string head;
    for (;;) {
      std::string_view got = read_some();
      if (got.empty()) return {};
      head.append(got);
      size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        held_ = head.substr(end + 4);
        head.resize(end + 4);
        return head;
      }
    }
  }

 private:
  int fd_;
  Pacer pacer_;
  std::vector<char> buf_;
  std::string held_;      // read past a head, not yet returned
  std::string returned_;  // backs the view read_some last returned from held_
};

// ---- HTTP/1.1 framing

// The value of header `name` (lower case) in `head`, or empty.
std::string header_value(std::string_view head, std::string_view name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) break;
    std::string_view line = head.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon == name.size()) {
      bool same = true;
      for (size_t i = 0; i < colon && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
      }
      if (same) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
          value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
          value.remove_suffix(1);
        }
        return std::string(value);
      }
    }
    pos = end;
  }
  return {};
}

// Reads a message body framed as `head` says (chunked, Content-Length or to
// the end of the stream) into `body`; `extra` counts bytes read past its end.
// False when the framing breaks.
bool read_body(PacedReader& in, std::string_view head, Digest& body, uint64_t& extra) {
  extra = 0;
  std::string encoding = header_value(head, "transfer-encoding");
  std::transform(encoding.begin(), encoding.end(), encoding.begin(), ::tolower);
  if (encoding.find("chunked") == std::string::npos) {
    std::string length = header_value(head, "content-length");
    uint64_t left = length.empty() ? std::numeric_limits<uint64_t>::max()
                                   : std::strtoull(length.c_str(), nullptr, 10);
    while (left > 0) {
      std::string_view got = in.read_some();
      if (got.empty()) return length.empty();
      size_t take = static_cast<size_t>(std::min<uint64_t>(left, got.size()));
      body.update(got.substr(0, take));
      extra = got.size() - take;
      left -= take;
    }
    return true;
  }
  // Chunked: size lines, data, CRLF, ..., a zero size, trailers, a blank line.
  enum class State { kSize, kData, kDataEnd, kTrailer } state = State::kSize;
  std::string line;
  uint64_t left = 0;
  for (;;) {
    std::string_view got = in.read_some();
    if (got.empty()) return false;
    while (!got.empty()) {
      if (state == State::kData) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(left, got.size()));
        body.update(got.substr(0, take));
        got.remove_prefix(take);
        left -= take;
        if (left == 0) state = State::kDataEnd;
        continue;
      }
      line.push_back(got.front());
      got.remove_prefix(1);
      if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) continue;
      if (state == State::kDataEnd) {
        if (line != "\r\n") return false;
        state = State::kSize;
      } else if (state == State::kSize) {
        char* end = nullptr;
        left = std::strtoull(line.c_str(), &end, 16);
        if (end == line.c_str()) return false;
        state = left == 0 ? State::kTrailer : State::kData;
      } else if (line == "\r\n") {
        extra = got.size();
        return true;
      }
      line.clear();
    }
  }
}

int status_code(std::string_view head) {
  return head.size() > 12 && head.substr(0, 5) == "HTTP/" ? std::atoi(head.data() + 9) : 0;
}

// An origin that answers one request for /length/<n> or /chunked/<n> with n
// pattern bytes, sent as fast as the connection takes them.
void serve_download(int fd) {
  PacedReader in(fd, Pacer::fast());
  std::string head = in.read_head();
  size_t slash = head.find('/', head.find(' ') + 2);
  if (head.empty() || slash == std::string::npos) return;
  bool chunked = head.compare(head.find(' ') + 1, 9, "/chunked/") == 0;
  uint64_t n = std::strtoull(head.c_str() + slash + 1, nullptr, 10);
  if (!chunked) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(n) + "\r\nConnection: close\r\n\r\n");
    send_pattern(fd, n);
    return;
  }
  send_all(fd,
           "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: "
           "chunked\r\nConnection: close\r\n\r\n");
  std::string chunk;
  for (uint64_t off = 0; off < n; off += kChunkedBodyChunk) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(kChunkedBodyChunk, n - off));
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", len);
    chunk.assign(size_line);
    chunk.append(pattern_at(off, len));
    chunk.append("\r\n");
    if (!send_all(fd, chunk)) return;
  }
  send_all(fd, "0\r\n\r\n");
}

// ---- the proxy and its memory

struct Memory {
  uint64_t rss_kib = 0;
  uint64_t hwm_kib = 0;
};

Memory read_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.rfind("VmHWM:", 0) == 0) m.hwm_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return m;
}

// Samples a process's resident size on its own thread from construction to stop().
class MemorySampler {
 public:
  explicit MemorySampler(pid_t pid) : pid_(pid) {
    // Resets VmHWM to the current size, so that the mark read at the end
    // belongs to this transfer (best effort: old kernels refuse).
    std::ofstream(std::string("/proc/") + std::to_string(pid) + "/clear_refs") << "5";
    before_kib_ = read_memory(pid).rss_kib;
    peak_kib_ = before_kib_;
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_kib_ = std::max(peak_kib_, read_memory(pid_).rss_kib);
        std::this_thread::sleep_for(kSamplePeriod);
      }
    });
  }
  void stop() {
    stop_ = true;
    thread_.join();
    peak_kib_ = std::max(peak_kib_, read_memory(pid_).hwm_kib);
  }
  uint64_t before_kib() const { return before_kib_; }
  uint64_t peak_kib() const { return peak_kib_; }

 private:
  pid_t pid_;
  uint64_t before_kib_ = 0;
  uint64_t peak_kib_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- the paths

// Both ends of a byte stream at once: each sends `n` pattern bytes as fast as
// it can and reads the other's slowly; both must arrive intact.
void duplex_slow(int fd, uint64_t n, const char* what) {
  std::thread sender([fd, n] {
    send_pattern(fd, n);
    ::shutdown(fd, SHUT_WR);
  });
  PacedReader in(fd, Pacer::slow());
  Digest got;
  for (std::string_view s; !(s = in.read_some()).empty();) got.update(s);
  sender.join();
  check_intact(what, got, n);
}

// Opens a tunnel to `port` with CONNECT and returns the socket.
int http_connect(uint16_t proxy_port, uint16_t port) {
  int fd = connect_loopback(proxy_port);
  std::string target = "127.0.0.1:" + std::to_string(port);
  send_all(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  if (status_code(head) != 200) die("CONNECT refused: " + head);
  return fd;
}

// Opens a SOCKS5 connection (no authentication) to 127.0.0.1:`port`.
int socks_connect(uint16_t proxy_port, uint16_t port) {
  int fd = connect_loopback(proxy_port);
  const char greeting[] = {5, 1, 0};
  char reply[10];
  send_all(fd, {greeting, sizeof greeting});
  if (::recv(fd, reply, 2, MSG_WAITALL) != 2 || reply[0] != 5 || reply[1] != 0) {
    die("SOCKS5 greeting refused");
  }
  const char request[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  send_all(fd, {request, sizeof request});
  if (::recv(fd, reply, 10, MSG_WAITALL) != 10 || reply[1] != 0) die("SOCKS5 connect refused");
  return fd;
}

uint64_t tunnel_both_ways(const ProxyPorts& proxy, uint64_t n, bool socks) {
  OneConnectionServer target([n](int fd) { duplex_slow(fd, n, "tunnel, client to target"); });
  int fd =
      socks ? socks_connect(proxy.socks, target.port()) : http_connect(proxy.http, target.port());
  duplex_slow(fd, n, "tunnel, target to client");
  ::close(fd);
  return 2 * n;
}

uint64_t http1_get(const ProxyPorts& proxy, uint64_t n, bool chunked) {
  OneConnectionServer origin(serve_download);
  int fd = connect_loopback(proxy.http);
  std::string host = "127.0.0.1:" + std::to_string(origin.port());
  send_all(fd, "GET http://" + host + (chunked ? "/chunked/" : "/length/") + std::to_string(n) +
                   " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  PacedReader in(fd, Pacer::slow());
  std::string head = in.read_head();
  if (status_code(head) != 200) die("GET answered: " + head);
  Digest got;
  uint64_t extra = 0;
  if (!read_body(in, head, got, extra)) die("GET: the response body's framing broke");
  // The response asked for the connection to close: nothing may follow the body.
  for (std::string_view s; !(s = in.read_some()).empty();) extra += s.size();
  ::close(fd);
  check_intact("GET body", got, n);
  if (extra > 0) {
    std::fprintf(stderr, "slow_reader_bench: GET, %s: %" PRIu64 " bytes followed the body\n",
                 chunked ? "chunked" : "Content-Length", extra);
  }
  return n;
}

uint64_t http1_post(const ProxyPorts& proxy, uint64_t n) {
  Digest got;
  bool framed = false;
  {
    OneConnectionServer origin([&](int fd) {
      PacedReader in(fd, Pacer::slow());
      std::string head = in.read_head();
      uint64_t extra = 0;
      framed = !head.empty() && read_body(in, head, got, extra) && extra == 0;
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    int fd = connect_loopback(proxy.http);
    std::string host = "127.0.0.1:" + std::to_string(origin.port());
    send_all(fd, "POST http://" + host + "/upload HTTP/1.1\r\nHost: " + host +
                     "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(n) + "\r\nConnection: close\r\n\r\n");
    send_pattern(fd, n);
    PacedReader in(fd, Pacer::fast());
    std::string head = in.read_head();
    ::close(fd);
    if (status_code(head) != 200) die("POST answered: " + head);
  }  // the origin's thread is done here
  if (!framed) die("POST: the request body's framing broke");
  check_intact("POST body", got, n);
  return n;
}

// One HTTP/2 stream over a non-blocking socket: sends `upload` pattern bytes
// on it (then ends it), reads the socket through `pacer`, and digests what
// arrives on the stream until it ends.
struct H2Transfer {
  int32_t stream = 0;
  uint64_t upload = 0;
  Digest received;
  int status = 0;
};

void drive_h2(int fd, H2TestClient& client, H2Transfer& t, Pacer pacer) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<char> buf(kIoChunk);
  std::string out;
  uint64_t fed = 0;
  bool ended = false;
  auto deadline = Clock::now() + kRunLimit;
  for (;;) {
    H2TestClient::Stream& s = client.stream(t.stream);
    if (s.closed || s.ended) break;
    if (Clock::now() > deadline) die("HTTP/2 transfer did not finish");
    while (fed < t.upload && s.out.size() < kH2FeedBelow) {
      size_t len = static_cast<size_t>(std::min<uint64_t>(kIoChunk, t.upload - fed));
      client.send_data(t.stream, pattern_at(fed, len));
      fed += len;
    }
    if (fed == t.upload && !ended && t.upload > 0) {
      client.end_data(t.stream);
      ended = true;
    }
    if (out.size() < kIoChunk) out += client.take_output();
    size_t allowed = pacer.allowance();
    pollfd p{fd, static_cast<short>((out.empty() ? 0 : POLLOUT) | (allowed > 0 ? POLLIN : 0)), 0};
    ::poll(&p, 1, 1);
    if ((p.revents & POLLOUT) != 0) {
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n > 0) out.erase(0, static_cast<size_t>(n));
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && allowed > 0) {
      ssize_t n = ::recv(fd, buf.data(), std::min(allowed, buf.size()), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) die("the proxy ended the HTTP/2 connection");
      if (n > 0) {
        pacer.consumed(static_cast<size_t>(n));
        if (!client.receive({buf.data(), static_cast<size_t>(n)})) die("HTTP/2 session broke");
        H2TestClient::Stream& now = client.stream(t.stream);
        t.received.update(now.body);
        now.body.clear();
      }
    }
  }
  H2TestClient::Stream& s = client.stream(t.stream);
  t.received.update(s.body);
  s.body.clear();
  t.status = s.status;
  if (s.error_code != 0) die("HTTP/2 stream reset, code " + std::to_string(s.error_code));
}

uint64_t h2_get(const ProxyPorts& proxy, uint64_t n) {
  OneConnectionServer origin(serve_download);
  int fd = connect_loopback(proxy.http);
  H2TestClient client;
  H2Transfer t;
  t.stream = client.submit_request({{":method", "GET"},
                                    {":scheme", "http"},
                                    {":authority", "127.0.0.1:" + std::to_string(origin.port())},
                                    {":path", "/length/" + std::to_string(n)}},
                                   true);
  drive_h2(fd, client, t, Pacer::slow());
  ::close(fd);
  if (t.status != 200) die("HTTP/2 GET answered " + std::to_string(t.status));
  check_intact("HTTP/2 GET body", t.received, n);
  return n;
}

// A CONNECT stream where the client reads slowly (`slow_client`) or the target does.
uint64_t h2_connect(const ProxyPorts& proxy, uint64_t n, bool slow_client) {
  Digest at_target;
  H2Transfer t;
  {
    OneConnectionServer target([&](int fd) {
      if (slow_client) {
        send_pattern(fd, n);
        ::shutdown(fd, SHUT_WR);
      }
      PacedReader in(fd, slow_client ? Pacer::fast() : Pacer::slow());
      for (std::string_view s; !(s = in.read_some()).empty();) at_target.update(s);
    });
    int fd = connect_loopback(proxy.http);
    H2TestClient client;
    t.stream = client.submit_request(
        {{":method", "CONNECT"}, {":authority", "127.0.0.1:" + std::to_string(target.port())}},
        false);
    t.upload = slow_client ? 0 : n;
    // The stream ends when the target closes: after its download, or once it has read the upload.
    drive_h2(fd, client, t, slow_client ? Pacer::slow() : Pacer::fast());
    ::close(fd);
  }  // the target's thread is done here
  if (t.status != 200) die("HTTP/2 CONNECT answered " + std::to_string(t.status));
  check_intact("HTTP/2 CONNECT stream, arriving", slow_client ? t.received : at_target, n);
  return n;
}

struct Path {
  const char* name;
  std::function<uint64_t(const ProxyPorts&, uint64_t)> run;  // returns the bytes moved
};

double mib(uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) die("usage: slow_reader_bench [MiB per transfer]");
  ::signal(SIGPIPE, SIG_IGN);
  const uint64_t bytes = (argc == 2 ? std::strtoull(argv[1], nullptr, 10) : 1024) * kMiB;
  if (bytes == 0) die("the transfer size must be at least 1 MiB");
  std::thread([] {
    std::this_thread::sleep_for(kRunLimit);
    die("the run took longer than " + std::to_string(kRunLimit.count()) + " s");
  }).detach();
  expected_digest(bytes);  // computed once, before any proxy runs

  const std::vector<Path> paths = {
      {"HTTP/1.1 CONNECT tunnel, both ways",
       [](const ProxyPorts& p, uint64_t n) { return tunnel_both_ways(p, n, false); }},
      {"HTTP/1.1 GET, Content-Length",
       [](const ProxyPorts& p, uint64_t n) { return http1_get(p, n, false); }},
      {"HTTP/1.1 GET, chunked",
       [](const ProxyPorts& p, uint64_t n) { return http1_get(p, n, true); }},
      {"HTTP/1.1 POST, slow origin", http1_post},
      {"HTTP/2 GET stream", h2_get},
      {"HTTP/2 CONNECT stream, slow client",
       [](const ProxyPorts& p, uint64_t n) { return h2_connect(p, n, true); }},
      {"HTTP/2 CONNECT stream, slow target",
       [](const ProxyPorts& p, uint64_t n) { return h2_connect(p, n, false); }},
      {"SOCKS5 relay, both ways",
       [](const ProxyPorts& p, uint64_t n) { return tunnel_both_ways(p, n, true); }},
  };
  std::printf("slow reader: nothing for %lld s, then %zu KiB every %lld ms for %lld s, then all\n",
              static_cast<long long>(kStall.count()), kPacedStep / 1024,
              static_cast<long long>(kPacedTick.count()),
              static_cast<long long>(kPacedFor.count()));
  std::printf("| %-36s | %9s | %8s | %11s | %11s | %10s |\n", "path", "bytes MiB", "seconds",
              "before MiB", "peak MiB", "growth MiB");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(38, '-').c_str(), std::string(11, '-').c_str(),
              std::string(10, '-').c_str(), std::string(13, '-').c_str(),
              std::string(13, '-').c_str(), std::string(12, '-').c_str());
  std::fflush(stdout);
  double worst = 0;
  for (const Path& path : paths) {
    sandbox_test::ProxyFixture proxy(R"({"default":"allow"})");
    if (proxy.ports().http == 0 || proxy.ports().socks == 0) {
      die("the proxy did not start: " + proxy.ready_line());
    }
    g_proxy_pid = proxy.process().pid();
    MemorySampler sampler(proxy.process().pid());
    auto start = Clock::now();
    uint64_t moved = path.run(proxy.ports(), bytes);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sampler.stop();
    g_proxy_pid = -1;
    double growth = mib(sampler.peak_kib() - sampler.before_kib());
    worst = std::max(worst, growth);
    std::printf("| %-36s | %9.0f | %8.1f | %11.1f | %11.1f | %10.1f |\n", path.name,
                static_cast<double>(moved) / kMiB, seconds, mib(sampler.before_kib()),
                mib(sampler.peak_kib()), growth);
    std::fflush(stdout);
  }
  std::printf("every byte arrived intact (count and checksum); largest growth %.1f MiB\n", worst);
  return 0;
}
