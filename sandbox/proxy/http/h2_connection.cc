// HTTP/2 connections: the socket is driven by one reader and one writer task,
// every stream's request by a task of its own, all on one strand, so the
// session needs no lock. Request bodies and tunnel bytes are acknowledged to
// the client only once written upstream; response bytes are taken from
// upstream only while the stream's queue is short.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <nghttp2/nghttp2.h>

#include "platform/platform.h"
#include "sandbox/proxy/http/connection.h"
#include "sandbox/proxy/http/connection_internal.h"
#include "sandbox/proxy/http/h2_session.h"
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
using Strand = asio::strand<asio::any_io_executor>;

constexpr size_t kSocketRead = 64 * 1024;
// Heads this large leave the C heap holding memory that no other use of the
// connection takes again soon.
constexpr size_t kReturnMemoryAfter = 1 << 20;

// What the connection knows of one stream; shared by the reader and the
// stream's tasks.
struct StreamState {
  explicit StreamState(const Strand& strand) : body_arrived(strand), drained(strand) {}
  std::optional<uint64_t> content_length;  // the request body's, as the client declared it
  std::deque<std::string> incoming;
  bool incoming_end = false;
  bool closed = false;
  bool abandoned = false;                    // the task is done: further body bytes are dropped
  tcp::socket* upstream = nullptr;           // a forwarded request's destination
  std::weak_ptr<tcp::socket> tunnel_target;  // a tunnel's destination
  RequestCancel cancel;                      // the request's decision and dial
  // Two tasks of a stream wait at once (a tunnel's two directions; a request
  // body going up while its answer comes down), each on its own wake-up: the
  // one that takes body or tunnel bytes, and the one that waits for the
  // stream's queued response bytes to drain.
  Wakeup body_arrived;
  Wakeup drained;

  void notify() {
    body_arrived.notify();
    drained.notify();
  }
  // The stream is gone (reset, or the connection ended): wake the tasks and
  // end what they wait on upstream, so nothing outlives the client.
  void close() {
    closed = true;
    boost::system::error_code ignored;
    if (upstream != nullptr) upstream->close(ignored);
    if (auto target = tunnel_target.lock()) target->close(ignored);
    cancel.cancel();
    notify();
  }
};

// A request body on its way upstream, in a task of its own beside the one
// that passes the answer back, so that an answer that comes before the whole
// body has gone up still reaches the client.
struct Upload {
  explicit Upload(const Strand& strand) : ended(strand) {}
  bool running = true;
  bool stopping = false;              // the answer is done: the rest of the body is dropped
  boost::system::error_code failure;  // why writing upstream failed
  Wakeup ended;
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(tcp::socket socket, std::unique_ptr<H2ServerSession> session, ProxyService service,
               const Strand& strand)
      : strand_(strand),
        socket_(std::move(socket)),
        service_(std::move(service)),
        session_(std::move(session)),
        write_wanted_(strand) {}

  asio::awaitable<void> read_loop(std::string first_bytes);
  asio::awaitable<void> write_loop();

 private:
  void dispatch_events();
  void kick_writer() { write_wanted_.notify(); }
  // The stream's task takes no more body bytes: those queued and any still to
  // come are credited back to the connection's window at once, so that a
  // stream that ends early costs the other streams nothing.
  void abandon(int32_t id, StreamState& stream);
  void shut_down();
  // Waits on `wakeup`, one of the stream's, until `ready()` holds or the
  // stream or connection ends; true when ready.
  template <class Ready>
  asio::awaitable<bool> wait_until(StreamState& stream, Wakeup& wakeup, Ready ready);
  asio::awaitable<void> serve_stream(int32_t id, RequestHead head, size_t header_bytes,
                                     std::shared_ptr<StreamState> stream);
  // Lets go of a request head's bytes; once a connection that held many holds
  // none, the memory they took goes back to the system.
  void release_header_bytes(size_t bytes);
  asio::awaitable<void> tunnel(int32_t id, std::shared_ptr<StreamState> stream,
                               std::shared_ptr<tcp::socket> target);
  asio::awaitable<void> pump_upstream_to_client(int32_t id, std::shared_ptr<StreamState> stream,
                                                std::shared_ptr<tcp::socket> target);
  // Sends the request up and its answer back; the body goes up in send_body
  // meanwhile. The rest of a body not sent once the answer is done is dropped.
  asio::awaitable<void> forward(int32_t id, std::shared_ptr<StreamState> stream,
                                PlainOutcome outcome, bool head_request);
  asio::awaitable<void> send_body(int32_t id, std::shared_ptr<StreamState> stream,
                                  tcp::socket& upstream, bhttp::request<bhttp::buffer_body>& up,
                                  bhttp::serializer<true, bhttp::buffer_body>& serializer,
                                  std::shared_ptr<Upload> upload);
  asio::awaitable<void> pass_answer_on(int32_t id, std::shared_ptr<StreamState> stream,
                                       tcp::socket& upstream, bool head_request,
                                       const Upload& upload);
  void answer(int32_t id, const ProxyResponse& response);
  // Passes the connection's flow control on: waits while the stream has much queued.
  asio::awaitable<bool> wait_for_drain(int32_t id, StreamState& stream);

