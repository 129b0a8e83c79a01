/*
 * Exercises H2ServerSession against the in-process H2TestClient, with no sockets: `pump` shuttles
 * bytes between the two until both fall silent, and `events_of` drains the server's events,
 * keeping one kind. Each test builds a fresh session, drives requests, responses and body bytes
 * through it, then checks the events, the client's view of each stream and sometimes the raw
 * frames the server wrote. Because `events_of` empties the whole event queue, events of other
 * kinds taken in the same call are lost, so the order of pumps and event reads within a test
 * matters.
 */
#include "sandbox/proxy/http/h2_session.h"

#include <gtest/gtest.h>

#include "sandbox/proxy/http/preface.h"
#include "sandbox/proxy/http/testing/h2_test_client.h"

namespace tandel::sandbox::proxy::http {
namespace {

using testing::H2TestClient;

// Moves frames both ways until neither side has anything left to send.
void pump(H2TestClient& client, H2ServerSession& server) {
  // The round cap turns a session pair that never settles into a test failure instead of a hang;
  // ASSERT_* in this void helper only returns from it, and the caller's own checks then fail.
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
    // Quiet only when neither side produced anything in the same round; output one side just
    // received may still cause a reply in the next round.
    if (to_server.empty() && to_client->empty()) return;
  }
  FAIL() << "frames kept flowing";
}

// Takes every pending event, not only those of `kind`; the others are dropped, so a later call
// sees only events produced after this one.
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
  // The GET ends its stream with the head; the CONNECT stays open so tunnel bytes can follow in
  // both directions.
  int32_t get = client.submit_request({{":method", "GET"},
                                       {":scheme", "http"},
                                       {":authority", "example.com:8080"},
                                       {":path", "/a?b=1"},
                                       {"x-test", "1"}},
                                      true);
  int32_t connect =
      client.submit_request({{":method", "CONNECT"}, {":authority", "example.com:443"}}, false);
  pump(client, **server);
  // Draining here also discards any other events from this pump, so the later kData check sees
  // only bytes sent after it.
  std::vector<H2Event> requests = events_of(**server, H2Event::Kind::kRequest);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].stream_id, get);
  EXPECT_EQ(requests[0].head.method, "GET");
  // A plain request's target is rebuilt as scheme, "://", authority and path; the CONNECT target
  // below is the authority alone.
  EXPECT_EQ(requests[0].head.target, "http://example.com:8080/a?b=1");
  EXPECT_EQ(requests[0].head.fields, (HeaderList{{"x-test", "1"}}));
  EXPECT_EQ(requests[1].head.method, "CONNECT");
  EXPECT_EQ(requests[1].head.target, "example.com:443");

  // The response fields are given in mixed case with a connection-specific field; the client's
  // view below shows them lower-cased and without "Connection".
  ASSERT_TRUE(
      (*server)
          ->submit_response(get, 200, {{"Content-Type", "text/plain"}, {"Connection", "x"}}, false)
          .ok());
  (*server)->send_data(get, "hello ");
  (*server)->send_data(get, "world");
  (*server)->end_data(get);
  ASSERT_TRUE((*server)->submit_response(connect, 200, {}, false).ok());
  // Tunnel bytes from the client are sent only after the server answered the CONNECT.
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

// The client keeps its side of the CONNECT open, so after the complete 403 body `finish_stream`
// must reset the stream; error code 0 is NO_ERROR.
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

// The stream and the connection windows are both kH2WindowSize, so of the 3 MiB the client queues
// only one window can arrive before `consume` returns credit.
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

// Each input is malformed after a valid preface or in place of it; the test accepts either an
// error from `receive` or a GOAWAY the client can parse from the output.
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
    // Besides an error or a GOAWAY, a session that no longer counts itself alive also passes.
    EXPECT_TRUE(!st.ok() || !(*server)->alive() || goaway);
  }
}

