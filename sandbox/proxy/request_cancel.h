// Ends the work of a request whose client has gone.
//
// The protocol layer that serves a request owns one and calls cancel() when
// the client goes away (HTTP/1.x: its connection ended; HTTP/2: its stream
// was reset or its connection ended; SOCKS5: its connection ended). The
// request's handler looks at cancelled() after every wait and takes no
// further step once it is set: no lookup, no decision record, no connection,
// no tunnel. A connection attempt in progress (or an upstream exchange) is
// registered with dialing(), so that cancelling closes its socket at once
// instead of leaving it to the system's connect timeout.
//
// Not thread-safe: used only from the executor that runs the connection,
// except gone(), a flag that threads elsewhere (the lookup pool's) may read.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

namespace tandel::sandbox::proxy {

class RequestCancel {
 public:
  bool cancelled() const { return cancelled_; }
  void cancel() {
    cancelled_ = true;
    if (gone_) gone_->store(true, std::memory_order_relaxed);
    if (dialing_ != nullptr) {
      boost::system::error_code ignored;
      dialing_->close(ignored);
    }
  }
  // The socket of the connection attempt in progress; nullptr once it ended.
  void dialing(boost::asio::ip::tcp::socket* socket) { dialing_ = socket; }

  // A flag set once cancel() is called, for work queued on other threads.
  std::shared_ptr<const std::atomic<bool>> gone() {
    if (!gone_) gone_ = std::make_shared<std::atomic<bool>>(cancelled_);
    return gone_;
  }

 private:
  bool cancelled_ = false;
  boost::asio::ip::tcp::socket* dialing_ = nullptr;
  std::shared_ptr<std::atomic<bool>> gone_;
};

}  // namespace tandel::sandbox::proxy
