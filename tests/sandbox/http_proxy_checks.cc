/*
 * Runs three end-to-end checks against a proxy and an origin that the caller has already started,
 * driving them from loopback clients and reporting through gtest expectations.
 * check_stalled_transfers sets up tunnels and a download, stops reading so they stall, measures
 * the proxy's CPU time and how quickly a fresh client is answered, then reads everything and
 * compares FNV-1a digests with pattern(kSize). check_early_answers builds a matrix of status,
 * client way, upload size and drain-or-reset. For each case it checks that the origin's own answer
 * (marked by x-origin) reaches the client. check_fast_uploaders_let_go runs one thread per client
 * that keeps uploading after a 413 and times how long the proxy takes to close the connection.
 */
#include "http_proxy_checks.h"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http_support.h"
#include "sandbox/proxy/http/testing/h2_test_client.h"
#include "testing/support.h"

namespace sandbox_http_test {
namespace {

using tandel::sandbox::proxy::http::testing::H2TestClient;
using tandel::testing::CommandResult;

// Runs curl with -sS so only errors are printed, capped at 60 s, with the caller's arguments
// appended after the fixed ones; the result carries the exit status and the captured output.
CommandResult curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "--noproxy", ""};
  argv.insert(argv.end(), args.begin(), args.end());
  return tandel::testing::run_command(argv);
}

}  // namespace