// Each `n` gives a different authority, so the requests built from it differ.
std::vector<std::pair<std::string, std::string>> connect_request(int n) {
  return {{":method", "CONNECT"}, {":authority", "host" + std::to_string(n) + ".test:443"}};
}

// A HEADERS frame opening `stream_id` with a CONNECT request, encoded
// without touching the HPACK dynamic table: a stream the client's own session
// would hold back once the server has announced its limit.
std::string raw_connect_headers(int32_t stream_id) {
  // At 14 bytes the authority keeps the whole header block (25 bytes) under 256, which the
  // one-byte length below needs.
  const std::string authority = "extra.test:443";
  std::string block;
  block += '\x02';  // literal without indexing, name ":method" (static index 2)
  block += static_cast<char>(7);
  block += "CONNECT";
  block += '\x01';  // literal without indexing, name ":authority" (static index 1)
  block += static_cast<char>(authority.size());
  block += authority;
  std::string frame;
  // The frame header is a 24-bit length whose two high bytes are zero, then type, flags and a
  // big-endian stream id.
  frame += '\0';
  frame += '\0';
  frame += static_cast<char>(block.size());
  frame += '\x01';  // HEADERS
  frame += '\x04';  // END_HEADERS
  for (int shift = 24; shift >= 0; shift -= 8)
    frame += static_cast<char>((stream_id >> shift) & 0xff);
  return frame + block;
}

struct RawFrame {
  uint8_t type;
  int32_t stream_id;
  uint32_t first_word;  // RST_STREAM's error code
};

// Splits a byte string into 9-byte frame headers, skipping each payload by its 24-bit length;
// trailing bytes shorter than a header are ignored.
std::vector<RawFrame> frames_of(const std::string& bytes) {
  std::vector<RawFrame> frames;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  for (size_t at = 0; at + 9 <= bytes.size();) {
    const size_t length = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
    RawFrame frame{static_cast<uint8_t>(byte(at + 3)),
                   static_cast<int32_t>(((byte(at + 5) & 0x7f) << 24) | (byte(at + 6) << 16) |
                                        (byte(at + 7) << 8) | byte(at + 8)),
                   0};
    // The first payload word is read only when the payload has at least 4 bytes and they are all
    // in the buffer; otherwise it stays 0.
    if (length >= 4 && at + 13 <= bytes.size()) {
      frame.first_word =
          (byte(at + 9) << 24) | (byte(at + 10) << 16) | (byte(at + 11) << 8) | byte(at + 12);
    }
    frames.push_back(frame);
    at += 9 + length;
  }
  return frames;
}

