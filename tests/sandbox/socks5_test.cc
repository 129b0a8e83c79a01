// The SOCKS5 server as clients see it: byte-level exchanges for every reply,
// the relay, the decision records, curl as a real client, and clients that
// misbehave.
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/sandbox/sandbox_support.h"

namespace sandbox_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Version 5, one method offered, method 0 (no authentication).
const Bytes kGreeting = {5, 1, 0};
// Version 5 and method 0: the server picked no authentication.
const Bytes kMethodNoAuth = {5, 0};

// Builds an IPv4 request: version, command, reserved, address type 1, four address bytes, then the
// port in network byte order. Port 8080 ends in 0x1F,0x90.
Bytes connect_ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                   std::uint16_t port, std::uint8_t command = 1) {
  return {5,
          command,
          0,
          1,
          a,
          b,
          c,
          d,
          static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port)};
}

// The requested address part of a request: from ATYP on.
Bytes address_part(const Bytes& request) { return Bytes(request.begin() + 3, request.end()); }

Bytes reply(std::uint8_t code, const Bytes& address) {
  Bytes out{5, code, 0};
  out.insert(out.end(), address.begin(), address.end());
  return out;
}

const Bytes kUnspecified = {1, 0, 0, 0, 0, 0, 0};

// Opens a SOCKS5 session through the method selection.
std::unique_ptr<Client> greeted(std::uint16_t port) {
  // Each test session has to pass method selection first; a wrong answer is recorded but the
  // client is still returned.
  auto client = std::make_unique<Client>(port);
  client->send(kGreeting);
  EXPECT_EQ(client->read_exact(2), kMethodNoAuth);
  return client;
}

std::vector<std::string> stderr_lines(SandboxProcess& process) {
  std::vector<std::string> lines;
  std::istringstream in(process.stderr_text());
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Polls for up to ten seconds, since the line may be written after the client already has its
// reply.
bool has_stderr_line(SandboxProcess& process, const std::string& line) {
  return eventually([&] {
    const auto lines = stderr_lines(process);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  });
}

class Socks5Test : public ::testing::Test {
 protected:
  Socks5Test()
      : proxy_(R"({"default": "allow", "deny": ["10.0.0.0/8", "blocked.test"],
                   "allow": ["127.0.0.1", "::1", "localhost", "unresolvable.test",
                             "*.unresolvable.test"]})") {}
  std::uint16_t port() const { return proxy_.ports().socks; }
  SandboxProcess& process() { return proxy_.process(); }
  ProxyFixture proxy_;
};

TEST_F(Socks5Test, GreetingRefusals) {
  {
    Client client(port());
    // Method 0 is chosen even when it is offered after method 2.
    client.send(Bytes{5, 2, 1, 0});  // no-auth offered last
    EXPECT_EQ(client.read_exact(2), kMethodNoAuth);
  }
  {
    Client client(port());
    client.send(Bytes{5, 1, 2});
    // 0xFF means no acceptable method, and the server then closes.
    EXPECT_EQ(client.read_exact(2), (Bytes{5, 0xFF}));
    EXPECT_TRUE(client.peer_closed());
  }
  {
    Client client(port());
    // A version-4 greeting gets no bytes at all before the close.
    client.send(Bytes{4, 1, 0, 80, 127, 0, 0, 1, 0});
    EXPECT_TRUE(client.peer_closed());  // no answer at all
  }
  EXPECT_TRUE(has_stderr_line(process(),
                              "sandbox: SOCKS5 client error: SOCKS protocol error: no acceptable "
                              "authentication method"));
  EXPECT_TRUE(has_stderr_line(
      process(),
      "sandbox: SOCKS5 client error: SOCKS protocol error: unsupported SOCKS version: 4"));
}

