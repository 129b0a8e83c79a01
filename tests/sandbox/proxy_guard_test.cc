// What keeps the proxy standing: it never forwards to its own listeners, it
// lets go of every piece of work whose client has gone, a decision log that
// is not a plain file (or sits on a full disk) holds nothing up, and its
// memory stays bounded under amplified headers and comes back after load.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http_support.h"
#include "sandbox/proxy/http/testing/h2_test_client.h"
#include "sandbox_support.h"
#include "testing/support.h"

namespace {

using sandbox_http_test::connect_loopback;
using sandbox_http_test::exchange;
using sandbox_http_test::fnv1a_hex;
using sandbox_http_test::HttpOrigin;
using sandbox_http_test::open_sockets;
using sandbox_http_test::read_to_end;
using sandbox_http_test::read_until;
using sandbox_http_test::round_trip;
using sandbox_http_test::send_all;
using sandbox_http_test::status_bytes;
using sandbox_test::eventually;
using sandbox_test::ProxyFixture;
using tandel::sandbox::proxy::http::testing::H2TestClient;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string authority(uint16_t port, const std::string& host = "127.0.0.1") {
  return host + ":" + std::to_string(port);
}

// A SOCKS5 CONNECT to `host` (a dotted IPv4 address or a name) at `port`;
// returns the reply code, or -1 when none came.
int socks_connect(uint16_t socks_port, const std::string& host, uint16_t port,
                  int* fd_out = nullptr) {
  int fd = connect_loopback(socks_port);
  if (fd < 0) return -1;
  std::string request = {5, 1, 0};
  request += std::string{5, 1, 0};
  unsigned a, b, c, d;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4) {
    request += std::string{1, static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                           static_cast<char>(d)};
  } else {
    request += std::string{3, static_cast<char>(host.size())} + host;
  }
  request += std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  send_all(fd, request);
  char answer[12] = {};
  size_t got = 0;
  while (got < 2 + 2) {
    ssize_t n = ::read(fd, answer + got, 4 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (fd_out != nullptr) {
    *fd_out = fd;
  } else {
    ::close(fd);
  }
  return got == 4 ? static_cast<unsigned char>(answer[3]) : -1;
}

// The threads of process `pid`: lookups run on threads started for them.
int thread_count(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// A listener that never accepts: connections complete in its queue, and what
// is sent to them is never answered.
class SilentOrigin {
 public:
  SilentOrigin() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    acceptor_.listen(1024);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// Raises this process's limit on open files (which the proxy child inherits)
// to `n`; false when the hard limit is lower.
bool allow_open_files(rlim_t n) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < n) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, n);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  return files.rlim_cur >= n;
}

// Opens `connections` connections with `open_one` (a descriptor, or -1) from
// `thread_count` threads, keeps them all open at once, closes them, and
// expects the resident size of process `pid` back within `margin` of `idle`.
template <class Open>
void expect_memory_back(pid_t pid, uint64_t idle, int connections, uint64_t margin, Open open_one,
                        int thread_count = 8) {
  std::vector<std::vector<int>> open(thread_count);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < connections; i += thread_count) {
        if (int fd = open_one(); fd >= 0) open[t].push_back(fd);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  size_t served = 0;
  for (const auto& fds : open) served += fds.size();
  EXPECT_EQ(served, static_cast<size_t>(connections));
  const uint64_t loaded = status_bytes(pid, "VmRSS");
  for (const auto& fds : open) {
    for (int fd : fds) ::close(fd);
  }
  uint64_t after = 0;
  EXPECT_TRUE(eventually([&] { return (after = status_bytes(pid, "VmRSS")) < idle + margin; },
                         std::chrono::seconds(10)))
      << "resident " << after << " after, " << loaded << " loaded, " << idle << " idle";
  GTEST_LOG_(INFO) << "resident: idle " << (idle >> 20) << " MiB, loaded " << (loaded >> 20)
                   << " MiB, after " << (after >> 20) << " MiB";
}

constexpr char kOwnListenerBody[] = "Reason: the proxy's own listener\n";

// ---- The proxy's own listeners ------------------------------------------

TEST(ProxyGuard, OwnListenersAreRefusedUnderEverySpellingWithOneRecordEach) {
  tandel::testing::TempDir dir;
  const std::string log_path = dir.path() + "/decisions.jsonl";
  ProxyFixture proxy(R"({"default":"allow","logging":{"decisionLogPath":")" + log_path + R"("}})");
  ASSERT_NE(proxy.ports().http, 0);
  const uint16_t http = proxy.ports().http;
  const uint16_t socks = proxy.ports().socks;
  HttpOrigin origin;

  // Each case sends one request and says whether its answer is the refusal.
  struct Case {
    std::string name;
    std::function<bool()> refused;
  };
  auto http1 = [&](const std::string& request) {
    return [&, request] {
      const std::string answer = round_trip(http, request);
      return answer.rfind("HTTP/1.1 403", 0) == 0 &&
             answer.find(kOwnListenerBody) != std::string::npos;
    };
  };
  auto http2 = [&](const Headers& headers) {
    return [&, headers] {
      int fd = connect_loopback(http);
      H2TestClient client;
      const int32_t id = client.submit_request(headers, headers[0].second != "CONNECT");
      exchange(fd, client, [&] { return client.stream(id).ended || client.stream(id).closed; });
      ::close(fd);
      return client.stream(id).status == 403 &&
             client.stream(id).body.find(kOwnListenerBody) != std::string::npos;
    };
  };
  auto socks5 = [&](const std::string& host, uint16_t port) {
    return [&, host, port] { return socks_connect(socks, host, port) == 2; };  // not allowed
  };
  std::vector<Case> cases;
  for (uint16_t port : {http, socks}) {
    const std::string p = std::to_string(port);
    cases.push_back({"origin-form Host " + p, http1("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                                                    "\r\nConnection: close\r\n\r\n")});
    cases.push_back({"absolute-form " + p, http1("GET http://127.0.0.1:" + p +
                                                 "/ HTTP/1.1\r\nConnection: close\r\n\r\n")});
    cases.push_back(
        {"absolute-form localhost " + p,
         http1("GET http://localhost:" + p + "/ HTTP/1.1\r\nConnection: close\r\n\r\n")});
    cases.push_back(
        {"absolute-form mapped " + p,
         http1("GET http://[::ffff:127.0.0.1]:" + p + "/ HTTP/1.1\r\nConnection: close\r\n\r\n")});
    cases.push_back({"CONNECT " + p, http1("CONNECT 127.0.0.1:" + p + " HTTP/1.1\r\n\r\n")});
    cases.push_back({"CONNECT short form " + p, http1("CONNECT 127.1:" + p + " HTTP/1.1\r\n\r\n")});
    cases.push_back(
        {"CONNECT unspecified " + p, http1("CONNECT 0.0.0.0:" + p + " HTTP/1.1\r\n\r\n")});
    cases.push_back({"CONNECT [::1] " + p, http1("CONNECT [::1]:" + p + " HTTP/1.1\r\n\r\n")});
    cases.push_back({"HTTP/2 :authority " + p, http2({{":method", "GET"},
                                                      {":scheme", "http"},
                                                      {":authority", "127.0.0.1:" + p},
                                                      {":path", "/"}})});
    cases.push_back(
        {"HTTP/2 CONNECT " + p, http2({{":method", "CONNECT"}, {":authority", "localhost:" + p}})});
    cases.push_back({"SOCKS5 address " + p, socks5("127.0.0.1", port)});
    cases.push_back({"SOCKS5 name " + p, socks5("localhost", port)});
  }

  size_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.refused());
    // The log is written from a thread of its own: wait for the record.
    std::vector<nlohmann::ordered_json> lines;
    EXPECT_TRUE(eventually([&] {
      lines = sandbox_test::read_json_lines(log_path);
      return lines.size() > records;
    }));
    ASSERT_EQ(lines.size(), records + 1);
    EXPECT_EQ(lines.back()["decision"], "deny");
    EXPECT_EQ(lines.back()["reason"], "own_listener");
    records = lines.size();
  }

  // Serving goes on, for the same client as for any other.
  const std::string answer = round_trip(http, "GET http://" + authority(origin.port()) +
                                                  "/after HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(socks_connect(socks, "127.0.0.1", origin.port()), 0);
}

// ---- Clients that leave --------------------------------------------------

// How long the proxy may take to let go of a departed client's work.
constexpr auto kLetGoWithin = std::chrono::seconds(2);
// Sockets that may still be closing when the count is read.
constexpr int kSocketSlack = 4;

TEST(ProxyGuard, WorkOfClientsThatLeaveEndsWithThem) {
  sandbox_http_test::HangingTarget hanging;
  SilentOrigin silent;
  HttpOrigin origin;
  ProxyFixture proxy(R"({"default":"allow"})");
  ASSERT_NE(proxy.ports().http, 0);
  const pid_t pid = proxy.process().pid();
  const uint16_t http = proxy.ports().http;
  constexpr int kClients = 100;

  struct Case {
    std::string name;
    bool needs_hanging_dial;
    std::function<void()> leave;  // clients come, start their work, and leave
  };
  std::vector<Case> cases = {
      {"SOCKS5 during the dial", true,
       [&] {
         for (int i = 0; i < kClients; ++i) {
           int fd = connect_loopback(proxy.ports().socks);
           std::string request = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1};
           request += std::string{static_cast<char>(hanging.port() >> 8),
                                  static_cast<char>(hanging.port() & 0xff)};
           send_all(fd, request);
           read_until(fd, std::string{5, 0});  // the method selection
           ::close(fd);
         }
       }},
      {"HTTP/1 during forwarding", false,
       [&] {
         for (int i = 0; i < kClients; ++i) {
           int fd = connect_loopback(http);
           send_all(fd,
                    "GET http://" + authority(silent.port()) + "/wait HTTP/1.1\r\nHost: x\r\n\r\n");
           ::close(fd);
         }
       }},
      {"HTTP/2 reset with body bytes, then a 2 MiB upload", true,
       [&] {
         int fd = connect_loopback(http);
         H2TestClient client;
         // Streams that send body bytes while their dial hangs, then reset:
         // together more than the connection's whole window.
         for (int round = 0; round < 3; ++round) {
           const int32_t id = client.submit_request({{":method", "POST"},
                                                     {":scheme", "http"},
                                                     {":authority", authority(hanging.port())},
                                                     {":path", "/up"}},
                                                    false);
           client.send_data(id, std::string(512 * 1024, 'r'));
           exchange(
               fd, client, [&] { return false; }, std::chrono::milliseconds(300));
           client.reset_stream(id, NGHTTP2_CANCEL);
           exchange(
               fd, client, [&] { return false; }, std::chrono::milliseconds(100));
         }
         const std::string upload(2 * 1024 * 1024, 'u');
         const int32_t id = client.submit_request({{":method", "POST"},
                                                   {":scheme", "http"},
                                                   {":authority", authority(origin.port())},
                                                   {":path", "/count"}},
                                                  false);
         client.send_data(id, upload);
         client.end_data(id);
         exchange(
             fd, client, [&] { return client.stream(id).ended || client.stream(id).closed; },
             std::chrono::seconds(30));
         EXPECT_EQ(client.stream(id).status, 200);
         EXPECT_EQ(client.stream(id).body, std::to_string(upload.size()) + " " + fnv1a_hex(upload));
         ::close(fd);
       }},
      {"HTTP/2 reset naming a host", false,
       [&] {
         int fd = connect_loopback(http);
         H2TestClient client;
         // Each request and its reset arrive together.
         for (int i = 0; i < 300; ++i) {
           const int32_t id =
               client.submit_request({{":method", "CONNECT"},
                                      {":authority", "name-" + std::to_string(i) + ".invalid:443"}},
                                     false);
           client.reset_stream(id, NGHTTP2_CANCEL);
         }
         send_all(fd, client.take_output());
         exchange(
             fd, client, [&] { return false; }, std::chrono::milliseconds(500));
         ::close(fd);
       }},
  };

  // One request through first, so that the event loops it uses have their
  // descriptors before the base is counted.
  EXPECT_EQ(socks_connect(proxy.ports().socks, "127.0.0.1", origin.port()), 0);
  const int base_sockets = open_sockets(pid);
  const int base_threads = thread_count(pid);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_hanging_dial && !hanging.hangs()) {
      GTEST_LOG_(INFO) << "skipped: connects to a full listen queue do not hang here";
      continue;
    }
    c.leave();
    int sockets = 0;
    EXPECT_TRUE(eventually(
        [&] { return (sockets = open_sockets(pid)) <= base_sockets + kSocketSlack; }, kLetGoWithin))
        << sockets << " sockets open, " << base_sockets << " before";
    // Literal addresses need no lookup; names of departed requests get none.
    EXPECT_LE(thread_count(pid), base_threads);
  }
  EXPECT_EQ(proxy.process().wait(std::chrono::milliseconds(0)), -1)
      << proxy.process().stderr_text();
}

