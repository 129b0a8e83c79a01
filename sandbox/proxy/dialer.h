// Connecting to a destination at exactly the addresses its decision admitted.
//
// The policy decides on the addresses one lookup returned; connecting goes to
// those of them that the decision admitted and never looks the name up again,
// so a name that resolves differently the second time cannot reach what the
// policy refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>  // ahead of Boost 1.74's awaitable.hpp, which uses std::exchange without it
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "sandbox/policy/ip_address.h"
#include "sandbox/proxy/http/authority.h"
#include "sandbox/proxy/request_cancel.h"

namespace tandel::sandbox::proxy {

struct DialResult {
  boost::system::error_code error;  // the last attempt's error, or host_not_found for no address
  boost::asio::ip::tcp::socket socket;
};

// Tries each address in order at `port`; the first connection that stands
// wins. The socket uses `executor`. With `cancel`, each attempt can be ended
// by it; a cancelled dial gives operation_aborted and tries no further address.
boost::asio::awaitable<DialResult> dial_addresses(boost::asio::any_io_executor executor,
                                                  const std::vector<policy::IpAddress>& addresses,
                                                  std::uint16_t port,
                                                  RequestCancel* cancel = nullptr);

// How a dial failure reads: "could not resolve to any address" when there
// was no address, else the I/O error text.
std::string dial_error_text(const boost::system::error_code& error);

// "host:port", or "[host]:port" when the host holds a ':'.
using http::format_authority;

}  // namespace tandel::sandbox::proxy
