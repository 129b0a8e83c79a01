// Shared by the HTTP/1.x and HTTP/2 halves of connection serving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "sandbox/proxy/service.h"

namespace tandel::sandbox::proxy::http::internal {

// One read or write of a body or tunnel goes through a buffer of this size.
inline constexpr size_t kBodyChunk = 64 * 1024;
// Request heads larger than this are answered 431 and the connection closed.
inline constexpr uint32_t kMaxRequestHead = 64 * 1024;
// Bodies have no size limit. (Beast 1.74 compares the length against an empty
// optional limit the wrong way round, so "none" is spelt as the largest value.)
inline constexpr uint64_t kNoBodyLimit = std::numeric_limits<uint64_t>::max();
// Response heads from upstream larger than this fail the exchange.
inline constexpr uint32_t kMaxResponseHead = 1024 * 1024;

// A body is read into `buffer` and copied on from there. Beast reads only
// as much as the buffer has room for (512 bytes at the least, which is what a
// buffer sized for a head has): room for a whole chunk lets one read carry one.
inline void make_room_for_body(boost::beast::flat_buffer& buffer) { buffer.reserve(kBodyChunk); }

// A completion token for co_await that stores the error in `ec` instead of
// throwing it.
inline auto ec_awaitable(boost::system::error_code& ec) {
  return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
}

boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket,
                                         boost::beast::flat_buffer buffer, ProxyService service);
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket,
                                         boost::beast::flat_buffer buffer, ProxyService service);

// Writes "sandbox: CONNECT tunnel error (session=<id>): proxy request error: <text>".
void log_tunnel_error(std::string_view session_id, std::string_view error_text);

// Lower-cases an ASCII header name: response names go out in lower case.
std::string lower_name(std::string_view name);

}  // namespace tandel::sandbox::proxy::http::internal
