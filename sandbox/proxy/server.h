// Proxy mode: the second instance of tandelsandbox that serves the HTTP proxy
// and SOCKS5 on 127.0.0.1 and decides every destination by the network
// policy.
//
// run_proxy_mode reads and validates the policy, builds the runtime (an event
// loop per logical processor, each on its own thread, and lookups on a pool of
// their own) and runs run_proxy_server on it. The server binds SOCKS5 first, then HTTP,
// and only then writes the readiness line "OK <http port> <socks port>".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // ahead of Boost 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sandbox/policy/network_policy.h"
#include "sandbox/proxy/proxy_error.h"
#include "sandbox/proxy/service.h"

namespace tandel::sandbox::proxy {

// Backlog of both listeners.
inline constexpr int kListenBacklog = 128;

// Writes "OK <http_port> <socks_port>\n" to standard output and flushes it.
std::optional<ProxyError> write_ready_line(std::uint16_t http_port, std::uint16_t socks_port);

// The body of proxy mode, run as the runtime's root task. Returns only on a
// start-up failure or when the HTTP server stops.
boost::asio::awaitable<std::optional<ProxyError>> run_proxy_server(
    policy::NetworkPolicy policy, std::shared_ptr<LookupPool> lookups,
    std::shared_ptr<EventLoops> loops);

// Loads the policy, runs the runtime with run_proxy_server until it returns,
// shuts the runtime down and returns the server's result.
std::optional<ProxyError> run_proxy_mode(std::string_view policy_json);

// What the program's entry does in proxy mode, as an exit status: without a
// policy text "ERR missing_policy"; on a failure "ERR <sanitised error>" on
// standard output and "Error: Failed to start proxy: <error>" on standard
// error, status 1; 0 when the server ended without error.
int proxy_mode_main(const std::optional<std::string>& policy_json);

}  // namespace tandel::sandbox::proxy
