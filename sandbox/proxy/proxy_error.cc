/*
 * Gives Boost I/O errors their text for proxy errors, with OS errors worded by the platform.
 */
#include "sandbox/proxy/proxy_error.h"

#include <boost/asio/error.hpp>

#include "platform/platform.h"

namespace tandel::sandbox::proxy {

std::string io_error_text(const boost::system::error_code& error) {
  if (error == boost::asio::error::eof) return "early eof";
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category()) {
    // Both categories carry a raw OS error number, which the platform turns into text.
    return platform::os_error_text(error.value());
  }
  return error.message();
}

}  // namespace tandel::sandbox::proxy
