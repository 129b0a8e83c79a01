// HTTP/1.x connections: one request at a time, keep-alive, CONNECT handing the
// socket over, plain requests forwarded with both bodies streamed.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "sandbox/proxy/client_watch.h"
#include "sandbox/proxy/http/connection.h"
#include "sandbox/proxy/http/connection_internal.h"
#include "sandbox/proxy/http/proxy_request.h"
#include "sandbox/proxy/http/work_count.h"
#include "sandbox/proxy/proxy_error.h"
#include "sandbox/proxy/wakeup.h"

namespace tandel::sandbox::proxy::http::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using BodyParser = bhttp::request_parser<bhttp::buffer_body>;

// How long a connection answered before its request body was read whole
// stays to take in the rest of the body before it closes.
constexpr std::chrono::seconds kLingerTime{5};

RequestHead head_of(const bhttp::request<bhttp::buffer_body>& request) {
  RequestHead head;
  head.method = std::string(request.method_string());
  head.target = std::string(request.target());
  head.version = request.version() == 10 ? 10 : 11;
  for (const auto& field : request) {
    head.fields.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return head;
}

// Sets the persistence field for `version` the way a 1.0 or 1.1 peer reads it.
template <class Fields>
void set_persistence(Fields& fields, unsigned version, bool keep_alive) {
  if (version >= 11 && !keep_alive) fields.set("connection", "close");
  if (version < 11 && keep_alive) fields.set("connection", "keep-alive");
}

// The transfer codings of `message` below its chunked framing ("gzip" of
// "gzip, chunked"), as written; empty when there are none. The proxy frames
// each side itself and passes every other coding on undecoded.
template <class Message>
std::string codings_under_chunked(const Message& message) {
  auto field = message.find(bhttp::field::transfer_encoding);
  if (field == message.end()) return {};
  std::string_view codings(field->value().data(), field->value().size());
  auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  };
  const size_t comma = codings.rfind(',');
  const std::string_view last =
      trim(comma == std::string_view::npos ? codings : codings.substr(comma + 1));
  if (beast::iequals(beast::string_view(last.data(), last.size()), "chunked")) {
    codings = comma == std::string_view::npos ? std::string_view() : codings.substr(0, comma);
  }
  return std::string(trim(codings));
}

std::string with_chunked(const std::string& codings) {
  return codings.empty() ? std::string("chunked") : codings + ", chunked";
}

asio::awaitable<bool> write_answer(tcp::socket& socket, const ProxyResponse& answer,
                                   unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> response;
  response.version(version >= 11 ? 11 : 10);
  response.result(answer.status);
  response.set("content-type", std::string(kPlainTextType));
  response.set("date", http_date(std::chrono::system_clock::now()));
  response.set("content-length", std::to_string(answer.body.size()));
  set_persistence(response, version, keep_alive);
  response.body() = answer.body;
  boost::system::error_code ec;
  co_await bhttp::async_write(socket, response, ec_awaitable(ec));
  co_return !ec;
}

enum class CopyFault { kNone, kReading, kWriting };