TEST_F(Socks5Test, EveryReplyCode) {
  const std::uint16_t refused_port = closed_port();
  const struct {
    Bytes request;
    Bytes expected;
    std::string line;  // the standard-error line, empty for none
  } cases[] = {
      {{5, 1, 0, 2}, reply(1, kUnspecified), "SOCKS protocol error: unsupported address type: 2"},
      {{5, 1, 0, 3, 2, 0xC3, 0x28, 0, 80},
       reply(1, kUnspecified),
       "SOCKS protocol error: invalid domain encoding"},
      {connect_ipv4(10, 0, 0, 1, 80, 2), Bytes{5, 7, 0, 1, 10, 0, 0, 1, 0, 80},
       "SOCKS protocol error: unsupported command: 2"},
      {socks5_domain_request("abc", 443, 2), Bytes{5, 7, 0, 3, 3, 'a', 'b', 'c', 1, 0xBB},
       "SOCKS protocol error: unsupported command: 2"},
      {connect_ipv4(10, 0, 0, 1, 80), Bytes{5, 2, 0, 1, 10, 0, 0, 1, 0, 80},
       "SOCKS policy denied: 10.0.0.1:80 denied by policy"},
      {socks5_domain_request("Blocked.Test.", 443),
       reply(2, address_part(socks5_domain_request("Blocked.Test.", 443))),
       "SOCKS policy denied: Blocked.Test.:443 denied by policy"},
      {connect_ipv4(127, 0, 0, 1, refused_port),
       reply(5, address_part(connect_ipv4(127, 0, 0, 1, refused_port))),
       "SOCKS IO error: failed to connect to 127.0.0.1:" + std::to_string(refused_port) +
           ": Connection refused (os error 111)"},
      {socks5_domain_request("unresolvable.test", 80),
       reply(4, address_part(socks5_domain_request("unresolvable.test", 80))),
       "SOCKS IO error: failed to connect to unresolvable.test:80: could not resolve to any "
       "address"},
      {socks5_domain_request(std::string("x\0.unresolvable.test", 20), 80),
       reply(4, address_part(socks5_domain_request(std::string("x\0.unresolvable.test", 20), 80))),
       "SOCKS IO error: failed to connect to x\\x00.unresolvable.test:80: could not resolve to any "
       "address"},
      {socks5_domain_request("", 80), reply(2, address_part(socks5_domain_request("", 80))),
       "SOCKS policy denied: :80 denied by policy"},
  };
  // Every case uses a fresh session: the reply comes first, then the close, then the error line.
  for (const auto& c : cases) {
    auto client = greeted(port());
    client->send(c.request);
    EXPECT_EQ(client->read_exact(c.expected.size()), c.expected) << c.line;
    EXPECT_TRUE(client->peer_closed()) << c.line;
    EXPECT_TRUE(has_stderr_line(process(), "sandbox: SOCKS5 client error: " + c.line)) << c.line;
  }
}

// The client only shuts its sending side, so the ten-byte failure reply written after the early
// end of input can still be read.
TEST_F(Socks5Test, ClosingAfterTheGreetingGetsTheFailureReplyAttempted) {
  auto client = greeted(port());
  client->shutdown_send();
  EXPECT_EQ(client->read_exact(10), reply(1, kUnspecified));
  EXPECT_TRUE(
      has_stderr_line(process(), "sandbox: SOCKS5 client error: SOCKS IO error: early eof"));
}

// An allowed CONNECT, then megabytes both ways at once, then a half-close
// from the client that the target sees while its answer still arrives.
void relay_echo(std::uint16_t socks_port, const std::string& target_address, const Bytes& request) {
  EchoServer echo(target_address);
  Bytes with_port = request;
  // The request's last two bytes are the port, replaced here with the echo server's port in
  // network byte order.
  with_port[with_port.size() - 2] = static_cast<std::uint8_t>(echo.port() >> 8);
  with_port[with_port.size() - 1] = static_cast<std::uint8_t>(echo.port());
  auto client = greeted(socks_port);
  client->send(with_port);
  const Bytes head = client->read_exact(4);
  ASSERT_EQ(head.size(), 4u);
  EXPECT_EQ(head[1], 0);
  // After the four header bytes, an IPv4 bound address leaves 4+2=6 bytes to read. Anything else
  // is taken as IPv6, leaving 16+2=18.
  const std::size_t address_size = head[3] == 1 ? 6 : 18;
  EXPECT_EQ(head[3], target_address == "::1" ? 4 : 1);
  client->read_exact(address_size);

  // 6 << 20 is 6291456 bytes. Sending on a separate thread while this thread reads keeps both
  // directions moving, since one thread sending it all first could block on full buffers.
  constexpr std::size_t kSize = 6 << 20;
  std::string upload(kSize, '\0');
  // A fixed seed gives the same upload on every run.
  std::mt19937 generator(7);
  for (char& c : upload) c = static_cast<char>(generator());
  std::thread sender([&] {
    client->send(upload);
    client->shutdown_send();
  });
  // read_to_end returns once the echo server's half-close, sent after it saw the client's, is
  // relayed back.
  const std::string echoed = client->read_to_end();
  sender.join();
  EXPECT_EQ(echoed.size(), upload.size());
  // Comparing with a plain bool keeps a mismatch from printing both 6 MiB strings.
  EXPECT_TRUE(echoed == upload);
}

