// Reads and writes on TCP sockets that try the operation before waiting.
//
// Where the event loop is a reactor (epoll and the like), every asynchronous
// operation, even one that finishes at once, costs a trip through the loop
// and a poll of the reactor: for a busy connection, a system call per read and
// per write on top of the transfer itself. These functions put the socket in
// non-blocking mode and try each read or write first; only when it would
// block does the task wait for readiness. With IOCP, where a completion costs
// no such poll, they are the plain asynchronous operations.
//
// `waited` tells the caller whether the task was suspended, so that a loop
// that never waits can give other tasks a turn now and then.
#pragma once

#include <cstddef>
#include <utility>  // ahead of Boost 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tandel::sandbox::proxy {

// Whether small writes leave at once (Nagle's algorithm off) or wait to be
// coalesced while earlier data is unacknowledged (the system's default).
// Connections where the proxy speaks HTTP itself need them at once: it writes
// a head and then a body, and a peer that delays its acknowledgement would
// otherwise hold the second write back for tens of milliseconds. Relays and
// tunnels keep the default: their writes then leave as full segments, which
// costs the receiving side far less per byte.
void send_small_writes_at_once(boost::asio::ip::tcp::socket& socket, bool at_once);

// Reads at least one byte (or fails; the end of input is asio::error::eof).
boost::asio::awaitable<std::size_t> read_some_or_wait(boost::asio::ip::tcp::socket& socket,
                                                      boost::asio::mutable_buffer buffer,
                                                      boost::system::error_code& error,
                                                      bool& waited);

// Writes all of `data` (or fails).
boost::asio::awaitable<void> write_all_or_wait(boost::asio::ip::tcp::socket& socket,
                                               boost::asio::const_buffer data,
                                               boost::system::error_code& error, bool& waited);

// Fills `buffer` whole; returns the bytes read, fewer only with an error.
boost::asio::awaitable<std::size_t> read_exact(boost::asio::ip::tcp::socket& socket,
                                               boost::asio::mutable_buffer buffer,
                                               boost::system::error_code& error);

// Writes all of `data`; returns the error, if any.
boost::asio::awaitable<boost::system::error_code> write_all(boost::asio::ip::tcp::socket& socket,
                                                            boost::asio::const_buffer data);

}  // namespace tandel::sandbox::proxy
