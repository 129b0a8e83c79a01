// The server side of one HTTP/2 connection over nghttp2, free of sockets.
//
// Bytes received go in through `receive`; what the peer asked for comes out as
// `H2Event`s; frames to send come out of `take_output`. Responses, response
// bodies and tunnel bytes go in per stream and leave as the peer's flow-control
// windows allow. Request bodies are not acknowledged until the caller says it
// has passed the bytes on (`consume`), so a slow upstream holds the client back
// by its windows instead of growing buffers here.
//
// Settings sent: 1 MiB windows for the connection and every stream, 16 KiB
// frames, a 16 MiB header list limit, at most kMaxConcurrentStreams streams.
// A request beyond that many open streams is refused alone (RST_STREAM with
// REFUSED_STREAM); the streams in flight go on.
//
// Decoded header lists are bounded per connection: a request whose fields
// would take the connection's held header bytes past kH2MaxConnectionHeaderBytes
// is refused the same way. With a process-wide HeaderBudget, every field also
// draws kHeadCopies times its size from it (the head, the forwarded head and
// the upstream request each hold a copy), and a field that does not fit
// refuses its request alike. A request's bytes stay held from its first field
// until the caller releases them (`release_header_bytes`) with the head it
// took from its kRequest event, so that a few bytes of HPACK references cannot
// grow into many copies of large lists.
//
// Request heads are checked here rather than by nghttp2, whose checks would
// reset a request without a host outright: field names and values as HTTP/2
// allows them (no upper case, no CR, LF or NUL), known pseudo-headers once
// each and before the other fields, no connection-specific fields, and the
// pseudo-headers each method needs. A request breaking them is reset with
// PROTOCOL_ERROR. A request without ":authority" or "host" goes through: the
// proxy answers it 400 "missing host header".
//
// A request's "content-length" (digits only, one field) is checked against
// its DATA, as RFC 9113 8.1.1 asks: a stream whose body runs past it, or ends
// short of it, is reset with PROTOCOL_ERROR, and the bytes past it and the end
// of the stream are not passed on. CONNECT streams carry tunnel bytes and have
// no length.
//
// Not thread-safe: one session is driven by one task (a strand) at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "base/error.h"
#include "sandbox/proxy/header_budget.h"
#include "sandbox/proxy/http/request_head.h"

namespace tandel::sandbox::proxy::http {

inline constexpr uint32_t kH2WindowSize = 1 << 20;
inline constexpr uint32_t kH2MaxFrameSize = 16384;
inline constexpr uint32_t kH2MaxHeaderListSize = 16 << 20;
inline constexpr uint32_t kMaxConcurrentStreams = 100;
inline constexpr size_t kH2MaxConnectionHeaderBytes = kH2MaxHeaderListSize;
// Copies of a request head that exist at once while it is forwarded.
inline constexpr size_t kHeadCopies = 3;

struct H2Event {
  enum class Kind {
    kRequest,    // a request head arrived: `head`, holding `header_bytes`, `content_length`
    kData,       // request body or tunnel bytes: `data`
    kEndStream,  // the peer finished sending on the stream
    kClosed,     // the stream is gone (reset or finished both ways): `error_code`
  };
  Kind kind = Kind::kRequest;
  int32_t stream_id = 0;
  RequestHead head;
  size_t header_bytes = 0;
  std::optional<uint64_t> content_length;  // the request body's declared length
  std::string data;
  uint32_t error_code = 0;
};

class H2ServerSession {
 public:
  // Creates the session and queues its SETTINGS frame for sending. `budget`,
  // when given, must outlive the session.
  static Result<std::unique_ptr<H2ServerSession>> create(HeaderBudget* budget = nullptr);
  ~H2ServerSession();
  H2ServerSession(const H2ServerSession&) = delete;
  H2ServerSession& operator=(const H2ServerSession&) = delete;

  // Feeds bytes read from the peer (the preface included). An error means the
  // connection is broken; a GOAWAY may still be waiting in `take_output`.
  Status receive(std::string_view bytes);
  // The events produced since the last call, in order.
  std::vector<H2Event> take_events();
  // Frames ready to send, or an empty string. An error means the connection is broken.
  Result<std::string> take_output();
  // True while the session expects more from the peer or has more to send.
  bool alive() const;

  // Starts the response of a stream. With `end_stream` the stream has no body;
  // otherwise the body follows through `send_data` and `end_data`.
  Status submit_response(int32_t stream_id, unsigned status, const HeaderList& fields,
                         bool end_stream);
  // Queues response (or tunnel) bytes of a stream.
  void send_data(int32_t stream_id, std::string_view bytes);
  // Marks the end of a stream's response body once its queued bytes are out.
  void end_data(int32_t stream_id);
  // Bytes queued on a stream and not yet framed; the caller waits while this is
  // large, which passes the peer's flow control back to whoever produces them.
  size_t queued_bytes(int32_t stream_id) const;
  // The caller has let go of a request head taken from a kRequest event
  // (`bytes` is its `header_bytes`).
  void release_header_bytes(size_t bytes);
  // Decoded header bytes held now: heads being received and heads not yet
  // released.
  size_t held_header_bytes() const { return held_header_bytes_; }
  // Gives back window for `n` request-body bytes of a stream that were passed on.
  void consume(int32_t stream_id, size_t n);
  // Resets a stream with an HTTP/2 error code.
  void reset_stream(int32_t stream_id, uint32_t error_code);
  // The stream's task is done: once its response has gone out complete, a peer
  // that is still sending is told to stop (RST_STREAM with NO_ERROR).
  void finish_stream(int32_t stream_id);

 private:
  struct Stream {
    RequestHead head;
    std::string authority;
    std::string scheme;
    std::string path;
    size_t header_bytes = 0;
    std::optional<uint64_t> content_length;
    uint64_t body_received = 0;
    bool malformed = false;    // reset for its framing: nothing more is passed on
    unsigned pseudo_seen = 0;  // a bit per pseudo-header field
    bool regular_seen = false;
    std::string out;
    size_t out_offset = 0;
    bool out_end = false;
    bool data_started = false;
    bool finished = false;
  };

  H2ServerSession() = default;
  Stream* stream(int32_t stream_id);
  const Stream* stream(int32_t stream_id) const;
  // Whether a received head holds the pseudo-headers its method needs.
  static bool head_complete(const Stream& s);
  void emit_request(int32_t stream_id, Stream& s);
  // Refuses a stream whose request has begun to arrive, alone.
  int refuse_stream(int32_t stream_id);
  // Resets a stream whose request breaks HTTP/2's rules for messages.
  int reject_stream(int32_t stream_id);
  // Resets a stream whose body does not match its content-length.
  void reject_body(int32_t stream_id, Stream& s);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                       const uint8_t*, size_t, uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int on_stream_close(nghttp2_session*, int32_t, uint32_t, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  void stop_peer_if_sending(int32_t stream_id);
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                           nghttp2_data_source*, void*);

  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  std::vector<H2Event> events_;
  size_t held_header_bytes_ = 0;
  HeaderBudget* budget_ = nullptr;
  // The limit on concurrent streams is announced in the first SETTINGS frame
  // by take_output, outside nghttp2's bookkeeping: nghttp2 treats one stream
  // beyond its own announced limit as an error of the whole connection.
  bool stream_limit_announced_ = false;
};

}  // namespace tandel::sandbox::proxy::http