  const WorkCount counted_;
  Strand strand_;
  tcp::socket socket_;
  ProxyService service_;  // holds the header budget, which outlives the session
  std::unique_ptr<H2ServerSession> session_;
  Wakeup write_wanted_;
  std::map<int32_t, std::shared_ptr<StreamState>> streams_;
  bool ended_ = false;
  bool closing_ = false;          // the reader has stopped: flush what is queued and end
  size_t peak_header_bytes_ = 0;  // the most held since memory was last returned
};

void H2Connection::shut_down() {
  if (ended_) return;
  ended_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  for (auto& [id, stream] : streams_) stream->close();
  streams_.clear();
  kick_writer();
}

void H2Connection::release_header_bytes(size_t bytes) {
  peak_header_bytes_ = std::max(peak_header_bytes_, session_->held_header_bytes());
  session_->release_header_bytes(bytes);
  if (session_->held_header_bytes() == 0 && peak_header_bytes_ >= kReturnMemoryAfter) {
    peak_header_bytes_ = 0;
    platform::release_free_memory();
  }
}

void H2Connection::abandon(int32_t id, StreamState& stream) {
  stream.abandoned = true;
  for (const std::string& chunk : stream.incoming) session_->consume(id, chunk.size());
  stream.incoming.clear();
}

void H2Connection::dispatch_events() {
  for (H2Event& event : session_->take_events()) {
    auto it = streams_.find(event.stream_id);
    switch (event.kind) {
      case H2Event::Kind::kRequest: {
        auto stream = std::make_shared<StreamState>(strand_);
        stream->content_length = event.content_length;
        streams_[event.stream_id] = stream;
        asio::co_spawn(
            strand_,
            [self = shared_from_this(), id = event.stream_id, head = std::move(event.head),
             bytes = event.header_bytes,
             stream]() mutable { return self->serve_stream(id, std::move(head), bytes, stream); },
            asio::detached);
        break;
      }
      case H2Event::Kind::kData:
        if (it == streams_.end() || it->second->abandoned) {
          session_->consume(event.stream_id, event.data.size());
        } else {
          it->second->incoming.push_back(std::move(event.data));
          it->second->body_arrived.notify();
        }
        break;
      case H2Event::Kind::kEndStream:
        if (it != streams_.end()) {
          it->second->incoming_end = true;
          it->second->body_arrived.notify();
        }
        break;
      case H2Event::Kind::kClosed:
        if (it != streams_.end()) {
          abandon(event.stream_id, *it->second);
          it->second->close();
          streams_.erase(it);
        }
        break;
    }
  }
}

asio::awaitable<void> H2Connection::read_loop(std::string first_bytes) {
  std::string bytes = std::move(first_bytes);
  std::array<char, kSocketRead> buffer;
  for (;;) {
    bool ok = session_->receive(bytes).ok();
    dispatch_events();
    kick_writer();
    if (!ok || !session_->alive()) break;
    boost::system::error_code ec;
    size_t n = co_await socket_.async_read_some(asio::buffer(buffer), ec_awaitable(ec));
    if (ec || ended_) break;
    bytes.assign(buffer.data(), n);
  }
  // The writer sends what is left (a GOAWAY, say), then ends the connection.
  closing_ = true;
  kick_writer();
}

