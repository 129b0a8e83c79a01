/*
 * Implements socket reads and writes that try the operation before waiting. Under IOCP each call
 * is the plain asynchronous operation and always sets waited. Elsewhere the socket is made
 * non-blocking, the operation is tried at once, and the task suspends on readiness only when the
 * system answers would-block. read_exact and write_all loop over these for whole buffers.
 */
#include "sandbox/proxy/socket_io.h"

namespace tandel::sandbox::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// These helpers are used only without IOCP, which is why they are marked [[maybe_unused]]. Both
// codes are checked because either one may signal a non-blocking refusal.
[[maybe_unused]] bool would_block(const boost::system::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

[[maybe_unused]] bool make_non_blocking(tcp::socket& socket, boost::system::error_code& error) {
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  return !error;
}

}  // namespace

void send_small_writes_at_once(tcp::socket& socket, bool at_once) {
  boost::system::error_code ignored;  // an option the system refuses changes only timing
  socket.set_option(tcp::no_delay(at_once), ignored);
}

asio::awaitable<std::size_t> read_some_or_wait(tcp::socket& socket, asio::mutable_buffer buffer,
                                               boost::system::error_code& error, bool& waited) {
#if defined(BOOST_ASIO_HAS_IOCP)
  waited = true;
  co_return co_await socket.async_read_some(buffer,
                                            asio::redirect_error(asio::use_awaitable, error));
#else
  waited = false;
  if (!make_non_blocking(socket, error)) co_return 0;
  while (true) {
    // A read that succeeds at once returns without any trip through the event loop. Eof and other
    // errors also return here.
    const std::size_t n = socket.read_some(buffer, error);
    if (!would_block(error)) co_return n;
    waited = true;
    co_await socket.async_wait(tcp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return 0;
  }
#endif
}

asio::awaitable<void> write_all_or_wait(tcp::socket& socket, asio::const_buffer data,
                                        boost::system::error_code& error, bool& waited) {
#if defined(BOOST_ASIO_HAS_IOCP)
  waited = true;
  co_await asio::async_write(socket, data, asio::redirect_error(asio::use_awaitable, error));
#else
  waited = false;
  if (!make_non_blocking(socket, error)) co_return;
  while (data.size() > 0) {
    const std::size_t n = socket.write_some(data, error);
    if (would_block(error)) {
      waited = true;
      co_await socket.async_wait(tcp::socket::wait_write,
                                 asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      continue;
    }
    if (error) co_return;
    // A partial write advances the buffer by n and the loop writes the rest. For example, with
    // 10000 bytes and 6000 accepted, 4000 are left.
    data += n;
  }
#endif
}

asio::awaitable<std::size_t> read_exact(tcp::socket& socket, asio::mutable_buffer buffer,
                                        boost::system::error_code& error) {
  std::size_t total = 0;
  while (buffer.size() > 0) {
    bool waited = false;
    const std::size_t n = co_await read_some_or_wait(socket, buffer, error, waited);
    total += n;
    buffer += n;
    // On an error, including eof, total holds only the bytes read before it, which is fewer than
    // the buffer's size.
    if (error) break;
  }
  co_return total;
}

asio::awaitable<boost::system::error_code> write_all(tcp::socket& socket, asio::const_buffer data) {
  boost::system::error_code error;
  bool waited = false;
  co_await write_all_or_wait(socket, data, error, waited);
  co_return error;
}

}  // namespace tandel::sandbox::proxy
