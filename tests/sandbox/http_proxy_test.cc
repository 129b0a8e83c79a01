// The HTTP proxy of the built tandelsandbox, driven on loopback by curl and by
// raw clients: CONNECT tunnels, plain forwarding with streamed bodies, the
// proxy's own answers, HTTP/2, and clients that misbehave.
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http_proxy_checks.h"
#include "http_support.h"
#include "sandbox/proxy/http/h2_session.h"
#include "sandbox/proxy/http/testing/h2_test_client.h"
#include "sandbox_support.h"
#include "testing/support.h"

namespace {

using sandbox_http_test::body_of;
using sandbox_http_test::connect_loopback;
using sandbox_http_test::exchange;
using sandbox_http_test::fnv1a_hex;
using sandbox_http_test::HttpOrigin;
using sandbox_http_test::open_sockets;
using sandbox_http_test::pattern;
using sandbox_http_test::read_to_end;
using sandbox_http_test::read_until;
using sandbox_http_test::round_trip;
using sandbox_http_test::send_all;
using sandbox_http_test::status_bytes;
using sandbox_test::EchoServer;
using sandbox_test::ProxyFixture;
using tandel::testing::CommandResult;
using tandel::testing::run_command;

// Allows by default and denies denied.test and, through the wildcard, any name below blocked.test,
// such as api.blocked.test.
constexpr char kPolicy[] =
    R"({"version":1,"default":"allow","allow":[],"deny":["denied.test","*.blocked.test"]})";
constexpr size_t kBig = 20 * 1024 * 1024;

// A new proxy, origin and echo server are built for each test. A zero http port means the proxy is
// not listening, which is why every test asserts it first.
class HttpProxyTest : public tandel::testing::TempDirTest {
 protected:
  ProxyFixture proxy_{kPolicy};
  HttpOrigin origin_;
  EchoServer echo_;

  std::string proxy_url() const {
    return "http://127.0.0.1:" + std::to_string(proxy_.ports().http);
  }
  std::string origin_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(origin_.port()) + path;
  }
  // The same curl invocation as the shared checks use; callers add -x themselves wherever the
  // proxy should be used.
  CommandResult curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "--noproxy", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
  }
};

TEST_F(HttpProxyTest, ConnectTunnelsAllowedAndRefusesDenied) {
  ASSERT_NE(proxy_.ports().http, 0);
  // -p makes curl tunnel through CONNECT even for plain http, so the origin's echo of the request
  // line proves that the tunnel carried it.
  CommandResult ok = curl({"-p", "-x", proxy_url(), origin_url("/through?tunnel=1")});
  EXPECT_EQ(ok.exit_status, 0) << ok.err;
  EXPECT_EQ(ok.out.rfind("GET /through?tunnel=1\n", 0), 0u) << ok.out;

  CommandResult denied =
      curl({"-p", "-x", proxy_url(), "-w", "%{http_connect}", "http://denied.test:443/"});
  EXPECT_NE(denied.exit_status, 0);
  EXPECT_EQ(denied.out, "403");

  std::string answer =
      round_trip(proxy_.ports().http, "CONNECT api.blocked.test:8443 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\ncontent-type: text/plain\r\n"), std::string::npos) << answer;
  EXPECT_EQ(body_of(answer),
            "Blocked by sandbox network policy\nDestination: api.blocked.test:8443\n"
            "Reason: deny list\nMatched rule: *.blocked.test\n");
  // Policy denials are answered to the client and write nothing to standard error.
  EXPECT_EQ(proxy_.process().stderr_text(), "");
}

TEST_F(HttpProxyTest, UnreachableConnectTargetIs502WithOneLine) {
  ASSERT_NE(proxy_.ports().http, 0);
  uint16_t closed_port = sandbox_test::closed_port();
  std::string answer =
      round_trip(proxy_.ports().http,
                 "CONNECT 127.0.0.1:" + std::to_string(closed_port) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << answer;
  EXPECT_EQ(body_of(answer).rfind("Failed to connect to target: ", 0), 0u) << answer;
  std::string err = proxy_.process().stderr_text();
  EXPECT_EQ(err.rfind("sandbox: CONNECT target connection failed (session=sbx-", 0), 0u) << err;
  // A failed dial is logged exactly once, as a single line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(HttpProxyTest, TunnelCarriesBytesSentBehindTheHeadAnd32MiBEachWay) {
  ASSERT_NE(proxy_.ports().http, 0);
  int fd = connect_loopback(proxy_.ports().http);
  ASSERT_GE(fd, 0);
  // The first tunnel bytes travel in the same write as the CONNECT head.
  ASSERT_TRUE(send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(echo_.port()) +
                               " HTTP/1.1\r\nHost: x\r\n\r\nHELLO"));
  std::string head = read_until(fd, "\r\n\r\n");
  ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;

  const size_t kTunnel = 32 * 1024 * 1024;
  std::string sent = "HELLO" + pattern(kTunnel);
  // Writing runs on a separate thread because the echo returns bytes while they are still being
  // sent; 32 MiB is far more than the socket buffers hold, so a single thread would block forever.
  std::thread writer([&] {
    // Skips the five bytes that already went out with the CONNECT head.
    send_all(fd, std::string_view(sent).substr(5));
    ::shutdown(fd, SHUT_WR);  // the echo target sees the end and closes its side
  });
  std::string received = read_to_end(fd);
  writer.join();
  ::close(fd);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_EQ(fnv1a_hex(received), fnv1a_hex(sent));
  // The echo gives the bytes back in order: "HELLO" reached the target first.
  EXPECT_EQ(received.substr(0, 5), "HELLO");
}