asio::awaitable<void> H2Connection::write_loop() {
  while (!ended_) {
    Result<std::string> out = session_->take_output();
    if (!out.ok()) break;
    // Sending a reset closes its stream: its task and upstream end now, not
    // when the client next sends something.
    dispatch_events();
    if (out->empty()) {
      if (closing_ || !session_->alive()) break;
      co_await write_wanted_.wait();
      continue;
    }
    boost::system::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(*out), ec_awaitable(ec));
    if (ec) break;
    for (auto& [id, stream] : streams_) stream->drained.notify();
  }
  shut_down();
}

template <class Ready>
asio::awaitable<bool> H2Connection::wait_until(StreamState& stream, Wakeup& wakeup, Ready ready) {
  while (!ready()) {
    if (stream.closed || ended_) co_return false;
    co_await wakeup.wait();
  }
  co_return true;
}

asio::awaitable<bool> H2Connection::wait_for_drain(int32_t id, StreamState& stream) {
  co_return co_await wait_until(stream, stream.drained,
                                [&] { return session_->queued_bytes(id) < kBodyChunk; });
}

void H2Connection::answer(int32_t id, const ProxyResponse& response) {
  HeaderList fields = {{"content-type", std::string(kPlainTextType)},
                       {"content-length", std::to_string(response.body.size())},
                       {"date", http_date(std::chrono::system_clock::now())}};
  if (session_->submit_response(id, response.status, fields, response.body.empty()).ok() &&
      !response.body.empty()) {
    session_->send_data(id, response.body);
    session_->end_data(id);
  }
  kick_writer();
}

asio::awaitable<void> H2Connection::serve_stream(int32_t id, RequestHead head, size_t header_bytes,
                                                 std::shared_ptr<StreamState> stream) {
  const WorkCount counted;
  // On every way out, the head's bytes stop counting against the connection
  // and the process, and the body bytes not taken are credited back.
  struct Finish {
    H2Connection& connection;
    int32_t id;
    StreamState& stream;
    size_t header_bytes;
    ~Finish() {
      connection.release_header_bytes(header_bytes);
      connection.abandon(id, stream);
      connection.session_->finish_stream(id);
      connection.kick_writer();
    }
  } finish{*this, id, *stream, header_bytes};
  bool head_request = head.method == "HEAD";
  if (head.method == "CONNECT") {
    ConnectOutcome outcome = co_await handle_connect(std::move(head), service_, stream->cancel);
    if (stream->closed || ended_) co_return;
    if (outcome.answer) {
      answer(id, *outcome.answer);
    } else {
      (void)session_->submit_response(id, 200, {}, false);
      kick_writer();
      auto target = std::make_shared<tcp::socket>(std::move(*outcome.target));
      stream->tunnel_target = target;
      co_await tunnel(id, stream, target);
    }
  } else {
    PlainOutcome outcome = co_await handle_plain_request(std::move(head), service_, stream->cancel);
    if (stream->closed || ended_) co_return;
    if (outcome.answer) {
      answer(id, *outcome.answer);
    } else {
      co_await forward(id, stream, std::move(outcome), head_request);
    }
  }
}

asio::awaitable<void> H2Connection::pump_upstream_to_client(int32_t id,
                                                            std::shared_ptr<StreamState> stream,
                                                            std::shared_ptr<tcp::socket> target) {
  std::array<char, kBodyChunk> buffer;
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await target->async_read_some(asio::buffer(buffer), ec_awaitable(ec));
    if (stream->closed || ended_) co_return;
    if (ec == asio::error::eof) {
      session_->end_data(id);
      kick_writer();
      co_return;
    }
    if (ec) {
      session_->reset_stream(id, NGHTTP2_CONNECT_ERROR);
      kick_writer();
      log_tunnel_error(service_.session_id, io_error_text(ec));
      co_return;
    }
    session_->send_data(id, std::string_view(buffer.data(), n));
    kick_writer();
    if (!co_await wait_for_drain(id, *stream)) co_return;
  }
}

