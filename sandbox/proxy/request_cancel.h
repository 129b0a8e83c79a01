// Ends the work of a request whose client has gone.
//
// The protocol layer that serves a request owns one and calls cancel() when
// the client goes away (HTTP/1.x: its connection ended; HTTP/2: its stream
// was reset or its connection ended). The request's handler looks at
// cancelled() after every wait and takes no further step once it is set: no
// decision record, no connection, no tunnel. A connection attempt in progress
// is registered with dialing(), so that cancelling closes its socket at once
// instead of leaving it to the system's connect timeout.
//
// Not thread-safe: used only from the executor that runs the connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace tandel::sandbox::proxy {

class RequestCancel {
 public:
  bool cancelled() const { return cancelled_; }
  void cancel() {
    cancelled_ = true;
    if (dialing_ != nullptr) {
      boost::system::error_code ignored;
      dialing_->close(ignored);
    }
  }
  // The socket of the connection attempt in progress; nullptr once it ended.
  void dialing(boost::asio::ip::tcp::socket* socket) { dialing_ = socket; }

 private:
  bool cancelled_ = false;
  boost::asio::ip::tcp::socket* dialing_ = nullptr;
};

}  // namespace tandel::sandbox::proxy