// Moves one message body from `parser` (reading `in`) to `out` through the
// serializer of `message`, one buffer at a time: at most kBodyChunk bytes are
// held, and a slow reader on `out` stops the reading of `in`. Writes the
// message's head first.
template <bool kIsRequest, class In, class Out>
asio::awaitable<std::pair<CopyFault, boost::system::error_code>> copy_message(
    In& in, beast::flat_buffer& in_buffer, bhttp::parser<kIsRequest, bhttp::buffer_body>& parser,
    Out& out, bhttp::message<kIsRequest, bhttp::buffer_body>& message, bool body_expected) {
  bhttp::serializer<kIsRequest, bhttp::buffer_body> serializer(message);
  boost::system::error_code ec;
  co_await bhttp::async_write_header(out, serializer, ec_awaitable(ec));
  if (ec) co_return std::pair{CopyFault::kWriting, ec};
  if (!body_expected) co_return std::pair{CopyFault::kNone, ec};
  std::array<char, kBodyChunk> chunk;
  make_room_for_body(in_buffer);
  while (!serializer.is_done()) {
    if (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      co_await bhttp::async_read_some(in, in_buffer, parser, ec_awaitable(ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return std::pair{CopyFault::kReading, ec};
      size_t got = chunk.size() - parser.get().body().size;
      if (got == 0 && !parser.is_done()) continue;
      // An empty buffer is no data: given one, the chunked serializer would
      // write an empty chunk, which reads as the end of the body.
      message.body().data = got > 0 ? chunk.data() : nullptr;
      message.body().size = got;
      message.body().more = !parser.is_done();
    } else {
      message.body().data = nullptr;
      message.body().size = 0;
      message.body().more = false;
    }
    co_await bhttp::async_write(out, serializer, ec_awaitable(ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return std::pair{CopyFault::kWriting, ec};
  }
  co_return std::pair{CopyFault::kNone, ec};
}

bool body_forbidden(unsigned status, bool head_request) {
  return head_request || (status >= 100 && status < 200) || status == 204 || status == 304;
}

// One forwarded request, shared by the task that sends it up and the one that
// passes the answer back. They run at once: an origin may answer before it
// has read the whole body (413, 401) and close, and that answer is the
// client's to see.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& executor) : sent(executor) {}
  RequestCancel client_gone;         // closes upstream once the client has gone
  std::optional<ClientWatch> watch;  // from when the whole request has gone up
  bool sending = true;
  bool stopping = false;  // the answer is done: the rest of the request is dropped
  CopyFault fault = CopyFault::kNone;
  boost::system::error_code error;
  Wakeup sent;
};

// Sends the request's head and body up. Once all of it has gone, the client
// is watched while it waits (or pipelines its next request, which the watch
// keeps in its buffer): a client that goes away closes upstream, so neither
// waits on the other.
asio::awaitable<void> send_request(tcp::socket& client, beast::flat_buffer& client_buffer,
                                   BodyParser& parser, tcp::socket& upstream,
                                   bhttp::request<bhttp::buffer_body>& up, bool request_body,
                                   std::shared_ptr<Exchange> exchange) {
  auto [fault, ec] =
      co_await copy_message(client, client_buffer, parser, upstream, up, request_body);
  exchange->fault = fault;
  exchange->error = ec;
  if (!exchange->stopping) {
    if (fault == CopyFault::kReading) exchange->client_gone.cancel();  // gone mid-body
    if (fault == CopyFault::kNone) {
      exchange->watch.emplace(client, client_buffer, exchange->client_gone, kMaxRequestHead);
    }
  }
  exchange->sending = false;
  exchange->sent.notify();
}

asio::awaitable<bool> answer_from_upstream(tcp::socket& client,
                                           const bhttp::request<bhttp::buffer_body>& incoming,
                                           BodyParser& parser, tcp::socket& upstream,
                                           bool head_request, const Exchange& exchange);

// Sends the forwarded request up and streams the answer back. Returns whether
// the client connection can carry another request.
asio::awaitable<bool> forward_plain(tcp::socket& client, beast::flat_buffer& client_buffer,
                                    BodyParser& parser, PlainOutcome outcome) {
  tcp::socket& upstream = *outcome.upstream;
  const auto& incoming = parser.get();
  bool head_request = incoming.method() == bhttp::verb::head;

  bhttp::request<bhttp::buffer_body> up;
  up.method_string(outcome.forward_head.method);
  up.target(outcome.forward_head.target);
  up.version(outcome.forward_head.version);
  for (const HeaderField& f : outcome.forward_head.fields) up.insert(f.name, f.value);
  bool request_body = false;
  if (auto length = parser.content_length(); length) {
    up.set("content-length", std::to_string(*length));
    request_body = *length > 0;
  } else if (parser.chunked()) {
    up.set("transfer-encoding", with_chunked(codings_under_chunked(incoming)));
    request_body = true;
  }

  // The proxy takes the body as soon as it can pass it on, so it answers an
  // expectation itself; upstream gets no Expect field.
  auto expect = incoming.find(bhttp::field::expect);
  if (request_body && incoming.version() >= 11 && expect != incoming.end() &&
      beast::iequals(expect->value(), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    boost::system::error_code ec;
    co_await asio::async_write(client, asio::buffer(kContinue), ec_awaitable(ec));
    if (ec) co_return false;
  }

  auto exchange = std::make_shared<Exchange>(client.get_executor());
  exchange->client_gone.dialing(&upstream);
  // The task reaches this frame's sockets, buffer, parser and message: the
  // frame waits below until the task has ended.
  asio::co_spawn(client.get_executor(),
                 send_request(client, client_buffer, parser, upstream, up, request_body, exchange),
                 asio::detached);
  bool reusable =
      co_await answer_from_upstream(client, incoming, parser, upstream, head_request, *exchange);
  if (exchange->sending) {
    exchange->stopping = true;
    boost::system::error_code ignored;
    upstream.close(ignored);
    client.cancel(ignored);
    while (exchange->sending) co_await exchange->sent.wait();
  }
  if (exchange->client_gone.cancelled()) co_return false;
  exchange->client_gone.dialing(nullptr);
  if (exchange->watch) {
    co_await exchange->watch->stop(client);
    if (exchange->watch->client_gone()) co_return false;
  }
  co_return reusable;
}

// Reads the answer to a forwarded request from upstream and streams it to the
// client. Returns whether the client connection can carry another request:
// not when the answer came before the whole request had been read.
asio::awaitable<bool> answer_from_upstream(tcp::socket& client,
                                           const bhttp::request<bhttp::buffer_body>& incoming,
                                           BodyParser& parser, tcp::socket& upstream,
                                           bool head_request, const Exchange& exchange) {
  boost::system::error_code ec;
  beast::flat_buffer upstream_buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> reading;
  for (;;) {
    reading.emplace();
    reading->body_limit(kNoBodyLimit);
    reading->header_limit(kMaxResponseHead);
    if (head_request) reading->skip(true);
    co_await bhttp::async_read_header(upstream, upstream_buffer, *reading, ec_awaitable(ec));
    if (exchange.client_gone.cancelled()) co_return false;
    if (ec) {
      // Without an answer, a request that could not be sent is the cause to tell.
      const bool send_failed = exchange.fault == CopyFault::kWriting;
      ProxyResponse failed = bad_request_response(io_error_text(send_failed ? exchange.error : ec));
      co_await write_answer(client, failed, incoming.version(), false);
      co_return false;
    }
    unsigned status = reading->get().result_int();
    // Interim answers end here: the client's expectation was met by the proxy.
    if (status < 100 || status >= 200 || status == 101) break;
  }
  auto& response_parser = *reading;

  const auto& answer = response_parser.get();
  unsigned status = answer.result_int();
  bhttp::response<bhttp::buffer_body> down;
  down.version(incoming.version() >= 11 ? 11 : 10);
  down.result(status);
  HeaderList answer_fields;
  for (const auto& field : answer) {
    answer_fields.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  for (const HeaderField& f : end_to_end_fields(answer_fields)) {
    down.insert(lower_name(f.name), f.value);
  }
  bool keep_alive = incoming.keep_alive() && parser.is_done();
  bool body_expected = !body_forbidden(status, head_request);
  if (!body_expected) {
    if (auto length = answer.find(bhttp::field::content_length); length != answer.end()) {
      down.set("content-length", length->value());
    }
  } else if (auto length = response_parser.content_length(); length) {
    down.set("content-length", std::to_string(*length));
  } else if (down.version() >= 11) {
    down.set("transfer-encoding", with_chunked(codings_under_chunked(answer)));
  } else {
    // HTTP/1.0 has no chunks: the body ends where the connection does, in
    // the codings upstream gave it.
    if (std::string codings = codings_under_chunked(answer); !codings.empty()) {
      down.set("transfer-encoding", codings);
    }
    keep_alive = false;
  }
  set_persistence(down, down.version(), keep_alive);

  auto [down_fault, down_ec] = co_await copy_message(upstream, upstream_buffer, response_parser,
                                                     client, down, body_expected);
  if (down_fault != CopyFault::kNone) co_return false;
  co_return keep_alive;
}

// Ends a connection whose request was answered before its body had been read
// whole. Closing at once, with the client's bytes unread, would reset the
// connection, and a reset can take the answer from the client before it has
// read it; so the proxy ends its output and reads and drops what the client
// still sends, until the client closes or kLingerTime has passed. A client
// that sends without pause always has bytes waiting, so its reads complete
// without ever being pending when the timer fires: the deadline is checked
// after every read as well.
asio::awaitable<void> close_after_early_answer(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  // The timer's handler may run after this frame has gone (it was already
  // due when the reading stopped): it reaches the socket only while this
  // frame still reads from it. One loop thread runs both.
  auto reading = std::make_shared<bool>(true);
  asio::steady_timer limit(socket.get_executor());
  limit.expires_at(deadline);
  limit.async_wait([&socket, reading](const boost::system::error_code& waited) {
    boost::system::error_code ignored;
    if (!waited && *reading) socket.cancel(ignored);
  });
  std::array<char, kBodyChunk> dropped;
  while (!ec && std::chrono::steady_clock::now() < deadline) {
    co_await socket.async_read_some(asio::buffer(dropped), ec_awaitable(ec));
  }
  *reading = false;
  limit.cancel();
}

template <class Outcome, class Handler>
asio::awaitable<Outcome> handle_watching_client(tcp::socket& socket, beast::flat_buffer& buffer,
                                                Handler handler) {
  RequestCancel cancel;
  ClientWatch watch(socket, buffer, cancel, kMaxRequestHead);
  Outcome outcome = co_await handler(cancel);
  // A client seen leaving just as the work ended gets nothing either.
  co_await watch.stop(socket);
  if (watch.client_gone()) co_return Outcome{};
  co_return outcome;
}

asio::awaitable<void> answer_bad_head(tcp::socket& socket, const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) {
    ProxyResponse too_large{431, "request head too large"};
    co_await write_answer(socket, too_large, 11, false);
  } else {
    ProxyResponse malformed = bad_request_response("malformed request: " + io_error_text(ec));
    co_await write_answer(socket, malformed, 11, false);
  }
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, beast::flat_buffer buffer,
                                  ProxyService service) {
  const WorkCount counted;
  for (;;) {
    BodyParser parser;
    parser.header_limit(kMaxRequestHead);
    parser.body_limit(kNoBodyLimit);
    boost::system::error_code ec;
    co_await bhttp::async_read_header(socket, buffer, parser, ec_awaitable(ec));
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      co_return;
    }
    if (ec) {
      co_await answer_bad_head(socket, ec);
      co_return;
    }
    // A body whose last coding is not chunked has no end the proxy can find.
    if (parser.get().count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) {
      ProxyResponse unframed =
          bad_request_response("malformed request: the final transfer coding is not chunked");
      co_await write_answer(socket, unframed, parser.get().version(), false);
      co_return;
    }
    RequestHead head = head_of(parser.get());
    unsigned version = parser.get().version();
    bool keep_alive = parser.get().keep_alive();

    if (head.method == "CONNECT") {
      ConnectOutcome outcome = co_await handle_watching_client<ConnectOutcome>(
          socket, buffer,
          [&](RequestCancel& cancel) { return handle_connect(std::move(head), service, cancel); });
      if (!outcome.answer && !outcome.target) co_return;  // the client has gone
      if (outcome.answer) {
        // The client may have sent tunnel bytes already; they cannot be read as
        // a next request, so a refused CONNECT ends the connection.
        co_await write_answer(socket, *outcome.answer, version, false);
        co_return;
      }
      std::string already_read(static_cast<const char*>(buffer.data().data()), buffer.size());
      std::string status_line = fmt::format("HTTP/1.{} 200 OK\r\n\r\n", version >= 11 ? 1 : 0);
      co_await asio::async_write(socket, asio::buffer(status_line), ec_awaitable(ec));
      if (ec) {
        log_tunnel_error(service.session_id, io_error_text(ec));
        co_return;
      }
      co_await run_connect_tunnel(std::move(socket), std::move(already_read),
                                  std::move(*outcome.target), service.session_id);
      co_return;
    }

    PlainOutcome outcome =
        co_await handle_watching_client<PlainOutcome>(socket, buffer, [&](RequestCancel& cancel) {
          return handle_plain_request(std::move(head), service, cancel);
        });
    if (!outcome.answer && !outcome.upstream) co_return;  // the client has gone
    bool reusable = false;
    if (outcome.answer) {
      reusable = keep_alive && parser.is_done();
      if (!co_await write_answer(socket, *outcome.answer, version, reusable)) co_return;
    } else {
      reusable = co_await forward_plain(socket, buffer, parser, std::move(outcome));
    }
    if (!reusable) {
      if (!parser.is_done()) co_await close_after_early_answer(socket);
      co_return;
    }
  }
}

}  // namespace tandel::sandbox::proxy::http::internal