asio::awaitable<void> H2Connection::tunnel(int32_t id, std::shared_ptr<StreamState> stream,
                                           std::shared_ptr<tcp::socket> target) {
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), id, stream, target] {
        return self->pump_upstream_to_client(id, stream, target);
      },
      asio::detached);
  for (;;) {
    if (!co_await wait_until(*stream, stream->body_arrived,
                             [&] { return !stream->incoming.empty() || stream->incoming_end; })) {
      break;
    }
    if (stream->incoming.empty()) {
      boost::system::error_code ignored;
      target->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;  // the other direction goes on in its own task
    }
    std::string chunk = std::move(stream->incoming.front());
    stream->incoming.pop_front();
    boost::system::error_code ec;
    co_await asio::async_write(*target, asio::buffer(chunk), ec_awaitable(ec));
    session_->consume(id, chunk.size());
    kick_writer();
    if (ec) {
      log_tunnel_error(service_.session_id, io_error_text(ec));
      session_->reset_stream(id, NGHTTP2_CONNECT_ERROR);
      kick_writer();
      break;
    }
  }
  boost::system::error_code ignored;
  target->close(ignored);
}

asio::awaitable<void> H2Connection::forward(int32_t id, std::shared_ptr<StreamState> stream,
                                            PlainOutcome outcome, bool head_request) {
  tcp::socket& upstream = *outcome.upstream;
  stream->upstream = &upstream;
  // The socket goes with this frame; the stream must not reach it afterwards.
  struct Forget {
    StreamState& stream;
    ~Forget() { stream.upstream = nullptr; }
  } forget{*stream};
  bhttp::request<bhttp::buffer_body> up;
  up.method_string(outcome.forward_head.method);
  up.target(outcome.forward_head.target);
  up.version(11);
  for (const HeaderField& f : outcome.forward_head.fields) up.insert(f.name, f.value);
  // A declared length goes up with the body (origins may require one); the
  // session has checked the body against it. Without one the body goes up
  // chunked.
  bool has_body = false;
  if (const std::optional<uint64_t> length = stream->content_length) {
    up.content_length(*length);
    has_body = *length > 0;
    // Sent now, the head would be a whole request: it waits for the stream's
    // end, which the session gives only when no body arrived.
    if (!has_body &&
        !co_await wait_until(*stream, stream->body_arrived, [&] { return stream->incoming_end; })) {
      co_return;
    }
  } else {
    has_body = !(stream->incoming_end && stream->incoming.empty());
    if (has_body) up.set("transfer-encoding", "chunked");
  }

  boost::system::error_code ec;
  bhttp::serializer<true, bhttp::buffer_body> serializer(up);
  co_await bhttp::async_write_header(upstream, serializer, ec_awaitable(ec));
  if (ec) {
    answer(id, bad_request_response(io_error_text(ec)));
    co_return;
  }
  auto upload = std::make_shared<Upload>(strand_);
  if (has_body) {
    // The task reaches this frame's message, serializer and socket: the frame
    // waits below until the task has ended.
    asio::co_spawn(
        strand_,
        [self = shared_from_this(), id, stream, &upstream, &up, &serializer, upload] {
          return self->send_body(id, stream, upstream, up, serializer, upload);
        },
        asio::detached);
  } else {
    upload->running = false;
  }
  co_await pass_answer_on(id, stream, upstream, head_request, *upload);
  if (upload->running) {
    upload->stopping = true;
    boost::system::error_code ignored;
    upstream.close(ignored);
    stream->body_arrived.notify();
    while (upload->running) co_await upload->ended.wait();
  }
}

