// Rules written in Unicode against the names clients send: ASCII (punycode)
// names over HTTP/1 (absolute form, Host field, CONNECT) and HTTP/2
// (:authority of CONNECT and GET), which accept nothing else, and over SOCKS5,
// whose domain may also arrive in Unicode.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "http_support.h"
#include "sandbox/proxy/http/testing/h2_test_client.h"
#include "sandbox_support.h"

namespace {

using sandbox_http_test::connect_loopback;
using sandbox_http_test::exchange;
using sandbox_http_test::read_until;
using sandbox_http_test::round_trip;
using sandbox_http_test::send_all;
using sandbox_test::Client;
using sandbox_test::ProxyFixture;
using sandbox_test::socks5_domain_request;
using sandbox_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

enum class Way { kAbsoluteForm, kHostField, kConnect, kHttp2Connect, kHttp2Get, kSocks5 };
constexpr Way kHttpWays[] = {Way::kAbsoluteForm, Way::kHostField, Way::kConnect, Way::kHttp2Connect,
                             Way::kHttp2Get};

const char* way_name(Way way) {
  constexpr const char* kNames[] = {"absolute form",  "Host field", "CONNECT",
                                    "HTTP/2 CONNECT", "HTTP/2 GET", "SOCKS5"};
  return kNames[static_cast<int>(way)];
}

int http1_status(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

int http2_status(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers,
                 bool end_stream) {
  const int fd = connect_loopback(port);
  tandel::sandbox::proxy::http::testing::H2TestClient client;
  const std::int32_t id = client.submit_request(headers, end_stream);
  exchange(fd, client, [&] { return client.stream(id).status != 0 || client.stream(id).closed; });
  ::close(fd);
  return client.stream(id).status;
}

// The proxy's answer to a request for `host` the way `way` sends it: the HTTP
// status, or the SOCKS5 reply code; 0 for no answer.
int answer_status(const ProxyFixture& proxy, Way way, const std::string& host) {
  const std::uint16_t http = proxy.ports().http;
  switch (way) {
    case Way::kAbsoluteForm:
      return http1_status(round_trip(http, "GET http://" + host + "/x HTTP/1.1\r\nHost: " + host +
                                               "\r\nConnection: close\r\n\r\n"));
    case Way::kHostField:
      return http1_status(
          round_trip(http, "GET /x HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
    case Way::kConnect: {
      const int fd = connect_loopback(http);
      send_all(fd, "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n");
      const std::string head = read_until(fd, "\r\n\r\n");
      ::close(fd);
      return http1_status(head);
    }
    case Way::kHttp2Connect:
      return http2_status(http, {{":method", "CONNECT"}, {":authority", host + ":443"}}, false);
    case Way::kHttp2Get:
      return http2_status(
          http, {{":method", "GET"}, {":scheme", "http"}, {":authority", host}, {":path", "/x"}},
          true);
    case Way::kSocks5: {
      Client client(proxy.ports().socks);
      client.send(Bytes{5, 1, 0});
      if (client.read_exact(2) != Bytes{5, 0}) return 0;
      client.send(socks5_domain_request(host, 443));
      const Bytes reply = client.read_exact(2);
      return reply.size() == 2 ? reply[1] : 0;
    }
  }
  return 0;
}

// What an allowed request for a name that does not resolve gets.
int unresolved_status(Way way) {
  switch (way) {
    case Way::kConnect:
    case Way::kHttp2Connect:
      return 502;
    case Way::kSocks5:
      return 4;  // host unreachable
    default:
      return 400;
  }
}

int refused_status(Way way) { return way == Way::kSocks5 ? 2 : 403; }

constexpr char kRules[] = R"(["b\u00fccher.test", "*.M\u00dcller.test"])";
constexpr char kBuecher[] = "b\u00fccher.test";
constexpr char kMueller[] = "*.m\u00fcller.test";

struct Spelling {
  std::string host;
  const char* rule;  // the rule it falls under, or none
  bool socks_only;   // Unicode: HTTP authorities are ASCII
};

const Spelling kSpellings[] = {
    {"xn--bcher-kva.test", kBuecher, false},
    {"XN--BCHER-KVA.TEST.", kBuecher, false},
    {"www.xn--mller-kva.test", kMueller, false},
    {"Www.Xn--Mller-Kva.Test.", kMueller, false},
    {"xn--mller-kva.test", kMueller, false},
    {"bucher.test", nullptr, false},
    {"xn--mller-kva.test.example", nullptr, false},
    {"B\u00dcCHER.test", kBuecher, true},
    {"www.m\u00fcller.test.", kMueller, true},
    {"bu\u0308cher.test", kBuecher, true},  // ü decomposed
};

// Runs every spelling every way against the rules as a deny list (default
// allow) or an allow list (default deny), and checks the decision records,
// which name the rule as written.
void check_spellings(bool deny_list) {
  TempDir dir;
  const std::string log_path = dir.path() + "/decisions.jsonl";
  ProxyFixture proxy(std::string(R"({"default": ")") + (deny_list ? "allow" : "deny") + R"(", ")" +
                     (deny_list ? "deny" : "allow") + R"(": )" + kRules +
                     R"(, "logging": {"decisionLogPath": ")" + log_path + R"("}})");
  ASSERT_NE(proxy.ports().http, 0);
  std::vector<const char*> expected_rules;
  for (const Spelling& spelling : kSpellings) {
    std::vector<Way> ways(std::begin(kHttpWays), std::end(kHttpWays));
    if (spelling.socks_only) ways.clear();
    ways.push_back(Way::kSocks5);
    for (Way way : ways) {
      SCOPED_TRACE(spelling.host + " by " + way_name(way));
      const bool refused = (spelling.rule != nullptr) == deny_list;
      EXPECT_EQ(answer_status(proxy, way, spelling.host),
                refused ? refused_status(way) : unresolved_status(way));
      expected_rules.push_back(spelling.rule);
    }
  }
  std::vector<nlohmann::ordered_json> records;
  sandbox_test::eventually([&] {
    records = sandbox_test::read_json_lines(log_path);
    return records.size() >= expected_rules.size();
  });
  ASSERT_EQ(records.size(), expected_rules.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i].dump());
    const char* rule = expected_rules[i];
    // The sanitised text of the rule as written ("b_cher.test"), not its
    // ASCII form.
    EXPECT_EQ(records[i]["matched_rule"], rule == nullptr ? nlohmann::ordered_json()
                                          : std::string(rule) == kBuecher
                                              ? nlohmann::ordered_json("b_cher.test")
                                              : nlohmann::ordered_json("*.m_ller.test"));
  }
}

TEST(IdnRules, DenyListMeetsEverySpellingEveryWay) { check_spellings(true); }

TEST(IdnRules, AllowListMeetsEverySpellingEveryWay) { check_spellings(false); }

// A name that arrives in Unicode is looked up by the ASCII form it was decided
// on: full-width "ＬＯＣＡＬＨＯＳＴ" is "localhost".
TEST(IdnRules, UnicodeNameIsLookedUpInItsAsciiForm) {
  ProxyFixture proxy(R"({"allow": ["localhost"]})");
  sandbox_test::EchoServer echo;
  Client client(proxy.ports().socks);
  client.send(Bytes{5, 1, 0});
  ASSERT_EQ(client.read_exact(2), (Bytes{5, 0}));
  client.send(
      socks5_domain_request("\uff2c\uff2f\uff23\uff21\uff2c\uff28\uff2f\uff33\uff34", echo.port()));
  const Bytes head = client.read_exact(4);
  ASSERT_EQ(head.size(), 4u);
  EXPECT_EQ(head[1], 0);
  client.read_exact(head[3] == 1 ? 6 : 18);
  client.send(std::string("ping"));
  EXPECT_EQ(client.read_exact(4), (Bytes{'p', 'i', 'n', 'g'}));
}

}  // namespace