void check_stalled_transfers(uint16_t proxy_port, pid_t proxy_pid, uint16_t origin_port) {
  const std::string origin = "127.0.0.1:" + std::to_string(origin_port);
  // Far more than a client's initial windows (64 KiB) and the socket buffers.
  constexpr size_t kSize = 4 << 20;
  // Every transfer is checked by comparing this digest with the digest of the bytes it received,
  // instead of comparing 4 MiB strings.
  const std::string expected = fnv1a_hex(pattern(kSize));
  // Raw HTTP/1.1 bytes written inside a tunnel straight to the origin; the tunnel already names
  // the origin, so the Host value only has to be present.
  const std::string fetch = "GET /bytes/" + std::to_string(kSize) + " HTTP/1.1\r\nHost: o\r\n\r\n";

  // HTTP/2 CONNECT tunnels, their client's side left open, each fetching
  // through its tunnel; the client reads nothing more once the tunnels are
  // up, so their windows run out.
  constexpr int kTunnels = 4;
  int tunnels_fd = connect_loopback(proxy_port);
  ASSERT_GE(tunnels_fd, 0);
  H2TestClient tunnels;
  std::vector<int32_t> ids;
  for (int i = 0; i < kTunnels; ++i) {
    // end_stream is false, so each tunnel's client side stays open; the fetch is queued before
    // anything is exchanged and leaves together with the headers.
    ids.push_back(tunnels.submit_request({{":method", "CONNECT"}, {":authority", origin}}, false));
    tunnels.send_data(ids.back(), fetch);
  }
  // True when `holds` accepts the stream of every id in `streams`; an empty list gives true.
  auto all = [&](H2TestClient& client, const std::vector<int32_t>& streams, auto holds) {
    for (int32_t id : streams) {
      if (!holds(client.stream(id))) return false;
    }
    return true;
  };
  // Pumps the connection only until every tunnel has a status (0 means no headers yet). After this
  // the client reads nothing, so the origin data beyond its flow-control windows has to wait
  // inside the proxy.
  exchange(tunnels_fd, tunnels, [&] {
    return all(tunnels, ids, [](const H2TestClient::Stream& s) { return s.status != 0; });
  });
  // Beside them an HTTP/1 tunnel and an HTTP/2 download whose clients stop reading.
  int http1_fd = connect_loopback(proxy_port);
  ASSERT_GE(http1_fd, 0);
  send_all(http1_fd, "CONNECT " + origin + " HTTP/1.1\r\n\r\n");
  // rfind with position 0 only matches at the start, so this is a prefix test: the CONNECT was
  // accepted.
  EXPECT_EQ(read_until(http1_fd, "\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  send_all(http1_fd, fetch);
  int download_fd = connect_loopback(proxy_port);
  ASSERT_GE(download_fd, 0);
  H2TestClient download;
  int32_t get = download.submit_request({{":method", "GET"},
                                         {":scheme", "http"},
                                         {":authority", origin},
                                         {":path", "/bytes/" + std::to_string(kSize)}},
                                        true);
  // Only the response head is awaited; the 4 MiB body is left unread so that this download stalls
  // too.
  exchange(download_fd, download, [&] { return download.stream(get).status != 0; });
  for (int32_t id : ids) EXPECT_EQ(tunnels.stream(id).status, 200) << id;
  EXPECT_EQ(download.stream(get).status, 200);

  // While they wait, the proxy is all but idle (one spinning task would take
  // a whole core), and another client is answered at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The half-second pause before this line lets the transfers fill the windows and socket buffers,
  // so the 3 s that follow measure the stalled state alone.
  const double cpu_before = cpu_seconds(proxy_pid);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double cpu_used = cpu_seconds(proxy_pid) - cpu_before;
  // A task that spins would burn close to 3 CPU seconds in this window; the 0.5 s bound allows
  // only occasional wakeups.
  EXPECT_LT(cpu_used, 0.5) << "CPU seconds used by the proxy in 3 s of stalled transfers";
  const auto asked = std::chrono::steady_clock::now();
  std::string answer = round_trip(
      proxy_port, "GET http://" + origin + "/bytes/100 HTTP/1.1\r\nConnection: close\r\n\r\n");
  // A new client on a fresh connection must still get its answer within a second while the stalled
  // transfers are held.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(body_of(answer), pattern(100));
  GTEST_LOG_(INFO) << "proxy CPU while stalled: " << cpu_used << " s in 3 s";

  // Once the clients read (and so credit their windows) every transfer completes.
  auto body_complete = [&](const std::string& bytes) {
    // Complete once the head's end is found and at least kSize body bytes follow it; for example,
    // a 100-byte head needs at least 104 + 4194304 bytes.
    size_t head = bytes.find("\r\n\r\n");
    return head != std::string::npos && bytes.size() >= head + 4 + kSize;
  };
  // Reading resumes here, so window credit flows back to the proxy; 60 s leaves room for 16 MiB on
  // a loaded machine.
  exchange(
      tunnels_fd, tunnels,
      [&] {
        return all(tunnels, ids,
                   [&](const H2TestClient::Stream& s) { return body_complete(s.body); });
      },
      std::chrono::seconds(60));
  for (int32_t id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(fnv1a_hex(body_of(tunnels.stream(id).body)), expected);
    // The client never ended its side of the tunnel, so the stream must still be open after the
    // full body.
    EXPECT_FALSE(tunnels.stream(id).closed);  // the tunnel stays open
  }
  // A short read (EOF or error) leaves trailing zero bytes in the buffer, so the digest check
  // below catches it.
  std::string http1_body(kSize, '\0');
  size_t got = 0;
  read_until(http1_fd, "\r\n\r\n");
  while (got < kSize) {
    ssize_t n = ::read(http1_fd, http1_body.data() + got, kSize - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(fnv1a_hex(http1_body), expected);
  // `ended` means the server's END_STREAM arrived, which is stronger than merely having the whole
  // body.
  exchange(
      download_fd, download, [&] { return download.stream(get).ended; }, std::chrono::seconds(60));
  EXPECT_EQ(fnv1a_hex(download.stream(get).body), expected);
  ::close(tunnels_fd);
  ::close(http1_fd);
  ::close(download_fd);
}

void check_early_answers(uint16_t proxy_port, uint16_t origin_port, const std::string& temp_dir,
                         bool with_resets) {
  const std::string origin = "127.0.0.1:" + std::to_string(origin_port);
  // Way picks the client's protocol, and for HTTP/1 whether it waits for 100 Continue before
  // sending the body.
  enum class Way { kHttp1Expect, kHttp1, kHttp2 };
  struct Case {
    std::string status;
    Way way;
    size_t upload;
    bool drains;
  };
  std::vector<Case> cases;
  // 2 statuses × 3 ways × 2 sizes give 12 draining cases; with_resets doubles that to 24.
  for (const char* status : {"413", "401"}) {
    for (Way way : {Way::kHttp1Expect, Way::kHttp1, Way::kHttp2}) {
      // One that fits in the sockets' buffers, one far beyond them.
      for (size_t upload : {size_t{1024}, size_t{16} << 20}) {
        cases.push_back({status, way, upload, true});
        if (with_resets) cases.push_back({status, way, upload, false});
      }
    }
  }
  const std::string small_path = temp_dir + "/small.bin";
  const std::string large_path = temp_dir + "/large.bin";
  // curl uploads from files, so both sizes are written out once, before the loop.
  std::ofstream(small_path, std::ios::binary) << pattern(1024);
  std::ofstream(large_path, std::ios::binary) << pattern(size_t{16} << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE("status " + c.status + ", way " + std::to_string(static_cast<int>(c.way)) +
                 ", upload " + std::to_string(c.upload) + (c.drains ? ", draining" : ", reset"));
    // The "/drain" suffix selects the origin that drains before closing; without it the origin
    // closes at once, for example "/early/401".
    const std::string path = "/early/" + c.status + (c.drains ? "/drain" : "");
    const std::string body = "early answer " + c.status + "\n";
    if (c.way == Way::kHttp2) {
      int fd = connect_loopback(proxy_port);
      ASSERT_GE(fd, 0);
      tandel::sandbox::proxy::http::testing::H2TestClient client;
      int32_t id = client.submit_request(
          {{":method", "POST"}, {":scheme", "http"}, {":authority", origin}, {":path", path}},
          false);
      client.send_data(id, pattern(c.upload));
      client.end_data(id);
      // The upload is queued in full before pumping; waiting for `closed` covers both an ended
      // stream and a reset.
      exchange(fd, client, [&] { return client.stream(id).closed; });
      const auto& stream = client.stream(id);
      EXPECT_EQ(std::to_string(stream.status), c.status);
      EXPECT_EQ(stream.body, body);
      bool from_origin = false;
      // The x-origin field shows that the answer came from the origin and was not made by the
      // proxy.
      for (const auto& [name, value] : stream.headers) from_origin |= name == "x-origin";
      EXPECT_TRUE(from_origin);
      ::close(fd);
      continue;
    }
    // The "Expect:" header with no value removes curl's own Expect field, so the kHttp1 way sends
    // its body without waiting.
    CommandResult r = curl({"-x", "http://127.0.0.1:" + std::to_string(proxy_port), "-i",
                            "--data-binary", "@" + (c.upload > 1024 ? large_path : small_path),
                            "-H", c.way == Way::kHttp1Expect ? "Expect: 100-continue" : "Expect:",
                            "http://" + origin + path});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Locates the head of the final answer, so body_of parses from that head and not from any
    // interim head printed before it.
    const size_t head = r.out.rfind("HTTP/1.1 " + c.status + " ");
    if (head == std::string::npos) {
      ADD_FAILURE() << "no answer " << c.status << ": " << r.out;
      continue;
    }
    EXPECT_NE(r.out.find("x-origin: 1\r\n", head), std::string::npos) << r.out;
    EXPECT_EQ(body_of(r.out.substr(head)), body) << r.out;
  }
}

void check_fast_uploaders_let_go(uint16_t proxy_port, pid_t proxy_pid, uint16_t origin_port) {
  constexpr int kClients = 4;
  // The drain's 5 s and room for a loaded machine; a drain that never ends
  // lasts until the client gives up.
  constexpr auto kClosedWithin = std::chrono::seconds(12);
  // Longer than kClosedWithin, so a drain that never ends shows up as a failed timing instead of
  // as a hang.
  constexpr auto kClientGivesUp = std::chrono::seconds(40);
  const std::string host = "127.0.0.1:" + std::to_string(origin_port);
  struct Client {
    std::string answer;
    std::chrono::steady_clock::time_point answered;
    std::chrono::steady_clock::time_point closed;
    bool sent_until_closed = false;
  };
  std::vector<Client> clients(kClients);
  std::vector<std::thread> threads;
  for (Client& client : clients) {
    // Each thread captures its own Client by reference; `clients` is never resized, so those
    // references stay valid until the threads are joined.
    threads.emplace_back([&] {
      int fd = connect_loopback(proxy_port);
      if (fd < 0) return;
      // A Content-Length of 10^12 means the declared body can never be finished, so only the proxy
      // can end the connection.
      send_all(fd, "POST http://" + host + "/early/413/drain HTTP/1.1\r\nHost: " + host +
                       "\r\nContent-Length: 1000000000000\r\n\r\n");
      // Reading runs on a separate thread while sending goes on, so the 413 is seen even while the
      // sender blocks on a full buffer.
      std::thread reader([&] {
        client.answer = read_until(fd, "early answer 413\n");
        client.answered = std::chrono::steady_clock::now();
      });
      const std::string chunk(64 * 1024, 'u');
      const auto give_up = std::chrono::steady_clock::now() + kClientGivesUp;
      while (std::chrono::steady_clock::now() < give_up) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would kill the test.
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
          // Set only when a send fails, that is, when the proxy closed the connection before the
          // client gave up.
          client.sent_until_closed = true;
          break;
        }
      }
      client.closed = std::chrono::steady_clock::now();
      reader.join();
      ::close(fd);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Client& client : clients) {
    EXPECT_EQ(client.answer.rfind("HTTP/1.1 413 ", 0), 0u) << client.answer.substr(0, 200);
    EXPECT_TRUE(client.sent_until_closed);
    // Measures the time from the answer's arrival to the failed send, which covers the proxy's 5 s
    // drain plus slack.
    EXPECT_LT(client.closed - client.answered, kClosedWithin)
        << std::chrono::duration<double>(client.closed - client.answered).count()
        << " s from the answer to the close";
  }
  // Nothing of them goes on in the proxy.
  const double cpu_before = cpu_seconds(proxy_pid);
  // Two seconds after every client is gone, less than 0.3 CPU seconds means no work for them is
  // left running.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(cpu_seconds(proxy_pid) - cpu_before, 0.3)
      << "CPU seconds used by the proxy in 2 s after the clients were let go";
}

}  // namespace sandbox_http_test