asio::awaitable<void> H2Connection::send_body(
    int32_t id, std::shared_ptr<StreamState> stream, tcp::socket& upstream,
    bhttp::request<bhttp::buffer_body>& up, bhttp::serializer<true, bhttp::buffer_body>& serializer,
    std::shared_ptr<Upload> upload) {
  boost::system::error_code ec;
  // With a declared length the bytes that complete the body would make the
  // upstream request whole: they wait for the stream's end, which the session
  // gives only when the body matched the length.
  uint64_t sent = 0;
  auto completes_body = [&] {
    return stream->content_length &&
           sent + stream->incoming.front().size() >= *stream->content_length;
  };
  while (!serializer.is_done()) {
    if (!co_await wait_until(*stream, stream->body_arrived,
                             [&] {
                               return upload->stopping || stream->incoming_end ||
                                      (!stream->incoming.empty() && !completes_body());
                             }) ||
        upload->stopping) {
      break;
    }
    std::string chunk;
    if (!stream->incoming.empty()) {
      chunk = std::move(stream->incoming.front());
      stream->incoming.pop_front();
      sent += chunk.size();
    }
    up.body().data = chunk.empty() ? nullptr : chunk.data();
    up.body().size = chunk.size();
    up.body().more = !(stream->incoming_end && stream->incoming.empty());
    co_await bhttp::async_write(upstream, serializer, ec_awaitable(ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    session_->consume(id, chunk.size());
    kick_writer();
    if (ec) {
      // Upstream takes no more of the body; what the client still sends is
      // dropped while the answer, if one comes, goes back.
      if (!upload->stopping) upload->failure = ec;
      abandon(id, *stream);
      break;
    }
  }
  upload->running = false;
  upload->ended.notify();
}

asio::awaitable<void> H2Connection::pass_answer_on(int32_t id, std::shared_ptr<StreamState> stream,
                                                   tcp::socket& upstream, bool head_request,
                                                   const Upload& upload) {
  boost::system::error_code ec;
  beast::flat_buffer upstream_buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> reading;
  for (;;) {
    reading.emplace();
    reading->body_limit(kNoBodyLimit);
    reading->header_limit(kMaxResponseHead);
    if (head_request) reading->skip(true);
    co_await bhttp::async_read_header(upstream, upstream_buffer, *reading, ec_awaitable(ec));
    if (stream->closed || ended_) co_return;
    if (ec) {
      // Without an answer, a body that could not be sent is the cause to tell.
      answer(id, bad_request_response(io_error_text(upload.failure ? upload.failure : ec)));
      co_return;
    }
    unsigned status = reading->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  auto& parser = *reading;
  unsigned status = parser.get().result_int();
  HeaderList fields;
  for (const auto& field : parser.get()) {
    fields.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  fields = end_to_end_fields(fields);
  bool body_expected = !(head_request || status == 204 || status == 304);
  if (auto length = parser.get().find(bhttp::field::content_length);
      length != parser.get().end() && !parser.chunked()) {
    fields.push_back({"content-length", std::string(length->value())});
  }
  bool empty = !body_expected || parser.is_done();
  if (!session_->submit_response(id, status, fields, empty).ok()) co_return;
  kick_writer();
  if (empty) co_return;

  std::array<char, kBodyChunk> chunk;
  make_room_for_body(upstream_buffer);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    co_await bhttp::async_read_some(upstream, upstream_buffer, parser, ec_awaitable(ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (stream->closed || ended_) co_return;
    if (ec) {
      session_->reset_stream(id, NGHTTP2_INTERNAL_ERROR);
      kick_writer();
      co_return;
    }
    size_t n = chunk.size() - parser.get().body().size;
    if (n > 0) session_->send_data(id, std::string_view(chunk.data(), n));
    kick_writer();
    if (!co_await wait_for_drain(id, *stream)) co_return;
  }
  session_->end_data(id);
  kick_writer();
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, beast::flat_buffer buffer,
                                  ProxyService service) {
  Result<std::unique_ptr<H2ServerSession>> session =
      H2ServerSession::create(service.header_budget.get());
  if (!session.ok()) co_return;
  Strand strand = asio::make_strand(socket.get_executor());
  std::string first_bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  auto connection = std::make_shared<H2Connection>(std::move(socket), std::move(*session),
                                                   std::move(service), strand);
  // The lambdas hold the connection until their loops have ended.
  asio::co_spawn(
      strand, [connection] { return connection->write_loop(); }, asio::detached);
  asio::co_spawn(
      strand,
      [connection, first_bytes = std::move(first_bytes)]() mutable {
        return connection->read_loop(std::move(first_bytes));
      },
      asio::detached);
  co_return;
}

}  // namespace tandel::sandbox::proxy::http::internal
