/*
 * Checks the SOCKS5 codec on hand-built byte sequences. It covers the greeting's method choice and
 * errors, the three request address forms and every truncated prefix of each, the request errors,
 * and the layouts of encoded addresses and replies.
 */
#include "sandbox/proxy/socks5/codec.h"

#include <vector>

#include <gtest/gtest.h>

namespace tandel::sandbox::proxy::socks5 {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DecodeGreeting, SelectsNoAuthenticationOrNone) {
  EXPECT_EQ(decode_greeting(Bytes{}).needed, 2u);
  // Two offered methods make the greeting 2 + 2 = 4 bytes.
  EXPECT_EQ(decode_greeting(Bytes{5, 2}).needed, 4u);
  auto offered = decode_greeting(Bytes{5, 2, 1, 0});
  ASSERT_EQ(offered.state, DecodeState::kDone);
  EXPECT_EQ(offered.value.method, kMethodNoAuth);
  auto refused = decode_greeting(Bytes{5, 1, 2});
  ASSERT_EQ(refused.state, DecodeState::kDone);
  EXPECT_EQ(refused.value.method, kMethodNoneAcceptable);

  // {4,1} fails on the version alone, even though no methods follow.
  auto socks4 = decode_greeting(Bytes{4, 1});
  ASSERT_EQ(socks4.state, DecodeState::kError);
  EXPECT_EQ(socks4.error.display(), "SOCKS protocol error: unsupported SOCKS version: 4");
  EXPECT_EQ(decode_greeting(Bytes{5, 0}).error.display(),
            "SOCKS protocol error: no authentication methods");
}

TEST(DecodeRequest, AddressForms) {
  struct Case {
    Bytes bytes;
    std::string host;
    std::uint16_t port;
  };
  // The third case has a 0xFF reserved byte and a zero-length name, and both are accepted.
  const Case cases[] = {
      {{5, 1, 0, 1, 10, 0, 0, 1, 0, 80}, "10.0.0.1", 80},
      {{5, 2, 0, 3, 3, 'a', 'b', 'c', 1, 0xBB}, "abc", 443},
      {{5, 1, 0xFF, 3, 0, 0, 22}, "", 22},
      {{5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}, "::1", 22},
  };
  for (const Case& c : cases) {
    // Every shorter prefix asks for more, never for less than it has.
    for (std::size_t have = 0; have < c.bytes.size(); ++have) {
      // For "abc", prefixes of 0 to 3 bytes ask for 4, 4 bytes ask for 5 (the length byte), 5 to 7
      // ask for 8 (the end of the name), and 8 or 9 ask for 10.
      auto partial = decode_request(std::span(c.bytes).first(have));
      ASSERT_EQ(partial.state, DecodeState::kNeedMore);
      EXPECT_GT(partial.needed, have);
      EXPECT_LE(partial.needed, c.bytes.size());
    }
    auto decoded = decode_request(c.bytes);
    ASSERT_EQ(decoded.state, DecodeState::kDone);
    EXPECT_EQ(decoded.value.host, c.host);
    EXPECT_EQ(decoded.value.port, c.port);
    EXPECT_EQ(decoded.value.address_bytes, Bytes(c.bytes.begin() + 3, c.bytes.end()));
  }
}

TEST(DecodeRequest, Errors) {
  const std::pair<Bytes, const char*> cases[] = {
      {{4, 1, 0, 1}, "unsupported SOCKS version in request: 4"},
      {{5, 1, 0, 2}, "unsupported address type: 2"},
      {{5, 1, 0, 5}, "unsupported address type: 5"},
      {{5, 1, 0, 3, 2, 0xC3, 0x28}, "invalid domain encoding"},
  };
  // The domain case fails with 7 bytes and no port. 0xC3 starts a two-byte UTF-8 sequence and 0x28
  // is not a continuation byte, so the name is rejected as soon as it is complete.
  for (const auto& [bytes, message] : cases) {
    auto decoded = decode_request(bytes);
    ASSERT_EQ(decoded.state, DecodeState::kError) << message;
    // message() is the text without the "SOCKS protocol error: " prefix that display() adds.
    EXPECT_EQ(decoded.error.message(), message);
  }
}

TEST(EncodeReply, Forms) {
  EXPECT_EQ(encode_reply(Reply::kGeneralFailure, unspecified_address()),
            (Bytes{5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
  const boost::asio::ip::tcp::endpoint v4(boost::asio::ip::make_address("10.0.0.1"), 80);
  EXPECT_EQ(encode_socks_address(v4), (Bytes{1, 10, 0, 0, 1, 0, 80}));
  const boost::asio::ip::tcp::endpoint v6(boost::asio::ip::make_address("::1"), 0x1234);
  const Bytes v6_bytes = encode_socks_address(v6);
  ASSERT_EQ(v6_bytes.size(), 19u);
  EXPECT_EQ(v6_bytes[0], 4);
  // Index 16 is the last address byte, the 1 of ::1. Indexes 17 and 18 hold the port.
  EXPECT_EQ(v6_bytes[16], 1);
  EXPECT_EQ(v6_bytes[17], 0x12);
  // The size is 3 reply bytes plus the 19-byte address.
  EXPECT_EQ(encode_reply(Reply::kSucceeded, v6_bytes).size(), 22u);
}

}  // namespace
}  // namespace tandel::sandbox::proxy::socks5