TEST_F(Socks5Test, RelaysAnEchoBothWaysWithHalfClose) {
  relay_echo(port(), "127.0.0.1", connect_ipv4(127, 0, 0, 1, 0));
}

TEST_F(Socks5Test, RelaysToAnIpv6Destination) {
  // Address type 4 with ::1 and a zero port that relay_echo overwrites.
  Bytes request{5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  relay_echo(port(), "::1", request);
}

TEST(Socks5Addresses, UnspecifiedAndMappedAddressesMeetTheRulesOfWhatTheyReach) {
  // Under default allow, a denial here can only come from a deny rule.
  ProxyFixture proxy(R"({"default": "allow", "deny": ["127.0.0.0/8", "10.0.0.0/8"]})");
  // 0.0.0.0 reaches this machine: the loopback deny rule refuses it.
  auto client = greeted(proxy.ports().socks);
  client->send(connect_ipv4(0, 0, 0, 0, 80));
  // Reply code 2: the request was refused by the rules.
  EXPECT_EQ(client->read_exact(2), (Bytes{5, 2}));
  // ::ffff:10.0.0.1 is 10.0.0.1.
  auto mapped = greeted(proxy.ports().socks);
  mapped->send(Bytes{5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1, 0, 80});
  EXPECT_EQ(mapped->read_exact(2), (Bytes{5, 2}));
}

TEST(Socks5Log, RecordsEveryDecisionBeforeAnswering) {
  TempDir dir;
  const std::string log_path = dir.path() + "/decisions.jsonl";
  ProxyFixture proxy(R"({"allow": ["127.0.0.0/8"], "deny": ["*.blocked.test"],
                         "logging": {"decisionLogPath": ")" +
                         log_path + R"("}})",
                     {{"TANDEL_SANDBOX_SESSION_ID", "sbx-test"}});
  EchoServer echo;
  {
    // An allowed session that sends nothing: the echo returns nothing, and the stream ends once
    // the half-close is relayed.
    auto client = greeted(proxy.ports().socks);
    client->send(connect_ipv4(127, 0, 0, 1, echo.port()));
    EXPECT_EQ(client->read_exact(10).at(1), 0);
    client->shutdown_send();
    EXPECT_EQ(client->read_to_end(), "");
  }
  {
    auto client = greeted(proxy.ports().socks);
    client->send(socks5_domain_request("A.Blocked.Test", 443));
    EXPECT_EQ(client->read_exact(2), (Bytes{5, 2}));
    // The record was queued before the refusal; the log's own thread writes it.
    EXPECT_TRUE(eventually([&] {
      const std::string text = read_file(log_path);
      return std::count(text.begin(), text.end(), '\n') == 2;
    }));
  }
  {
    auto client = greeted(proxy.ports().socks);  // BIND is not decided
    client->send(connect_ipv4(10, 0, 0, 1, 80, 2));
    // Reply 7 to BIND. No record is added, which the count of two below confirms.
    EXPECT_EQ(client->read_exact(2), (Bytes{5, 7}));
  }
  const std::vector<nlohmann::ordered_json> records = read_json_lines(log_path);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(keys_of(records[0]),
            (std::vector<std::string>{"timestamp", "session_id", "pid", "url", "url_hash", "host",
                                      "host_hash", "port", "protocol", "resolved_ips", "decision",
                                      "reason", "matched_rule", "matched_rule_hash"}));
  EXPECT_EQ(records[0]["session_id"], "sbx-test");
  EXPECT_EQ(records[0]["protocol"], "socks5");
  // The URL uses the socks5 scheme with the numeric target as requested.
  EXPECT_EQ(records[0]["url"], "socks5://127.0.0.1:" + std::to_string(echo.port()));
  EXPECT_EQ(records[0]["resolved_ips"].size(), 1u);
  EXPECT_EQ(records[0]["decision"], "allow");
  EXPECT_EQ(records[0]["reason"], "allow_list");
  EXPECT_EQ(records[0]["matched_rule"], "127.0.0.0_8");
  // The host is logged lowercased although the request used "A.Blocked.Test".
  EXPECT_EQ(records[1]["host"], "a.blocked.test");
  EXPECT_EQ(records[1]["decision"], "deny");
  EXPECT_EQ(records[1]["reason"], "deny_list");
  EXPECT_EQ(records[1]["matched_rule"], "*.blocked.test");
  // The denied name is not resolved, so its address list is empty.
  EXPECT_EQ(records[1]["resolved_ips"], nlohmann::ordered_json::array());
}

