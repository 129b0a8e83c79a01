// The SOCKS5 server: the accept loop and one task per client.
//
// Every client runs as its own task on a strand of the runtime: greeting,
// request, lookup, decision, decision record, connection and relay, read top
// to bottom in socks5_handshake. A failing client costs one standard-error
// line and never affects the listener or other clients.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>  // ahead of Boost 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sandbox/proxy/service.h"
#include "sandbox/proxy/socks5/codec.h"

namespace tandel::sandbox::proxy::socks5 {

// Accepts clients forever, starting handle_socks_client for each. An accept
// error writes "sandbox: SOCKS5 accept error: ..." and accepting goes on; a
// lack of descriptors or memory first pauses accepting for a while, so that
// the loop does not spin while the condition lasts.
boost::asio::awaitable<void> socks_accept_loop(boost::asio::ip::tcp::acceptor listener,
                                               ProxyService service);

// One client: runs socks5_handshake and writes "sandbox: SOCKS5 client
// error: ..." to standard error when it fails.
boost::asio::awaitable<void> handle_socks_client(boost::asio::ip::tcp::socket client,
                                                 ProxyService service);

// The whole exchange with one client, relay included.
boost::asio::awaitable<std::optional<SocksError>> socks5_handshake(
    boost::asio::ip::tcp::socket& client, const ProxyService& service);

// Writes 0x05 REP 0x00 and the address part, all of it.
boost::asio::awaitable<std::optional<SocksError>> send_socks_reply(
    boost::asio::ip::tcp::socket& client, Reply reply, std::span<const std::uint8_t> address);

}  // namespace tandel::sandbox::proxy::socks5
