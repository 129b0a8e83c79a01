#include "sandbox/proxy/http/h2_session.h"

#include <gtest/gtest.h>

#include "sandbox/proxy/http/preface.h"
#include "sandbox/proxy/http/testing/h2_test_client.h"

namespace tandel::sandbox::proxy::http {
namespace {

using testing::H2TestClient;

// Moves frames both ways until neither side has anything left to send.
void pump(H2TestClient& client, H2ServerSession& server) {
  for (int round = 0; round < 100; ++round) {
    std::string to_server = client.take_output();
    if (!to_server.empty()) {
      ASSERT_TRUE(server.receive(to_server).ok());
    }
    Result<std::string> to_client = server.take_output();
    ASSERT_TRUE(to_client.ok());
    if (!to_client->empty()) {
      ASSERT_TRUE(client.receive(*to_client));
    }
    if (to_server.empty() && to_client->empty()) return;
  }
  FAIL() << "frames kept flowing";
}

std::vector<H2Event> events_of(H2ServerSession& server, H2Event::Kind kind) {
  std::vector<H2Event> out;
  for (H2Event& e : server.take_events()) {
    if (e.kind == kind) out.push_back(std::move(e));
  }
  return out;
}

TEST(H2ServerSession, RequestsBecomeHeadsAndResponsesGoBack) {
  auto server = H2ServerSession::create();
  ASSERT_TRUE(server.ok());
  H2TestClient client;
  int32_t get = client.submit_request({{":method", "GET"},
                                       {":scheme", "http"},
                                       {":authority", "example.com:8080"},
                                       {":path", "/a?b=1"},
                                       {"x-test", "1"}},
                                      true);
  int32_t connect =
      client.submit_request({{":method", "CONNECT"}, {":authority", "example.com:443"}}, false);
  pump(client, **server);
  std::vector<H2Event> requests = events_of(**server, H2Event::Kind::kRequest);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].stream_id, get);
  EXPECT_EQ(requests[0].head.method, "GET");
  EXPECT_EQ(requests[0].head.target, "http://example.com:8080/a?b=1");
  EXPECT_EQ(requests[0].head.fields, (HeaderList{{"x-test", "1"}}));
  EXPECT_EQ(requests[1].head.method, "CONNECT");
  EXPECT_EQ(requests[1].head.target, "example.com:443");

  ASSERT_TRUE(
      (*server)
          ->submit_response(get, 200, {{"Content-Type", "text/plain"}, {"Connection", "x"}}, false)
          .ok());
  (*server)->send_data(get, "hello ");
  (*server)->send_data(get, "world");
  (*server)->end_data(get);
  ASSERT_TRUE((*server)->submit_response(connect, 200, {}, false).ok());
  client.send_data(connect, "tunnel bytes");
  pump(client, **server);
  EXPECT_EQ(client.stream(get).status, 200);
  EXPECT_EQ(client.stream(get).body, "hello world");
  EXPECT_TRUE(client.stream(get).ended);
  EXPECT_EQ(client.stream(get).headers,
            (std::vector<std::pair<std::string, std::string>>{{"content-type", "text/plain"}}));
  std::vector<H2Event> data = events_of(**server, H2Event::Kind::kData);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].stream_id, connect);
  EXPECT_EQ(data[0].data, "tunnel bytes");
}

TEST(H2ServerSession, AFinishedStreamStopsAPeerStillSending) {
  auto server = H2ServerSession::create();
  ASSERT_TRUE(server.ok());
  H2TestClient client;
  int32_t id = client.submit_request({{":method", "CONNECT"}, {":authority", "h:443"}}, false);
  client.send_data(id, "early");
  pump(client, **server);
  ASSERT_TRUE((*server)->submit_response(id, 403, {}, false).ok());
  (*server)->send_data(id, "refused");
  (*server)->end_data(id);
  (*server)->finish_stream(id);
  pump(client, **server);
  EXPECT_EQ(client.stream(id).body, "refused");
  EXPECT_TRUE(client.stream(id).closed);
  EXPECT_EQ(client.stream(id).error_code, 0u);
}

TEST(H2ServerSession, UnacknowledgedBodyStopsTheSender) {
  auto server = H2ServerSession::create();
  ASSERT_TRUE(server.ok());
  H2TestClient client;
  int32_t id = client.submit_request(
      {{":method", "POST"}, {":scheme", "http"}, {":authority", "h"}, {":path", "/"}}, false);
  client.send_data(id, std::string(3 * kH2WindowSize, 'x'));
  pump(client, **server);
  size_t received = 0;
  for (const H2Event& e : events_of(**server, H2Event::Kind::kData)) received += e.data.size();
  // The client may send one window; nothing more arrives until the bytes are consumed.
  EXPECT_EQ(received, kH2WindowSize);
  (*server)->consume(id, received);
  pump(client, **server);
  received = 0;
  for (const H2Event& e : events_of(**server, H2Event::Kind::kData)) received += e.data.size();
  EXPECT_EQ(received, kH2WindowSize);
}

TEST(H2ServerSession, BadFramesEndTheConnection) {
  const std::string cases[] = {
      std::string(kHttp2Preface) + std::string("\x00\x00\x04\x09\x00\x00\x00\x00\x01garb", 13),
      std::string(kHttp2Preface) + std::string(64, '\xff'),
      "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n",
  };
  for (const std::string& bytes : cases) {
    auto server = H2ServerSession::create();
    ASSERT_TRUE(server.ok());
    Status st = (*server)->receive(bytes);
    Result<std::string> out = (*server)->take_output();
    H2TestClient peer;
    bool goaway = out.ok() && peer.receive(*out) && peer.goaway_received();
    EXPECT_TRUE(!st.ok() || goaway);
    EXPECT_TRUE(!st.ok() || !(*server)->alive() || goaway);
  }
}

}  // namespace
}  // namespace tandel::sandbox::proxy::http