TEST(Socks5Curl, FetchesThroughSocks5h) {
  ProxyFixture proxy(R"({"allow": ["127.0.0.1"]})");
  HttpTarget target("hello through socks");
  // With socks5h, curl sends the host name to the proxy rather than resolving it itself.
  const std::string proxy_url = "socks5h://127.0.0.1:" + std::to_string(proxy.ports().socks);
  const std::string base = "curl -s --max-time 10 -x " + proxy_url + " ";
  EXPECT_EQ(run_shell(base + "http://127.0.0.1:" + std::to_string(target.port()) + "/"),
            "hello through socks");
  // A destination the policy refuses fails in curl; the proxy says why.
  EXPECT_EQ(run_shell(base + "-o /dev/null -w '%{http_code}' http://127.0.0.2:" +
                      std::to_string(target.port()) + "/"),
            "000");
  EXPECT_TRUE(has_stderr_line(proxy.process(),
                              "sandbox: SOCKS5 client error: SOCKS policy denied: "
                              "127.0.0.2:" +
                                  std::to_string(target.port()) + " denied by policy"));
}

TEST(Socks5Robustness, MisbehavingClientsLeaveTheListenerServing) {
  ProxyFixture proxy(R"({"default": "allow"})");
  const std::uint16_t port = proxy.ports().socks;
  EchoServer echo;
  const Bytes good_request = connect_ipv4(127, 0, 0, 1, echo.port());
  // Prefixes of a whole session at which clients vanish.
  Bytes session = kGreeting;
  session.insert(session.end(), good_request.begin(), good_request.end());

  // Each round keeps one client stalled, sends 1 to 64 random bytes on another, and cuts the
  // session short on a third: 40 stalled clients and 80 threads in all.
  constexpr int kClients = 40;
  std::vector<std::unique_ptr<Client>> stalled;
  std::vector<std::thread> threads;
  std::mt19937 generator(11);
  for (int i = 0; i < kClients; ++i) {
    stalled.push_back(std::make_unique<Client>(port));
    stalled.back()->send(Bytes{5});  // mid-greeting, then silence
    std::string garbage(1 + generator() % 64, '\0');
    for (char& c : garbage) c = static_cast<char>(generator());
    threads.emplace_back([port, garbage] {
      Client client(port);
      client.send(garbage);
      client.close();
    });
    const std::size_t cut = generator() % session.size();
    threads.emplace_back([port, prefix = Bytes(session.begin(), session.begin() + cut)] {
      Client client(port);
      if (!prefix.empty()) client.send(prefix);
      client.close();
    });
  }
  for (auto& thread : threads) thread.join();

  // After all the misbehaving clients, a fresh session must still relay data.
  auto client = greeted(port);
  client->send(good_request);
  EXPECT_EQ(client->read_exact(2), (Bytes{5, 0}));
  // The rest of the IPv4 reply: reserved byte, address type, address and port.
  client->read_exact(8);
  client->send(std::string("still serving"));
  client->shutdown_send();
  EXPECT_EQ(client->read_to_end(), "still serving");
  EXPECT_EQ(proxy.process().wait(std::chrono::milliseconds(10)), -1);
}

}  // namespace
}  // namespace sandbox_test

namespace sandbox_test {
namespace {

TEST(Socks5Robustness, RunningOutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
  // prlimit caps the proxy at 64 descriptors, and the 80 clients below go past that.
  ProxyFixture proxy(R"({"default": "allow"})", {}, {"/usr/bin/prlimit", "--nofile=64:64", "--"});
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 80; ++i) clients.push_back(std::make_unique<Client>(proxy.ports().socks));
  const std::string line = "sandbox: SOCKS5 accept error: Too many open files (os error 24)";
  ASSERT_TRUE(has_stderr_line(proxy.process(), line)) << proxy.process().stderr_text();
  // The accept error count is taken after 1.5 s of holding all 80 clients open.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto lines = stderr_lines(proxy.process());
  // A loop that spins writes thousands of lines in that time; one that
  // pauses a second between attempts writes a handful.
  EXPECT_LT(std::count(lines.begin(), lines.end(), line), 10);
  // Closing the clients frees descriptors; the proxy has to resume accepting and relay a new
  // session.
  clients.clear();
  EchoServer echo;
  auto client = greeted(proxy.ports().socks);
  client->send(connect_ipv4(127, 0, 0, 1, echo.port()));
  EXPECT_EQ(client->read_exact(10).at(1), 0);
}

}  // namespace
}  // namespace sandbox_test
