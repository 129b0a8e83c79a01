// The SOCKS5 messages the server reads and writes (RFC 1928: no
// authentication, CONNECT only), as pure functions over bytes.
//
// The decoders take the bytes read so far and answer: done (with the value),
// need more (with the total number of bytes the message needs so far), or an
// error. They never read past the message, so a caller that reads exactly the
// missing bytes leaves whatever follows on the connection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "sandbox/proxy/proxy_error.h"

namespace tandel::sandbox::proxy::socks5 {

enum class SocksErrorKind : std::uint8_t { kIo = 0, kProtocol = 1, kPolicyDenied = 2 };
inline constexpr std::string_view kSocksErrorPrefixes[] = {
    "SOCKS IO error: ", "SOCKS protocol error: ", "SOCKS policy denied: "};

class SocksError : public KindedError<SocksErrorKind, kSocksErrorPrefixes> {
 public:
  using Kind = SocksErrorKind;
  using KindedError::KindedError;
  static SocksError io(std::string message) { return {Kind::kIo, std::move(message)}; }
  static SocksError protocol(std::string message) { return {Kind::kProtocol, std::move(message)}; }
};

inline constexpr std::uint8_t kVersion = 0x05;
inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodNoneAcceptable = 0xFF;
inline constexpr std::uint8_t kCommandConnect = 0x01;
inline constexpr std::uint8_t kAddressIpv4 = 0x01;
inline constexpr std::uint8_t kAddressDomain = 0x03;
inline constexpr std::uint8_t kAddressIpv6 = 0x04;

enum class Reply : std::uint8_t {
  kSucceeded = 0x00,
  kGeneralFailure = 0x01,
  kNotAllowed = 0x02,
  kHostUnreachable = 0x04,
  kConnectionRefused = 0x05,
  kCommandNotSupported = 0x07,
};

enum class DecodeState : std::uint8_t { kDone, kNeedMore, kError };

template <typename T>
struct Decoded {
  DecodeState state = DecodeState::kNeedMore;
  std::size_t needed = 0;  // kNeedMore: the bytes the message needs in all, so far
  T value{};
  SocksError error = SocksError::protocol("");
};

struct Greeting {
  std::uint8_t method = kMethodNoneAcceptable;  // the method the server selects
};

struct SocksRequest {
  std::string host;                         // the domain as received, or the address text
  std::vector<std::uint8_t> address_bytes;  // ATYP, address and port exactly as received
  std::uint16_t port = 0;
  std::uint8_t command = 0;
};

// VER NMETHODS METHODS: selects 0x00 when offered, else 0xFF.
Decoded<Greeting> decode_greeting(std::span<const std::uint8_t> bytes);
// VER CMD RSV ATYP ADDR PORT. The command is not judged here.
Decoded<SocksRequest> decode_request(std::span<const std::uint8_t> bytes);

// 0x01, 4 bytes and the port (7 bytes), or 0x04, 16 bytes and the port (19).
std::vector<std::uint8_t> encode_socks_address(const boost::asio::ip::tcp::endpoint& endpoint);
// 0x05 REP 0x00 and the address part.
std::vector<std::uint8_t> encode_reply(Reply reply, std::span<const std::uint8_t> address);
// IPv4 0.0.0.0 port 0: 01 00 00 00 00 00 00.
std::vector<std::uint8_t> unspecified_address();

}  // namespace tandel::sandbox::proxy::socks5
