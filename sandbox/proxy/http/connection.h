// Serving the HTTP proxy listener: the accept loop and one task per accepted
// connection, which speaks HTTP/1.x (keep-alive, CONNECT handing the socket
// over to a tunnel) or, when the connection opens with the HTTP/2 preface,
// HTTP/2 with one task per stream.
//
// Bodies stream through fixed buffers in both directions; nothing waits for a
// whole body and no body size is limited. Every failure ends only its own
// connection (or stream).
#pragma once

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sandbox/proxy/service.h"

namespace tandel::sandbox::proxy::http {

// Accepts connections forever and starts `serve_proxy_connection` for each with
// its own copy of `service`. Errors that concern only the arriving connection
// are skipped; any other pauses accepting for one second.
boost::asio::awaitable<void> http_accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                              ProxyService service);

// Serves one accepted connection until it ends or is handed to a tunnel.
boost::asio::awaitable<void> serve_proxy_connection(boost::asio::ip::tcp::socket socket,
                                                    ProxyService service);

// Copies between an HTTP/1.x client whose CONNECT was answered 200 and the
// target; `already_read` is what the client sent behind the CONNECT head and
// goes to the target first. A failure writes the one "sandbox: CONNECT tunnel
// error" line.
boost::asio::awaitable<void> run_connect_tunnel(boost::asio::ip::tcp::socket client,
                                                std::string already_read,
                                                boost::asio::ip::tcp::socket target,
                                                std::string session_id);

}  // namespace tandel::sandbox::proxy::http