TEST(H2ServerSession, TheStreamBeyondTheLimitIsRefusedAlone) {
  auto server = H2ServerSession::create();
  ASSERT_TRUE(server.ok());
  H2TestClient client;
  // After this pump the client has seen the server's SETTINGS and holds back any stream beyond the
  // announced limit itself.
  pump(client, **server);  // settings exchanged and acknowledged
  EXPECT_EQ(client.peer_max_concurrent_streams(), kMaxConcurrentStreams);
  std::vector<int32_t> ids;
  for (uint32_t i = 0; i < kMaxConcurrentStreams; ++i) {
    ids.push_back(client.submit_request(connect_request(static_cast<int>(i)), false));
  }
  pump(client, **server);
  EXPECT_EQ(events_of(**server, H2Event::Kind::kRequest).size(), kMaxConcurrentStreams);

  // Client stream ids are odd and rise by 2, so this is the next id after the last opened one.
  const int32_t extra = ids.back() + 2;
  // The hand-encoded HEADERS bypasses the client's own limit, so the server sees the stream beyond
  // the limit.
  ASSERT_TRUE((*server)->receive(raw_connect_headers(extra)).ok());
  EXPECT_TRUE(events_of(**server, H2Event::Kind::kRequest).empty());
  Result<std::string> answer = (*server)->take_output();
  ASSERT_TRUE(answer.ok());
  std::vector<RawFrame> frames = frames_of(*answer);
  // A single RST_STREAM and no GOAWAY: only the extra stream is refused and the session stays
  // alive.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, NGHTTP2_RST_STREAM);
  EXPECT_EQ(frames[0].stream_id, extra);
  EXPECT_EQ(frames[0].first_word, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_TRUE((*server)->alive());
}

TEST(H2ServerSession, StreamsSentBeforeTheLimitWasSeenAreRefusedBeyondIt) {
  auto server = H2ServerSession::create();
  ASSERT_TRUE(server.ok());
  H2TestClient client;
  std::vector<int32_t> ids;
  // Submitted before any pump, so the client has not yet learned the limit and sends
  // kMaxConcurrentStreams + 1 streams at once.
  for (uint32_t i = 0; i <= kMaxConcurrentStreams; ++i) {
    ids.push_back(client.submit_request(connect_request(static_cast<int>(i)), false));
  }
  pump(client, **server);
  EXPECT_EQ(events_of(**server, H2Event::Kind::kRequest).size(), kMaxConcurrentStreams);
  EXPECT_FALSE(client.goaway_received());
  EXPECT_EQ(client.stream(ids.back()).error_code, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  // Only the last stream is refused; every earlier one stays open.
  for (size_t i = 0; i + 1 < ids.size(); ++i) ASSERT_FALSE(client.stream(ids[i]).closed) << i;

  // A stream that ends makes room for the next.
  client.reset_stream(ids[0], NGHTTP2_CANCEL);
  pump(client, **server);
  int32_t next = client.submit_request(connect_request(1000), false);
  pump(client, **server);
  EXPECT_EQ(events_of(**server, H2Event::Kind::kRequest).size(), 1u);
  EXPECT_FALSE(client.stream(next).closed);
}

// Uses no HeaderBudget, so only the per-connection bound applies: one amplified head of about
// 12,000,000 decoded bytes fits under 16 MiB, a second would pass it.
TEST(H2ServerSession, HeaderBytesHeldPerConnectionAreBounded) {
  auto server = H2ServerSession::create();
  ASSERT_TRUE(server.ok());
  H2TestClient client;
  // One dynamic-table entry of about 3 KB referenced 4,000 times: a few KB
  // on the wire, about 12 MB decoded.
  const std::string value(3000, 'v');
  // Every field repeats one name and value, so the client's HPACK encoder can send most of them as
  // references to a single table entry.
  auto amplified = [&](int n) {
    std::vector<std::pair<std::string, std::string>> headers = connect_request(n);
    for (int i = 0; i < 4000; ++i) headers.emplace_back("x-fill", value);
    return headers;
  };
  const int32_t first = client.submit_request(amplified(1), false);
  const int32_t second = client.submit_request(amplified(2), false);
  pump(client, **server);
  std::vector<H2Event> requests = events_of(**server, H2Event::Kind::kRequest);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].stream_id, first);
  EXPECT_GE(requests[0].header_bytes, 4000u * value.size());
  // The refused second request's partial bytes are not left in the count; only the accepted head
  // is held.
  EXPECT_EQ((*server)->held_header_bytes(), requests[0].header_bytes);
  EXPECT_EQ(client.stream(second).error_code, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_FALSE(client.stream(first).closed);
  EXPECT_FALSE(client.goaway_received());

  // The head stays counted after its stream closes, until it is let go.
  client.reset_stream(first, NGHTTP2_CANCEL);
  pump(client, **server);
  // Closing the stream does not release the head; only `release_header_bytes` does, after which a
  // third amplified request fits again.
  EXPECT_EQ((*server)->held_header_bytes(), requests[0].header_bytes);
  (*server)->release_header_bytes(requests[0].header_bytes);
  EXPECT_EQ((*server)->held_header_bytes(), 0u);
  const int32_t third = client.submit_request(amplified(3), false);
  pump(client, **server);
  EXPECT_EQ(events_of(**server, H2Event::Kind::kRequest).size(), 1u);
  EXPECT_FALSE(client.stream(third).closed);
}

TEST(H2ServerSession, RequestHeadsAreCheckedAndOneWithoutAHostGoesThrough) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers get = {{":method", "GET"}, {":scheme", "http"}, {":path", "/p"}};
  // Appends fields after the GET's pseudo-headers, which is how the pseudo-header-after-a-field
  // and duplicate cases are built.
  auto with = [&](Headers extra) {
    Headers headers = get;
    headers.insert(headers.end(), extra.begin(), extra.end());
    return headers;
  };
  const struct {
    const char* name;
    Headers headers;
    bool accepted;
  } cases[] = {
      {"no authority and no host", get, true},
      {"host only", with({{"host", "a.test"}}), true},
      {"te trailers", with({{"te", "Trailers"}}), true},
      {"asterisk for OPTIONS", {{":method", "OPTIONS"}, {":scheme", "http"}, {":path", "*"}}, true},
      {"CR LF in a value", with({{"x-split", "a\r\nx-smuggled: 1"}}), false},
      {"NUL in a value", with({{"x-nul", std::string("a\0b", 3)}}), false},
      {"connection-specific field", with({{"connection", "close"}}), false},
      {"transfer-encoding", with({{"transfer-encoding", "chunked"}}), false},
      {"te other than trailers", with({{"te", "gzip"}}), false},
      {"bad host", with({{"host", "a b"}}), false},
      {"no path", {{":method", "GET"}, {":scheme", "http"}, {":authority", "a.test"}}, false},
      {"path not starting with /",
       {{":method", "GET"}, {":scheme", "http"}, {":path", "p"}, {":authority", "a.test"}},
       false},
      {"pseudo-header after a field", with({{"x-a", "1"}, {":authority", "a.test"}}), false},
      {"pseudo-header twice", with({{":path", "/q"}}), false},
      {"unknown pseudo-header", with({{":protocol", "websocket"}}), false},
      {"CONNECT with a path",
       {{":method", "CONNECT"}, {":authority", "a.test:443"}, {":path", "/"}},
       false},
      {"CONNECT without authority", {{":method", "CONNECT"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session per case keeps one case's refusal or table state from affecting the next.
    auto server = H2ServerSession::create();
    ASSERT_TRUE(server.ok());
    H2TestClient client;
    // The head ends the stream, so an accepted request stays half-closed rather than closed while
    // no response is sent.
    const int32_t id = client.submit_request(c.headers, true);
    pump(client, **server);
    std::vector<H2Event> requests = events_of(**server, H2Event::Kind::kRequest);
    EXPECT_EQ(requests.size(), c.accepted ? 1u : 0u);
    EXPECT_FALSE(client.goaway_received());
    if (c.accepted) {
      EXPECT_FALSE(client.stream(id).closed);
    } else {
      // A rejected head resets only its stream with PROTOCOL_ERROR; the case loop also checks that
      // no GOAWAY came.
      EXPECT_EQ(client.stream(id).error_code, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    }
  }

  // Without a host the request reaches the proxy, which answers it 400.
  auto server = H2ServerSession::create();
  ASSERT_TRUE(server.ok());
  H2TestClient client;
  client.submit_request(get, true);
  pump(client, **server);
  std::vector<H2Event> requests = events_of(**server, H2Event::Kind::kRequest);
  ASSERT_EQ(requests.size(), 1u);
  // The session lets the host-less GET through; the failure comes from resolving its target.
  Result<ProxyTarget> target = resolve_plain_target(requests[0].head);
  ASSERT_FALSE(target.ok());
  EXPECT_EQ(target.error().message(), "missing host header");
}

TEST(H2ServerSession, ADeclaredContentLengthIsHeldToTheBody) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Builds a complete PUT head and appends extra fields, here the content-length variants.
  auto put = [](Headers extra) {
    Headers headers = {
        {":method", "PUT"}, {":scheme", "http"}, {":authority", "h"}, {":path", "/"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return headers;
  };
  const struct {
    const char* name;
    Headers headers;
    std::vector<std::string> frames;  // DATA frames; the last ends the stream
    bool served;                      // a kRequest event came
    std::optional<uint64_t> length;   // as the event gives it
    std::string passed_on;            // the body bytes given out as kData
    bool ended;                       // a kEndStream event came; else the stream is reset
  } cases[] = {
      {"length matches",
       put({{"content-length", "11"}}),
       {"hello", " world"},
       true,
       11,
       "hello world",
       true},
      {"no length", put({}), {"hello", " world"}, true, std::nullopt, "hello world", true},
      {"empty body, length 0", put({{"content-length", "0"}}), {}, true, 0, "", true},
      {"empty body, length 0, ended by DATA",
       put({{"content-length", "0"}}),
       {""},
       true,
       0,
       "",
       true},
      // The bytes past the length, and the end, never come out.
      {"too long in one frame",
       put({{"content-length", "5"}}),
       {"hello world"},
       true,
       5,
       "",
       false},
      {"too long in a later frame",
       put({{"content-length", "5"}}),
       {"hello", " world"},
       true,
       5,
       "hello",
       false},
      {"too short", put({{"content-length", "11"}}), {"hello"}, true, 11, "hello", false},
      {"a length but the head ends the stream",
       put({{"content-length", "3"}}),
       {},
       false,
       std::nullopt,
       "",
       false},
      {"not digits", put({{"content-length", "+5"}}), {"hello"}, false, std::nullopt, "", false},
      {"two lengths",
       put({{"content-length", "5"}, {"content-length", "5"}}),
       {"hello"},
       false,
       std::nullopt,
       "",
       false},
      {"beyond 64 bits",
       put({{"content-length", "18446744073709551616"}}),
       {"hello"},
       false,
       std::nullopt,
       "",
       false},
      // Tunnel bytes are not a body.
      {"CONNECT",
       {{":method", "CONNECT"}, {":authority", "h:443"}, {"content-length", "1"}},
       {"tunnel"},
       true,
       std::nullopt,
       "tunnel",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = H2ServerSession::create();
    ASSERT_TRUE(server.ok());
    H2TestClient client;
    // With no DATA frames the head itself ends the stream.
    const int32_t id = client.submit_request(c.headers, c.frames.empty());
    std::vector<H2Event> events;
    // Collects every event after each step, so events from the head and from each DATA frame are
    // all kept.
    auto take = [&] {
      pump(client, **server);
      for (H2Event& e : (*server)->take_events()) events.push_back(std::move(e));
    };
    take();
    for (size_t i = 0; i < c.frames.size(); ++i) {
      client.send_data(id, c.frames[i]);
      // The end of the stream is sent after the last DATA frame's bytes, so the final check runs
      // once the whole body is in.
      if (i + 1 == c.frames.size()) client.end_data(id);
      take();
    }
    bool served = false;
    bool ended = false;
    std::optional<uint64_t> length;
    std::string passed_on;
    for (const H2Event& e : events) {
      if (e.kind == H2Event::Kind::kRequest) {
        served = true;
        length = e.content_length;
      }
      if (e.kind == H2Event::Kind::kData) passed_on += e.data;
      if (e.kind == H2Event::Kind::kEndStream) ended = true;
    }
    EXPECT_EQ(served, c.served);
    // The declared length comes only from the kRequest event; cases with no request or no length
    // both expect nullopt.
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(passed_on, c.passed_on);
    EXPECT_EQ(ended, c.ended);
    EXPECT_FALSE(client.goaway_received());
    // When no kEndStream came, the stream must have been reset with PROTOCOL_ERROR, whether for a
    // bad head or a body not matching its length.
    if (!c.ended) {
      EXPECT_EQ(client.stream(id).error_code, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    }
  }
}

}  // namespace
}  // namespace tandel::sandbox::proxy::http