TEST_F(HttpProxyTest, PlainRequestsForwardedWithStreamedBodies) {
  ASSERT_NE(proxy_.ports().http, 0);
  // The Proxy- field is meant for the proxy only and must not reach the origin, while X-Keep must;
  // the absolute-form URL must arrive at the origin as the origin-form "/path?q=1&r=2".
  CommandResult get = curl({"-x", proxy_url(), "-H", "Proxy-Authorization: Basic c2VjcmV0", "-H",
                            "X-Keep: yes", origin_url("/path?q=1&r=2")});
  ASSERT_EQ(get.exit_status, 0) << get.err;
  EXPECT_EQ(get.out.rfind("GET /path?q=1&r=2\n", 0), 0u) << get.out;
  EXPECT_NE(get.out.find("Host: 127.0.0.1:" + std::to_string(origin_.port()) + "\n"),
            std::string::npos)
      << get.out;
  EXPECT_NE(get.out.find("X-Keep: yes\n"), std::string::npos);
  EXPECT_EQ(get.out.find("Proxy-"), std::string::npos) << get.out;

  std::string upload_path = temp_.join("upload.bin");
  std::string upload = pattern(kBig);
  std::ofstream(upload_path, std::ios::binary) << upload;
  // /count answers "<byte count> <digest>" for whatever body it receives, so this string is the
  // expected reply for the 20 MiB upload.
  std::string want = std::to_string(kBig) + " " + fnv1a_hex(upload);
  CommandResult expect = curl({"-x", proxy_url(), "-H", "Expect: 100-continue", "--data-binary",
                               "@" + upload_path, origin_url("/count")});
  EXPECT_EQ(expect.exit_status, 0) << expect.err;
  EXPECT_EQ(expect.out, want);
  CommandResult chunked = curl({"-x", proxy_url(), "-H", "Transfer-Encoding: chunked",
                                "--data-binary", "@" + upload_path, origin_url("/count")});
  EXPECT_EQ(chunked.exit_status, 0) << chunked.err;
  EXPECT_EQ(chunked.out, want);

  // -I sends HEAD: the content-length of 1234 must pass through although no body follows.
  CommandResult head = curl({"-x", proxy_url(), "-I", origin_url("/bytes/1234")});
  EXPECT_EQ(head.exit_status, 0) << head.err;
  EXPECT_EQ(head.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head.out;
  EXPECT_NE(head.out.find("content-length: 1234\r\n"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("x-origin: 1\r\n"), std::string::npos) << head.out;

  // The same 20 MiB comes once with a length and once chunked, and must arrive intact both ways.
  for (std::string path : {"/bytes/", "/chunked/"}) {
    std::string out_path = temp_.join("download.bin");
    CommandResult down =
        curl({"-x", proxy_url(), "-o", out_path, origin_url(path + std::to_string(kBig))});
    EXPECT_EQ(down.exit_status, 0) << down.err;
    std::string got = tandel::testing::read_file(out_path);
    EXPECT_EQ(got.size(), kBig) << path;
    EXPECT_EQ(fnv1a_hex(got), fnv1a_hex(pattern(kBig))) << path;
  }
}

TEST_F(HttpProxyTest, TwoRequestsOnOneConnection) {
  ASSERT_NE(proxy_.ports().http, 0);
  std::string host = "127.0.0.1:" + std::to_string(origin_.port());
  // Two pipelined requests in one write; the second carries Connection: close, so round_trip gets
  // both answers and then the end of the connection.
  std::string answer =
      round_trip(proxy_.ports().http,
                 "GET http://" + host + "/one HTTP/1.1\r\nHost: " + host + "\r\n\r\nGET http://" +
                     host + "/two HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("GET /one\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("GET /two\n"), std::string::npos) << answer;
}

TEST_F(HttpProxyTest, ChunkedAnswerEndsOnceWhenItsLastChunkArrivesAlone) {
  ASSERT_NE(proxy_.ports().http, 0);
  std::string host = "127.0.0.1:" + std::to_string(origin_.port());
  std::string answer =
      round_trip(proxy_.ports().http,
                 "GET http://" + host + "/chunked-late-end/1000 HTTP/1.1\r\nHost: " + host +
                     "\r\n\r\nGET http://" + host + "/two HTTP/1.1\r\nHost: " + host +
                     "\r\nConnection: close\r\n\r\n");
  // "\r\n0\r\n\r\n" is 7 bytes long, so the second answer's status line must start right after it;
  // a doubled or stray end would put other bytes there.
  size_t end = answer.find("\r\n0\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << answer;
  EXPECT_EQ(answer.substr(end + 7, 12), "HTTP/1.1 200") << answer.substr(end);
  EXPECT_NE(answer.find("GET /two\n"), std::string::npos);
}

// An answer streams: its head and the body bytes that came with it reach the
// client while the rest of the body does not exist yet.
TEST_F(HttpProxyTest, AnswerHeadAndFirstBodyBytesDoNotWaitForTheRest) {
  ASSERT_NE(proxy_.ports().http, 0);
  std::string host = "127.0.0.1:" + std::to_string(origin_.port());
  for (const char* path : {"/held/length", "/held/chunked"}) {
    int fd = connect_loopback(proxy_.ports().http);
    ASSERT_GE(fd, 0);
    // The 5 s receive limit makes read_until return instead of hanging if the proxy held the head
    // back until the body was complete.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send_all(fd, "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    std::string got = read_until(fd, "early-bytes");
    ::close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << path << ": " << got;
    EXPECT_NE(got.find("early-bytes"), std::string::npos) << path << ": " << got;
  }
}

TEST_F(HttpProxyTest, UnusableRequestsAnswered400WithExactTexts) {
  ASSERT_NE(proxy_.ports().http, 0);
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  };
  // Each entry holds a whole request and the exact answer expected for it; the HTTP/1.0 request
  // gets an HTTP/1.0 status line in reply.
  const Case cases[] = {
      {"CONNECT /a/path HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "Missing CONNECT authority"},
      {"CONNECT [::1 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "proxy request error: invalid IPv6 host"},
      {"CONNECT example.test:99999 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "proxy request error: number too large to fit in target type"},
      // Shorter than the HTTP/2 preface: answered without waiting for more bytes.
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request",
       "proxy request error: missing host header"},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "proxy request error: missing host header"},
      {"GET / HTTP/1.1\r\nHost: caf\xC3\xA9.test\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "proxy request error: failed to convert header to a str"},
      {"GET / HTTP/1.1\r\nHost: a.test/evil\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "proxy request error: invalid host"},
      {"GET http://user@a.test/ HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "proxy request error: invalid host"},
      {"GET https://a.test/ HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 403 Forbidden",
       "Blocked by sandbox network policy\nDestination: a.test:443\nReason: unsupported "
       "protocol\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string answer = round_trip(proxy_.ports().http, c.request);
    EXPECT_EQ(answer.rfind(c.status_line + "\r\n", 0), 0u) << answer;
    EXPECT_EQ(body_of(answer), c.body);
    // Every answer the proxy makes itself carries a date field in the fixed GMT format.
    EXPECT_TRUE(
        std::regex_search(answer, std::regex("\r\ndate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                             "\\d\\d:\\d\\d:\\d\\d GMT\r\n")))
        << answer;
  }
}

// A target that records each request it gets, up to `until`, and answers
// it with `answer` before closing.
class RecordingTarget {
 public:
  // Binding to port 0 takes an ephemeral loopback port.
  RecordingTarget() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {}
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Accepts a single connection, blocking until it arrives, so it must be called after the proxy
  // has been sent its request; reads up to `until`, sends `answer` whatever was read, and returns
  // the bytes read.
  std::string next_request(
      std::string_view until = "\r\n\r\n",
      std::string_view answer = "HTTP/1.0 200 OK\r\ncontent-length: 2\r\n\r\nok") {
    boost::asio::ip::tcp::socket peer = acceptor_.accept();
    // The 10 s limit ends the read if `until` never arrives.
    timeval limit{10, 0};
    ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request = read_until(peer.native_handle(), until);
    send_all(peer.native_handle(), answer);
    return request;
  }
  // Whether a connection arrives within `wait`.
  bool connected_within(std::chrono::milliseconds wait) {
    // A readable listening socket means a connection is waiting; it is not accepted here.
    pollfd p{acceptor_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

TEST_F(HttpProxyTest, TransferCodingsBelowChunkedPassThroughBothWays) {
  ASSERT_NE(proxy_.ports().http, 0);
  RecordingTarget target;
  const std::string authority = "127.0.0.1:" + std::to_string(target.port());
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  // The first case passes through unchanged in both directions. In the second, the answer's
  // gzip-only coding gets chunked appended for the client, so "hello" becomes
  // "5\r\nhello\r\n0\r\n\r\n".
  const struct {
    std::string request_coding;
    std::string answer;
    std::string upstream_coding;
    std::string client_head_field;
    std::string client_body;
  } cases[] = {
      {"gzip, chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body,
       "transfer-encoding: gzip, chunked", "transfer-encoding: gzip, chunked", chunked_body},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nhello",
       "transfer-encoding: chunked", "transfer-encoding: gzip, chunked", chunked_body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_coding);
    int fd = connect_loopback(proxy_.ports().http);
    ASSERT_GE(fd, 0);
    send_all(fd, "POST http://" + authority + "/u HTTP/1.1\r\nTransfer-Encoding: " +
                     c.request_coding + "\r\nConnection: close\r\n\r\n" + chunked_body);
    // Reads until the last chunk, because the request keeps no length of its own.
    std::string upstream = target.next_request("0\r\n\r\n", c.answer);
    EXPECT_NE(upstream.find("\r\n" + c.upstream_coding + "\r\n"), std::string::npos) << upstream;
    EXPECT_EQ(body_of(upstream), chunked_body);
    std::string answer = read_to_end(fd);
    EXPECT_NE(answer.find("\r\n" + c.client_head_field + "\r\n"), std::string::npos) << answer;
    EXPECT_EQ(body_of(answer), c.client_body);
    ::close(fd);
  }

  // A body whose last coding is not chunked has no end: refused, and the
  // connection ends instead of reading the body as a next request.
  std::string refused = round_trip(proxy_.ports().http, "POST http://" + authority +
                                                            "/u HTTP/1.1\r\nTransfer-Encoding: "
                                                            "gzip\r\n\r\nGET http://" +
                                                            authority + "/next HTTP/1.1\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << refused;
  EXPECT_EQ(body_of(refused), "malformed request: the final transfer coding is not chunked");
  // No connection reached the target, so neither the refused POST nor the GET hidden in its body
  // was forwarded.
  EXPECT_FALSE(target.connected_within(std::chrono::milliseconds(300)));
}

TEST_F(HttpProxyTest, ForwardedRequestLineKeepsTheVersionAndTakesTheOriginForm) {
  ASSERT_NE(proxy_.ports().http, 0);
  RecordingTarget target;
  const std::string authority = "127.0.0.1:" + std::to_string(target.port());
  const struct {
    std::string request_line;
    std::string upstream_line;
  } cases[] = {
      {"GET http://" + authority + "?q=1 HTTP/1.1", "GET /?q=1 HTTP/1.1"},
      {"GET http://" + authority + "#frag HTTP/1.1", "GET / HTTP/1.1"},
      {"GET http://" + authority + "/p?q#f HTTP/1.1", "GET /p?q HTTP/1.1"},
      {"GET http://" + authority + "/old HTTP/1.0", "GET /old HTTP/1.0"},
      {"HEAD /old HTTP/1.0\r\nHost: " + authority, "HEAD /old HTTP/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line);
    int fd = connect_loopback(proxy_.ports().http);
    ASSERT_GE(fd, 0);
    send_all(fd, c.request_line + "\r\nConnection: close\r\n\r\n");
    std::string head = target.next_request();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.upstream_line) << head;
    EXPECT_EQ(read_to_end(fd).rfind("HTTP/1.", 0), 0u);
    ::close(fd);
  }
}

TEST_F(HttpProxyTest, Http2PriorKnowledgePlainRequest) {
  ASSERT_NE(proxy_.ports().http, 0);
  // curl speaks HTTP/2 to the proxy's port as if it were the origin; the
  // request's authority names the real origin.
  CommandResult r = curl({"--http2-prior-knowledge", "--connect-to",
                          "::127.0.0.1:" + std::to_string(proxy_.ports().http), "-H", "X-Over: h2",
                          origin_url("/h2?x=1")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("GET /h2?x=1\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("x-over: h2\n"), std::string::npos) << r.out;

  std::string upload_path = temp_.join("h2-upload.bin");
  // An odd size, 7 bytes past 3 MiB, so the body does not split evenly into frames.
  std::string upload = pattern(3 * 1024 * 1024 + 7);
  std::ofstream(upload_path, std::ios::binary) << upload;
  CommandResult post = curl({"--http2-prior-knowledge", "--connect-to",
                             "::127.0.0.1:" + std::to_string(proxy_.ports().http), "--data-binary",
                             "@" + upload_path, origin_url("/count")});
  ASSERT_EQ(post.exit_status, 0) << post.err;
  EXPECT_EQ(post.out, std::to_string(upload.size()) + " " + fnv1a_hex(upload));
}

// An origin that reads each request whole, as HTTP/1.1 servers do, and
// records what came: the framing fields and the body, and whether the request
// was whole before its connection ended. A whole request is answered 200 with
// "got <body size>". One connection at a time.
class FramingOrigin {
 public:
  // A copy of what arrived for a single request target. A later request to the same target
  // overwrites it.
  struct Seen {
    std::string content_length;  // the field's value; empty when absent
    std::string transfer_encoding;
    std::string body;
    bool whole = false;
    bool ended = false;  // read whole, or the connection ended
  };

  // The serving thread starts immediately; port_ is read from acceptor_ because acceptor_ is
  // declared, and so built, before it.
  FramingOrigin() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down makes the blocked accept fail, so serve returns and the
  // join can finish.
  ~FramingOrigin() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // What came for `target` so far; nothing before its head arrived.
  std::optional<Seen> seen(const std::string& target) {
    // Returns a copy made under the lock, so the caller never reads the map while serve is writing
    // it.
    std::lock_guard lock(mutex_);
    auto it = seen_.find(target);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Serves one connection at a time. The head is recorded before the body is read, so a test can
  // see that the head arrived while the body is still pending.
  void serve() {
    namespace bhttp = boost::beast::http;
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket peer(io_);
      acceptor_.accept(peer, ec);
      if (ec) return;
      timeval limit{10, 0};
      ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      boost::beast::flat_buffer buffer;
      bhttp::request_parser<bhttp::string_body> parser;
      bhttp::read_header(peer, buffer, parser, ec);
      // A connection whose head cannot be read leaves no record.
      if (ec) continue;
      const std::string target(parser.get().target());
      auto field = [&](bhttp::field name) {
        auto it = parser.get().find(name);
        return it == parser.get().end() ? std::string() : std::string(it->value());
      };
      {
        std::lock_guard lock(mutex_);
        seen_[target] = {field(bhttp::field::content_length),
                         field(bhttp::field::transfer_encoding), "", false, false};
      }
      // Fails when the connection ends or times out before the body promised by the framing is
      // complete; whatever body was parsed is still recorded.
      bhttp::read(peer, buffer, parser, ec);
      const std::string body = parser.get().body();
      {
        std::lock_guard lock(mutex_);
        seen_[target].body = body;
        seen_[target].whole = !ec;
        seen_[target].ended = true;
      }
      // Only a whole request gets an answer.
      if (ec) continue;
      const std::string answer = "got " + std::to_string(body.size());
      send_all(peer.native_handle(), "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: " +
                                         std::to_string(answer.size()) + "\r\n\r\n" + answer);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = acceptor_.local_endpoint().port();
  std::mutex mutex_;
  std::map<std::string, Seen> seen_;
  std::thread thread_;
};

// An HTTP/2 upload goes up with the length its client declared, or chunked
// without one; a body that does not match its length resets the stream and
// never reaches the origin whole.
TEST_F(HttpProxyTest, Http2UploadsKeepTheirContentLength) {
  ASSERT_NE(proxy_.ports().http, 0);
  FramingOrigin origin;
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  const struct {
    const char* target;
    std::optional<std::string> content_length;
    std::vector<std::string> frames;  // one DATA frame each; the last ends the stream
    // At the origin:
    bool whole;
    std::string origin_length;
    std::string origin_coding;
    std::string origin_body;
    // At the client: 200 with "got <n>", or the stream reset (status 0).
    int status;
  } cases[] = {
      {"/length", "11", {"hello", " world"}, true, "11", "", "hello world", 200},
      {"/no-length", std::nullopt, {"hello", " world"}, true, "", "chunked", "hello world", 200},
      {"/empty", "0", {}, true, "0", "", "", 200},
      {"/empty-no-length", std::nullopt, {}, true, "", "", "", 200},
      // Each sends its head and first bytes up before the stream ends badly; the
      // five declared bytes of the first wait for an end that does not come.
      {"/too-long", "5", {"hello", " world"}, false, "5", "", "", 0},
      {"/too-short", "11", {"hello", ""}, false, "11", "", "hello", 0},
  };
  // All cases share one HTTP/2 connection, so a bad stream must not take the others down with it.
  int fd = connect_loopback(proxy_.ports().http);
  ASSERT_GE(fd, 0);
  tandel::sandbox::proxy::http::testing::H2TestClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<std::pair<std::string, std::string>> headers = {
        {":method", "PUT"}, {":scheme", "http"}, {":authority", authority}, {":path", c.target}};
    if (c.content_length) headers.emplace_back("content-length", *c.content_length);
    // With no frames, the headers themselves end the stream.
    const int32_t id = client.submit_request(headers, c.frames.empty());
    for (size_t i = 0; i < c.frames.size(); ++i) {
      client.send_data(id, c.frames[i]);
      if (i + 1 < c.frames.size()) {
        // The head is upstream before the rest of the body is sent.
        exchange(fd, client, [&] { return origin.seen(c.target).has_value(); });
      } else {
        client.end_data(id);
      }
    }
    // Waiting for `closed` covers both a normal answer and a reset.
    exchange(fd, client, [&] { return client.stream(id).closed; });
    const auto& stream = client.stream(id);
    EXPECT_EQ(stream.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(stream.body, "got " + std::to_string(c.origin_body.size()));
    } else {
      // A stream whose body contradicts its declared length is reset with PROTOCOL_ERROR.
      EXPECT_EQ(stream.error_code, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    }
    std::optional<FramingOrigin::Seen> seen;
    // Polls until the origin has stopped reading this request, either whole or with its connection
    // ended.
    EXPECT_TRUE(sandbox_test::eventually([&] {
      seen = origin.seen(c.target);
      return seen && seen->ended;
    }));
    if (!seen) continue;
    EXPECT_EQ(seen->whole, c.whole);
    EXPECT_EQ(seen->content_length, c.origin_length);
    EXPECT_EQ(seen->transfer_encoding, c.origin_coding);
    EXPECT_EQ(seen->body, c.origin_body);
  }
  // Bad streams are reset one by one; the connection is never shut down with GOAWAY.
  EXPECT_FALSE(client.goaway_received());
  ::close(fd);
}

TEST(HttpProxyDecisionLog, OneRecordPerDecidedRequestAndNoneFor400) {
  tandel::testing::TempDir dir;
  std::string log_path = dir.path() + "/decisions.log";
  // Enables the decision log by giving its path in the policy's logging section.
  ProxyFixture proxy(R"({"version":1,"default":"allow","deny":["denied.test"],)"
                     R"("logging":{"decisionLogPath":")" +
                     log_path + R"("}})");
  ASSERT_NE(proxy.ports().http, 0);
  EchoServer echo;
  HttpOrigin origin;
  uint16_t port = proxy.ports().http;
  std::string echo_authority = "127.0.0.1:" + std::to_string(echo.port());
  std::string origin_authority = "127.0.0.1:" + std::to_string(origin.port());

  int fd = connect_loopback(port);
  send_all(fd, "CONNECT " + echo_authority + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_until(fd, "\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  ::close(fd);
  round_trip(port, "CONNECT denied.test:443 HTTP/1.1\r\n\r\n");
  round_trip(port, "GET http://" + origin_authority + "/x HTTP/1.1\r\nConnection: close\r\n\r\n");
  round_trip(port, "GET https://a.test/ HTTP/1.1\r\nConnection: close\r\n\r\n");
  // A request the proxy cannot parse is never decided, so it must leave no record.
  round_trip(port, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");  // 400: no record
  round_trip(port, "CONNECT /no/authority HTTP/1.1\r\n\r\n");       // 400: no record

  // The log is written from a thread of its own: the records follow the answers.
  std::vector<nlohmann::ordered_json> records;
  // Polls because the log is written asynchronously; the assertion of exactly 4 records that
  // follows shows the two 400s added nothing.
  sandbox_test::eventually([&] {
    records = sandbox_test::read_json_lines(log_path);
    return records.size() >= 4;
  });
  ASSERT_EQ(records.size(), 4u);
  const std::vector<std::vector<std::string>> want = {
      {"connect", "allow", "default_allow"},
      {"connect", "deny", "deny_list"},
      {"http", "allow", "default_allow"},
      {"https", "deny", "unsupported_protocol"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i]["protocol"], want[i][0]);
    EXPECT_EQ(records[i]["decision"], want[i][1]);
    EXPECT_EQ(records[i]["reason"], want[i][2]);
  }
  EXPECT_EQ(records[1]["matched_rule"], "denied.test");
  // The unsupported-protocol denial is decided without resolving anything, so the list is empty.
  EXPECT_EQ(records[3]["resolved_ips"], nlohmann::ordered_json::array());
}

// Drives an H2TestClient over a blocking socket until `done` or the peer stops.
template <class Done>
void drive(int fd, tandel::sandbox::proxy::http::testing::H2TestClient& client, Done done) {
  // Up to 2000 rounds. Each flushes the client's output and then blocks in recv, so `done` must
  // come true from received data; there is no time limit. It stops on a failed send, EOF or error,
  // or when receive rejects the data.
  char buf[65536];
  for (int round = 0; round < 2000 && !done(); ++round) {
    std::string out = client.take_output();
    if (!out.empty() && !send_all(fd, out)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    if (!client.receive(std::string_view(buf, static_cast<size_t>(n)))) return;
  }
}

TEST_F(HttpProxyTest, Http2ConnectStreamBesideADeniedOne) {
  ASSERT_NE(proxy_.ports().http, 0);
  int fd = connect_loopback(proxy_.ports().http);
  ASSERT_GE(fd, 0);
  tandel::sandbox::proxy::http::testing::H2TestClient client;
  int32_t tunnel = client.submit_request(
      {{":method", "CONNECT"}, {":authority", "127.0.0.1:" + std::to_string(echo_.port())}}, false);
  int32_t denied =
      client.submit_request({{":method", "CONNECT"}, {":authority", "denied.test:443"}}, false);
  client.send_data(tunnel, "ping over h2");
  // The tunnel's echo must bring back all 12 bytes of "ping over h2" while the denied stream
  // closes alongside it on the same connection.
  drive(fd, client,
        [&] { return client.stream(denied).closed && client.stream(tunnel).body.size() >= 12; });
  EXPECT_EQ(client.stream(denied).status, 403);
  EXPECT_EQ(client.stream(denied).body,
            "Blocked by sandbox network policy\nDestination: denied.test:443\nReason: deny list\n"
            "Matched rule: denied.test\n");
  EXPECT_EQ(client.stream(tunnel).status, 200);
  EXPECT_EQ(client.stream(tunnel).body, "ping over h2");
  // Ending the tunnel's client side makes the echo close, which ends the stream from the proxy's
  // side.
  client.end_data(tunnel);
  drive(fd, client, [&] { return client.stream(tunnel).ended; });
  EXPECT_TRUE(client.stream(tunnel).ended);
  ::close(fd);
}

TEST_F(HttpProxyTest, Http2TunnelEndsWhenItsClientVanishes) {
  ASSERT_NE(proxy_.ports().http, 0);
  // A target that only waits: it sees its connection end once the proxy lets go.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor target(io, {boost::asio::ip::address_v4::loopback(), 0});
  int fd = connect_loopback(proxy_.ports().http);
  ASSERT_GE(fd, 0);
  tandel::sandbox::proxy::http::testing::H2TestClient client;
  int32_t id = client.submit_request(
      {{":method", "CONNECT"},
       {":authority", "127.0.0.1:" + std::to_string(target.local_endpoint().port())}},
      false);
  drive(fd, client, [&] { return client.stream(id).status != 0; });
  ASSERT_EQ(client.stream(id).status, 200);
  // The dial was completed by the kernel's listen queue; it is accepted only now, after the 200.
  boost::asio::ip::tcp::socket peer = target.accept();
  ::close(fd);  // the client vanishes without a word
  timeval limit{10, 0};
  ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  boost::system::error_code ec;
  // With the 10 s limit, a proxy that kept holding the dial makes this read time out and the
  // expectation fail.
  peer.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset)
      << ec.message();
}

TEST_F(HttpProxyTest, StalledTunnelsAndDownloadsWaitWithoutCostAndCompleteOnceCredited) {
  ASSERT_NE(proxy_.ports().http, 0);
  sandbox_http_test::check_stalled_transfers(proxy_.ports().http, proxy_.process().pid(),
                                             origin_.port());
}

TEST_F(HttpProxyTest, AnOriginsEarlyAnswerReachesTheClientWhateverBecomesOfTheUpload) {
  ASSERT_NE(proxy_.ports().http, 0);
  // Passes true so the reset-origin cases run too; on this platform a reset keeps the data that
  // was received before it.
  sandbox_http_test::check_early_answers(proxy_.ports().http, origin_.port(), temp_.path(), true);
}

TEST_F(HttpProxyTest, ClientsUploadingWithoutPauseAfterAnEarlyAnswerAreLetGo) {
  ASSERT_NE(proxy_.ports().http, 0);
  sandbox_http_test::check_fast_uploaders_let_go(proxy_.ports().http, proxy_.process().pid(),
                                                 origin_.port());
}

TEST_F(HttpProxyTest, BadClientsEndOnlyTheirOwnConnections) {
  ASSERT_NE(proxy_.ports().http, 0);
  std::string host = "127.0.0.1:" + std::to_string(origin_.port());
  // A well-behaved client downloads while the others misbehave.
  std::string good_path = temp_.join("good.bin");
  // The good download runs alongside every misbehaving client and must still deliver all 8 MiB.
  std::thread good([&] {
    CommandResult r = curl({"-x", proxy_url(), "-o", good_path, origin_url("/bytes/8388608")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
  });

  std::string malformed = round_trip(proxy_.ports().http, "THIS IS NOT HTTP\r\n\r\n");
  EXPECT_EQ(malformed.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << malformed;
  std::string huge = round_trip(
      proxy_.ports().http,
      "GET http://" + host + "/ HTTP/1.1\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(huge.rfind("HTTP/1.1 431", 0), 0u) << huge.substr(0, 100);
  std::string garbage_h2 = round_trip(
      proxy_.ports().http, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string(100, '\xff'));
  EXPECT_NE(garbage_h2.find('\x07'), std::string::npos);  // a GOAWAY frame came back

  // A flood of HTTP/2 streams: the excess is refused, the connection stays usable.
  {
    int fd = connect_loopback(proxy_.ports().http);
    tandel::sandbox::proxy::http::testing::H2TestClient client;
    std::vector<int32_t> ids;
    // 500 streams exceed the proxy's concurrency limit: the excess is refused, yet at least one is
    // answered with 200.
    for (int i = 0; i < 500; ++i) {
      ids.push_back(client.submit_request(
          {{":method", "GET"}, {":scheme", "http"}, {":authority", host}, {":path", "/flood"}},
          true));
    }
    drive(fd, client, [&] {
      for (int32_t id : ids) {
        if (!client.stream(id).closed) return false;
      }
      return true;
    });
    int answered = 0;
    for (int32_t id : ids) answered += client.stream(id).status == 200 ? 1 : 0;
    EXPECT_GT(answered, 0);
    ::close(fd);
  }

  // A client that vanishes in the middle of its upload.
  {
    int fd = connect_loopback(proxy_.ports().http);
    // Declares 10 MB, sends 100000 bytes, then closes the connection.
    send_all(fd, "POST http://" + host + "/count HTTP/1.1\r\nHost: " + host +
                     "\r\nContent-Length: 10000000\r\n\r\n" + std::string(100000, 'x'));
    ::close(fd);
  }
  // And one that opens HTTP/2 and disappears mid-stream.
  {
    int fd = connect_loopback(proxy_.ports().http);
    tandel::sandbox::proxy::http::testing::H2TestClient client;
    int32_t id = client.submit_request(
        {{":method", "POST"}, {":scheme", "http"}, {":authority", host}, {":path", "/count"}},
        false);
    client.send_data(id, std::string(200000, 'y'));
    // take_output flushes the headers and the 200000 bytes in a single write before the socket is
    // closed.
    send_all(fd, client.take_output());
    ::close(fd);
  }

  good.join();
  EXPECT_EQ(tandel::testing::read_file(good_path).size(), 8388608u);
  CommandResult after = curl({"-x", proxy_url(), origin_url("/still-serving")});
  EXPECT_EQ(after.out.rfind("GET /still-serving\n", 0), 0u) << after.err;
  // A wait of 0 ms returning -1 means the process has not exited.
  EXPECT_EQ(proxy_.process().wait(std::chrono::milliseconds(0)), -1)  // still running
      << proxy_.process().stderr_text();
}

// Sockets the proxy may hold beyond its idle count once clients are gone
// (a connection still being closed).
constexpr int kSocketSlack = 4;

// A proxy that allows everything, and a target whose connections hang.
class HangingTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests rely on dials that never complete, so they are skipped wherever a connect to a
    // full listen queue fails or succeeds immediately.
    if (!target_.hangs()) GTEST_SKIP() << "connects to a full listen queue do not hang here";
    ASSERT_NE(proxy_.ports().http, 0);
    // The socket count taken before any client connects is the baseline for expect_sockets_back.
    idle_sockets_ = open_sockets(pid());
  }
  pid_t pid() { return proxy_.process().pid(); }
  std::string target_authority() const { return "127.0.0.1:" + std::to_string(target_.port()); }
  // The proxy's sockets come back to their idle count within seconds.
  void expect_sockets_back() {
    int open = 0;
    // Retries for up to 5 s and reports the last count seen when it fails.
    EXPECT_TRUE(sandbox_test::eventually(
        [&] { return (open = open_sockets(pid())) <= idle_sockets_ + kSocketSlack; },
        std::chrono::seconds(5)))
        << open << " sockets open, " << idle_sockets_ << " before the clients came";
  }

  sandbox_http_test::HangingTarget target_;
  ProxyFixture proxy_{R"({"default":"allow"})"};
  int idle_sockets_ = 0;
};

TEST_F(HangingTargetTest, Http1ConnectClientsThatLeaveLetTheirDialsGo) {
  constexpr int kClients = 200;
  for (int i = 0; i < kClients; ++i) {
    int fd = connect_loopback(proxy_.ports().http);
    ASSERT_GE(fd, 0);
    // Each client asks for a tunnel to the hanging target and closes at once, while its dial is
    // still pending.
    send_all(fd, "CONNECT " + target_authority() + " HTTP/1.1\r\n\r\n");
    ::close(fd);
  }
  // Every dial has started (or would have); each must end with its client.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  expect_sockets_back();
  // Nothing was written about them on standard error.
  EXPECT_EQ(proxy_.process().stderr_text(), "");
}

TEST_F(HttpProxyTest, Http2RequestWithoutAHostIsAnswered400) {
  ASSERT_NE(proxy_.ports().http, 0);
  int fd = connect_loopback(proxy_.ports().http);
  ASSERT_GE(fd, 0);
  tandel::sandbox::proxy::http::testing::H2TestClient client;
  int32_t id =
      client.submit_request({{":method", "GET"}, {":scheme", "http"}, {":path", "/p"}}, true);
  exchange(fd, client, [&] { return client.stream(id).ended || client.stream(id).closed; });
  EXPECT_EQ(client.stream(id).status, 400);
  EXPECT_EQ(client.stream(id).body, "proxy request error: missing host header");
  // An error code of 0 means the stream ended normally with the 400 answer, not by a reset.
  EXPECT_EQ(client.stream(id).error_code, 0u);
  ::close(fd);
}

TEST_F(HangingTargetTest, Http2ResetStreamsLetTheirDialsGoAndTheExtraStreamIsRefusedAlone) {
  int fd = connect_loopback(proxy_.ports().http);
  ASSERT_GE(fd, 0);
  tandel::sandbox::proxy::http::testing::H2TestClient client;
  auto open_streams = [&](uint32_t n) {
    std::vector<int32_t> ids;
    for (uint32_t i = 0; i < n; ++i) {
      ids.push_back(client.submit_request(
          {{":method", "CONNECT"}, {":authority", target_authority()}}, false));
    }
    return ids;
  };

  // 101 at once: the last is refused, the hundred stay.
  const uint32_t limit = tandel::sandbox::proxy::http::kMaxConcurrentStreams;
  // With a limit of 100, 101 streams open at once: only the last is refused with REFUSED_STREAM.
  std::vector<int32_t> ids = open_streams(limit + 1);
  exchange(fd, client, [&] { return client.stream(ids.back()).closed; });
  EXPECT_EQ(client.stream(ids.back()).error_code, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_FALSE(client.goaway_received());
  ids.pop_back();
  int still_open = 0;
  for (int32_t id : ids) still_open += client.stream(id).closed ? 0 : 1;
  EXPECT_EQ(still_open, static_cast<int>(limit));

  // Five more rounds of a hundred dials, each reset by the client.
  constexpr int kRounds = 5;
  // Rounds 0 to 5 each reset every open stream and pump for 200 ms. The first five then reopen a
  // full hundred, and the last only resets, so 600 dials are reset in all.
  for (int round = 0; round <= kRounds; ++round) {
    for (int32_t id : ids) client.reset_stream(id, NGHTTP2_CANCEL);
    // `done` is always false, so this simply exchanges frames for the full 200 ms.
    exchange(
        fd, client, [] { return false; }, std::chrono::milliseconds(200));
    if (round == kRounds) break;
    ids = open_streams(limit);
    exchange(
        fd, client, [] { return false; }, std::chrono::milliseconds(200));
  }
  EXPECT_FALSE(client.goaway_received());
  expect_sockets_back();
  ::close(fd);
}

TEST_F(HangingTargetTest, AmplifiedHeaderListsAreRefusedAndTheirMemoryReturned) {
  const uint64_t idle = status_bytes(pid(), "VmRSS");
  int fd = connect_loopback(proxy_.ports().http);
  ASSERT_GE(fd, 0);
  tandel::sandbox::proxy::http::testing::H2TestClient client;
  // Each request: one 3 KB dynamic-table entry referenced 4,000 times, a few
  // KB on the wire and 12 MB decoded; its dial hangs, so it stays.
  const std::string value(3000, 'v');
  std::vector<std::pair<std::string, std::string>> headers = {{":method", "CONNECT"},
                                                              {":authority", target_authority()}};
  // 4000 references to a 3000-byte value make 12,000,000 decoded bytes per request from only a few
  // KB on the wire.
  for (int i = 0; i < 4000; ++i) headers.emplace_back("x-fill", value);
  constexpr int kStreams = 20;
  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(client.submit_request(headers, false));
  // Waits until 19 of the 20 streams have closed; the remaining one is expected to stay open on
  // its hanging dial.
  exchange(fd, client, [&] {
    int closed = 0;
    for (int32_t id : ids) closed += client.stream(id).closed ? 1 : 0;
    return closed == kStreams - 1;
  });
  int refused = 0;
  for (int32_t id : ids) {
    refused += client.stream(id).error_code == static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM);
  }
  EXPECT_EQ(refused, kStreams - 1);
  // Without the bound 20 such lists take hundreds of MiB, each in several copies.
  constexpr uint64_t kPeakAllowance = 128ull << 20;
  // VmHWM is the peak resident size, so this also catches a spike that has since been freed.
  EXPECT_LT(status_bytes(pid(), "VmHWM"), idle + kPeakAllowance);

  ::close(fd);
  constexpr uint64_t kAfterAllowance = 16ull << 20;
  uint64_t after = 0;
  // Once the connection closes, resident memory must fall back to within 16 MiB of the baseline
  // within 5 s.
  EXPECT_TRUE(sandbox_test::eventually(
      [&] { return (after = status_bytes(pid(), "VmRSS")) < idle + kAfterAllowance; },
      std::chrono::seconds(5)))
      << "resident " << after << " bytes, " << idle << " before";
}

}  // namespace
