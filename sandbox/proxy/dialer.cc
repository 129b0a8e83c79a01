/*
 * Connects to the admitted addresses one after another and keeps the first socket that connects.
 * An optional RequestCancel is told which socket is connecting, so it can end that attempt. A
 * cancellation seen before or after any attempt stops the loop with operation_aborted.
 */
#include "sandbox/proxy/dialer.h"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sandbox/proxy/lookup.h"
#include "sandbox/proxy/proxy_error.h"

namespace tandel::sandbox::proxy {

namespace asio = boost::asio;

asio::awaitable<DialResult> dial_addresses(asio::any_io_executor executor,
                                           const std::vector<policy::IpAddress>& addresses,
                                           std::uint16_t port, RequestCancel* cancel) {
  // Starts as host_not_found, so an empty address list reports that there was no address.
  DialResult result{asio::error::host_not_found, asio::ip::tcp::socket(executor)};
  for (const policy::IpAddress& address : addresses) {
    if (cancel != nullptr && cancel->cancelled()) {
      result.error = asio::error::operation_aborted;
      break;
    }
    asio::ip::tcp::socket socket(executor);
    boost::system::error_code error;
    // The registration is cleared right after the connect finishes, so cancel never holds a
    // pointer to a destroyed loop socket.
    if (cancel != nullptr) cancel->dialing(&socket);
    co_await socket.async_connect({to_asio_address(address), port},
                                  asio::redirect_error(asio::use_awaitable, error));
    if (cancel != nullptr) {
      cancel->dialing(nullptr);
      // A cancel during the connect overrides the result, even a successful connection, which is
      // then dropped with the socket.
      if (cancel->cancelled()) error = asio::error::operation_aborted;
    }
    if (!error) {
      result.error = {};
      result.socket = std::move(socket);
      co_return result;
    }
    // Only the last failure is kept.
    result.error = error;
  }
  co_return result;
}

std::string dial_error_text(const boost::system::error_code& error) {
  if (error == asio::error::host_not_found) return "could not resolve to any address";
  return io_error_text(error);
}

}  // namespace tandel::sandbox::proxy