// ---- Decision logs that are not plain files --------------------------------

TEST(ProxyGuard, DecisionLogsThatCannotBeWrittenHoldNothingUp) {
  tandel::testing::TempDir dir;
  HttpOrigin origin;
  struct Case {
    std::string name;
    std::string log_path;
    std::vector<std::string> launcher;
    std::string unavailable;  // the "unavailable" line's label, or empty when the log opens
  };
  const std::string lonely_fifo = dir.path() + "/no-reader.fifo";
  const std::string stalled_fifo = dir.path() + "/stalled.fifo";
  ASSERT_EQ(::mkfifo(lonely_fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(stalled_fifo.c_str(), 0600), 0);
  const int stalled_reader = ::open(stalled_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(stalled_reader, 0);  // opened, never read
  std::filesystem::create_directory(dir.path() + "/folder.jsonl");

  // A full file system: a small one mounted for the proxy alone (in a mount
  // namespace of its own), filled but for a few bytes after the log's start.
  const std::string full = dir.path() + "/full";
  std::filesystem::create_directory(full);
  const std::vector<std::string> on_full_disk = {
      "/usr/bin/unshare",
      "-m",
      "/bin/sh",
      "-c",
      "mount -t tmpfs -o size=16k tmpfs \"$0\" && head -c 12288 /dev/zero > \"$0/fill\" && "
      "head -c 4000 /dev/zero | tr '\\0' x > \"$0/decisions.jsonl\" && exec \"$@\"",
      full};
  const bool can_mount = std::system(("unshare -m /bin/sh -c 'mount -t tmpfs -o size=16k tmpfs " +
                                      full + "' >/dev/null 2>&1")
                                         .c_str()) == 0;

  std::vector<Case> cases = {
      {"FIFO without a reader", lonely_fifo, {}, "no-reader.fifo"},
      {"FIFO whose reader stalls", stalled_fifo, {}, "stalled.fifo"},
      {"a folder", dir.path() + "/folder.jsonl", {}, "folder.jsonl"},
  };
  if (can_mount) {
    cases.push_back({"a full file system", full + "/decisions.jsonl", on_full_disk, ""});
  } else {
    GTEST_LOG_(INFO) << "no full file system case: mounting is not allowed here";
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    ProxyFixture proxy(
        R"({"default":"allow","logging":{"decisionLogPath":")" + c.log_path + R"("}})", {},
        c.launcher);
    const auto ready_after = std::chrono::steady_clock::now() - started;
    ASSERT_NE(proxy.ports().http, 0);
    GTEST_LOG_(INFO) << c.name << ": ready after "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(ready_after).count()
                     << " ms";
    // More requests than a blocked log ever let through before.
    for (int i = 0; i < 150; ++i) {
      const std::string answer =
          i % 2 == 0
              ? round_trip(proxy.ports().http, "GET http://" + authority(origin.port()) +
                                                   "/r HTTP/1.1\r\nConnection: close\r\n\r\n")
              : std::to_string(socks_connect(proxy.ports().socks, "127.0.0.1", origin.port()));
      ASSERT_TRUE(answer.rfind("HTTP/1.1 200", 0) == 0 || answer == "0") << i << ": " << answer;
    }
    const std::string err = proxy.process().stderr_text();
    if (!c.unavailable.empty()) {
      EXPECT_EQ(err.rfind("sandbox: network decision log unavailable (label=" + c.unavailable, 0),
                0u)
          << err;
      continue;
    }
    // Full: records fail whole; the file keeps only what it had. The log's
    // own thread may still be between a short write and cutting it off.
    EXPECT_NE(err.find("sandbox: failed to write network decision log entry"), std::string::npos);
    const std::string log_path =
        "/proc/" + std::to_string(proxy.process().pid()) + "/root" + c.log_path;
    std::string log;
    EXPECT_TRUE(eventually([&] {
      log = sandbox_test::read_file(log_path);
      return log == std::string(4000, 'x');
    })) << log.substr(std::min<std::size_t>(log.size(), 4000));
  }
  ::close(stalled_reader);
}

// ---- Memory --------------------------------------------------------------

TEST(ProxyGuard, AmplifiedHeadersOfManyConnectionsStayUnderOneProcessBound) {
  SilentOrigin silent;
  ProxyFixture proxy(R"({"default":"allow"})");
  ASSERT_NE(proxy.ports().http, 0);
  const pid_t pid = proxy.process().pid();
  const uint64_t idle = status_bytes(pid, "VmRSS");
  // Each request: one 3 KB table entry referenced 1,500 times, 4.5 MB decoded
  // from a few KB; forwarded to an origin that never answers, so every head
  // and its copies stay.
  const std::string value(3000, 'v');
  Headers headers = {{":method", "GET"},
                     {":scheme", "http"},
                     {":authority", authority(silent.port())},
                     {":path", "/"}};
  for (int i = 0; i < 1500; ++i) headers.emplace_back("x-fill", value);
  constexpr int kConnections = 64;
  constexpr int kStreams = 10;
  // Every connection opens alike: the bytes are encoded once and sent on each.
  H2TestClient client;
  for (int s = 0; s < kStreams; ++s) client.submit_request(headers, true);
  const std::string opening = client.take_output();
  std::vector<int> fds;
  for (int c = 0; c < kConnections; ++c) {
    fds.push_back(connect_loopback(proxy.ports().http));
    send_all(fds.back(), opening);
  }
  // The proxy answers each connection (SETTINGS, and resets for what it
  // refuses) as it decodes: read until it has been quiet for a second.
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  char sink[65536];
  while (::poll(polled.data(), polled.size(), 1000) > 0) {
    for (pollfd& p : polled) {
      if ((p.revents & POLLIN) != 0 && ::recv(p.fd, sink, sizeof sink, 0) <= 0) p.fd = -p.fd - 1;
    }
  }
  // Without a bound for the process the heads take about 3 GiB (16 MiB per
  // connection, three copies each); with it, the budget (128 MiB counted over
  // every copy) and what the allocator keeps.
  constexpr uint64_t kProcessBound = 512ull << 20;
  const uint64_t peak = status_bytes(pid, "VmHWM");
  EXPECT_LT(peak, idle + kProcessBound) << "peak " << peak << ", idle " << idle;
  GTEST_LOG_(INFO) << "resident: idle " << (idle >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
  for (int fd : fds) ::close(fd);
  // A normal request goes through afterwards.
  HttpOrigin origin;
  EXPECT_EQ(socks_connect(proxy.ports().socks, "127.0.0.1", origin.port()), 0);
  EXPECT_EQ(proxy.process().wait(std::chrono::milliseconds(0)), -1);
}

TEST(ProxyGuard, MemoryComesBackAfterManyHttp1Connections) {
  constexpr int kConnections = 5000;
  if (!allow_open_files(3 * kConnections)) GTEST_SKIP() << "too few descriptors allowed";
  HttpOrigin origin;
  ProxyFixture proxy(R"({"default":"allow"})");
  ASSERT_NE(proxy.ports().http, 0);
  const pid_t pid = proxy.process().pid();
  const std::string request =
      "GET http://" + authority(origin.port()) + "/bytes/16384 HTTP/1.1\r\nHost: x\r\n\r\n";
  // One forwarded request first, so that idle counts a proxy that has served.
  {
    int fd = connect_loopback(proxy.ports().http);
    send_all(fd, request);
    read_until(fd, "\r\n\r\n");
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t idle = status_bytes(pid, "VmRSS");

  // Every connection forwards one request and stays open until all have.
  // Back within a stated margin of idle once they have gone (here: 47 MiB
  // loaded, 20 MiB after, 7 MiB idle).
  expect_memory_back(pid, idle, kConnections, 24ull << 20, [&] {
    int fd = connect_loopback(proxy.ports().http);
    if (fd < 0) return fd;
    send_all(fd, request);
    std::string head = read_until(fd, "\r\n\r\n");
    std::string body(16384, '\0');
    size_t got = 0;
    while (got < body.size()) {
      ssize_t n = ::read(fd, body.data() + got, body.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return fd;
  });
}

TEST(ProxyGuard, MemoryComesBackAfterBurstsOfIdleHttp2Connections) {
  constexpr int kConnections = 2000;
  constexpr int kBursts = 4;
  if (!allow_open_files(3 * kConnections)) GTEST_SKIP() << "too few descriptors allowed";
  ProxyFixture proxy(R"({"default":"allow"})");
  ASSERT_NE(proxy.ports().http, 0);
  const pid_t pid = proxy.process().pid();
  const std::string preface = H2TestClient().take_output();
  // Opens one connection that sends the preface alone, and waits for the
  // proxy's first frame on it, so that its session is there.
  auto open_idle = [&] {
    int fd = connect_loopback(proxy.ports().http);
    if (fd < 0) return fd;
    send_all(fd, preface);
    char frame_head[9];
    if (::recv(fd, frame_head, sizeof frame_head, MSG_WAITALL) != sizeof frame_head) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  ::close(open_idle());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t idle = status_bytes(pid, "VmRSS");

  // Back within a stated margin of idle after every burst (here: 6 MiB idle,
  // 48 MiB loaded, 13 to 15 MiB after; 47, 74, 84 and 90 MiB after the bursts
  // while nothing was handed back).
  constexpr uint64_t kMargin = 16ull << 20;
  for (int burst = 1; burst <= kBursts; ++burst) {
    SCOPED_TRACE(burst);
    expect_memory_back(pid, idle, kConnections, kMargin, open_idle);
  }
}

TEST(ProxyGuard, MemoryComesBackAfterBurstsOfHttp2Streams) {
  // As many streams at once, on few connections and on more.
  const struct {
    int connections;
    int streams;
  } shapes[] = {{40, 100}, {200, 20}};
  constexpr int kMostStreams = 4000;
  constexpr int kBursts = 2;
  if (!allow_open_files(3 * kMostStreams)) GTEST_SKIP() << "too few descriptors allowed";
  HttpOrigin origin;
  ProxyFixture proxy(R"({"default":"allow"})");
  ASSERT_NE(proxy.ports().http, 0);
  const pid_t pid = proxy.process().pid();
  // Opens one connection whose streams all fetch 64 KiB at once, and reads
  // every answer whole before it returns.
  auto open_busy = [&](int streams) {
    int fd = connect_loopback(proxy.ports().http);
    if (fd < 0) return fd;
    H2TestClient client;
    std::vector<int32_t> ids;
    for (int i = 0; i < streams; ++i) {
      ids.push_back(client.submit_request({{":method", "GET"},
                                           {":scheme", "http"},
                                           {":authority", authority(origin.port())},
                                           {":path", "/bytes/65536"}},
                                          true));
    }
    auto all_done = [&] {
      for (int32_t id : ids) {
        if (!client.stream(id).ended) return false;
      }
      return true;
    };
    exchange(fd, client, all_done, std::chrono::seconds(60));
    if (!all_done()) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  ::close(open_busy(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t idle = status_bytes(pid, "VmRSS");

  // Back within a stated margin of idle after every burst (here: 7 MiB idle,
  // 14 to 23 MiB after; 121 to 198 MiB after while only bursts of
  // connections handed memory back).
  constexpr uint64_t kMargin = 32ull << 20;
  for (const auto& shape : shapes) {
    for (int burst = 1; burst <= kBursts; ++burst) {
      SCOPED_TRACE(std::to_string(shape.connections) + " connections, burst " +
                   std::to_string(burst));
      expect_memory_back(
          pid, idle, shape.connections, kMargin, [&] { return open_busy(shape.streams); },
          shape.connections);
    }
  }
}

}  // namespace
