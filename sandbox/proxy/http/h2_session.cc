/*
 * Wraps an nghttp2 server session that is fed and drained through memory rather than a socket.
 * receive() hands client bytes to nghttp2, whose callbacks check each request field, charge header
 * bytes against the stream, the connection and a shared budget, and queue H2Events that the caller
 * collects with take_events(). Answers go in through submit_response, while send_data and end_data
 * fill a per-stream buffer that read_body hands to nghttp2 as DATA. take_output collects the
 * frames to write. Flow-control windows open only when the caller calls consume() for bytes it has
 * passed on. finish_stream marks the caller's work on a stream as done.
 */
#include "sandbox/proxy/http/h2_session.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace tandel::sandbox::proxy::http {
namespace {

// What nghttp2 charges per header field besides name and value (RFC 7541 4.1).
constexpr size_t kHeaderFieldOverhead = 32;
// HTTP/2 frame layout (RFC 9113 4.1, 6.5.1).
constexpr size_t kFrameHeaderSize = 9;
constexpr size_t kSettingsEntrySize = 6;
constexpr uint8_t kSettingsFrameType = 0x4;

// `out` with one more entry in its leading SETTINGS frame, or nothing when it
// does not begin with a whole SETTINGS frame.
bool append_setting(std::string& out, uint16_t id, uint32_t value) {
  // The 9-byte frame header is a 24-bit length, type, flags and a 31-bit stream id. Only a
  // SETTINGS frame with zero flags (not an ACK), on stream 0 and with its whole payload present,
  // is grown.
  if (out.size() < kFrameHeaderSize) return false;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(out[i]); };
  const size_t length = (size_t{byte(0)} << 16) | (size_t{byte(1)} << 8) | byte(2);
  const bool stream_zero = byte(5) == 0 && byte(6) == 0 && byte(7) == 0 && byte(8) == 0;
  if (byte(3) != kSettingsFrameType || byte(4) != 0 || !stream_zero ||
      out.size() < kFrameHeaderSize + length) {
    return false;
  }
  // For example, a frame with three entries has length 18. It becomes 24, and the new entry goes
  // in at offset 27, right after the old payload, so any frames after it in `out` shift along
  // unchanged.
  const size_t grown = length + kSettingsEntrySize;
  out[0] = static_cast<char>((grown >> 16) & 0xff);
  out[1] = static_cast<char>((grown >> 8) & 0xff);
  out[2] = static_cast<char>(grown & 0xff);
  // A settings entry is a 16-bit id followed by a 32-bit value, both big-endian.
  const char entry[kSettingsEntrySize] = {static_cast<char>(id >> 8),
                                          static_cast<char>(id & 0xff),
                                          static_cast<char>(value >> 24),
                                          static_cast<char>((value >> 16) & 0xff),
                                          static_cast<char>((value >> 8) & 0xff),
                                          static_cast<char>(value & 0xff)};
  out.insert(kFrameHeaderSize + length, entry, kSettingsEntrySize);
  return true;
}

Error h2_error(int code) {
  return Error(ErrorCode::kIo, fmt::format("HTTP/2 error: {}", nghttp2_strerror(code)));
}

// The pair points into `name` and `value` without copying, so both strings must stay alive while
// the call that takes the array runs.
nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// Fields that HTTP/2 forbids in a message: they describe one HTTP/1.x connection.
bool is_connection_specific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade";
}

// The pseudo-header fields of a request, one bit each.
enum PseudoHeader : unsigned {
  kMethod = 1 << 0,
  kScheme = 1 << 1,
  kAuthority = 1 << 2,
  kPath = 1 << 3,
};

// Returns 0 for any other name. on_header never sees that case, because field_allowed has already
// refused unknown pseudo-headers.
unsigned pseudo_header_bit(std::string_view name) {
  if (name == ":method") return kMethod;
  if (name == ":scheme") return kScheme;
  if (name == ":authority") return kAuthority;
  if (name == ":path") return kPath;
  return 0;
}

const uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// RFC 3986 3.1: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view text) {
  // Empty text fails, and so does text starting with a digit, such as "1http".
  if (text.empty() || std::isalpha(static_cast<unsigned char>(text[0])) == 0) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  });
}

// Whether one field of a request head may stand as it is.
bool field_allowed(std::string_view name, std::string_view value) {
  // Pseudo-headers other than the four named ones fail. Regular names must pass nghttp2's name
  // check, which allows no uppercase, and values must pass the RFC 9113 check.
  if (!name.empty() && name[0] == ':') {
    if (name == ":method") return nghttp2_check_method(bytes_of(value), value.size()) != 0;
    if (name == ":path") return nghttp2_check_path(bytes_of(value), value.size()) != 0;
    if (name == ":authority") return nghttp2_check_authority(bytes_of(value), value.size()) != 0;
    if (name == ":scheme") return is_scheme(value);
    return false;
  }
  if (nghttp2_check_header_name(bytes_of(name), name.size()) == 0 ||
      nghttp2_check_header_value_rfc9113(bytes_of(value), value.size()) == 0) {
    return false;
  }
  if (is_connection_specific(name)) return false;
  // "te" may carry only "trailers" in any case. "Trailers" passes, but "trailers, deflate" fails.
  if (name == "te") {
    std::string lowered(value);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered == "trailers";
  }
  if (name == "host") return nghttp2_check_authority(bytes_of(value), value.size()) != 0;
  return true;
}

// The value of a "content-length" field: 1*DIGIT (RFC 9110 8.6), no larger
// than a length can be. from_chars takes no sign or space into an unsigned.
std::optional<uint64_t> parse_content_length(std::string_view value) {
  // Empty text, a sign, trailing characters and values past uint64_t all fail. "+5", "5 " and
  // "12abc" give nothing; "0" gives 0.
  const char* const end = value.data() + value.size();
  uint64_t length = 0;
  const auto [stop, ec] = std::from_chars(value.data(), end, length);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return length;
}

H2Event make_event(H2Event::Kind kind, int32_t stream_id) {
  H2Event event;
  event.kind = kind;
  event.stream_id = stream_id;
  return event;
}

}  // namespace

// A null budget turns off process-wide header accounting. The callbacks and option objects are
// freed whether or not the session is made.
Result<std::unique_ptr<H2ServerSession>> H2ServerSession::create(HeaderBudget* budget) {
  std::unique_ptr<H2ServerSession> self(new H2ServerSession());
  self->budget_ = budget;
  nghttp2_session_callbacks* callbacks = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&callbacks); rv != 0) return h2_error(rv);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_option* option = nullptr;
  if (int rv = nghttp2_option_new(&option); rv != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return h2_error(rv);
  }
  // Request bodies are acknowledged only once passed on (consume()).
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Request heads are checked by on_header and on_frame_recv instead.
  nghttp2_option_set_no_http_messaging(option, 1);
  int rv = nghttp2_session_server_new2(&self->session_, callbacks, self.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return h2_error(rv);

  // SETTINGS_INITIAL_WINDOW_SIZE covers stream windows only. The connection window (stream 0) is
  // raised separately below. If a later step fails, `self` is destroyed, and its destructor
  // deletes the session.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kH2WindowSize},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kH2MaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kH2MaxHeaderListSize},
  };
  rv = nghttp2_submit_settings(self->session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv != 0) return h2_error(rv);
  rv = nghttp2_session_set_local_window_size(self->session_, NGHTTP2_FLAG_NONE, 0, kH2WindowSize);
  if (rv != 0) return h2_error(rv);
  return self;
}

// Returns to the budget whatever header bytes are still held, scaled by kHeadCopies just as
// on_header took them.
H2ServerSession::~H2ServerSession() {
  nghttp2_session_del(session_);
  if (budget_ != nullptr) budget_->give_back(held_header_bytes_ * kHeadCopies);
}

// `bytes` must be part of what is held, or held_header_bytes_ wraps around. Callers pass either an
// event's header_bytes or a closing stream's remainder.
void H2ServerSession::release_header_bytes(size_t bytes) {
  held_header_bytes_ -= bytes;
  if (budget_ != nullptr) budget_->give_back(bytes * kHeadCopies);
}

// nghttp2 runs the callbacks below during this call, so events_ and the queued output grow here. A
// negative result, such as a connection-level protocol error, becomes an Error.
Status H2ServerSession::receive(std::string_view bytes) {
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                        bytes.size());
  if (rv < 0) return h2_error(static_cast<int>(rv));
  return {};
}

std::vector<H2Event> H2ServerSession::take_events() { return std::exchange(events_, {}); }

// Takes every pending frame into one string, and an empty string means nothing is pending. The
// stream limit is added by hand to the first non-empty output, which leads with the SETTINGS frame
// submitted in create. on_begin_headers enforces that limit.
Result<std::string> H2ServerSession::take_output() {
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return h2_error(static_cast<int>(n));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (!stream_limit_announced_ && !out.empty()) {
    stream_limit_announced_ =
        append_setting(out, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams);
  }
  return out;
}

// False once nghttp2 neither expects more input nor has anything left to send, for example after
// GOAWAY has gone out.
bool H2ServerSession::alive() const {
  return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
}

H2ServerSession::Stream* H2ServerSession::stream(int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : &it->second;
}

const H2ServerSession::Stream* H2ServerSession::stream(int32_t stream_id) const {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : &it->second;
}

// Names are lowercased and HTTP/1.x connection fields are dropped, because HTTP/2 forbids both in
// a message. ":status" goes first.
Status H2ServerSession::submit_response(int32_t stream_id, unsigned status,
                                        const HeaderList& fields, bool end_stream) {
  std::string status_text = std::to_string(status);
  static const std::string kStatus = ":status";
  std::vector<HeaderField> lowered;
  lowered.reserve(fields.size());
  for (const HeaderField& f : fields) {
    HeaderField field{f.name, f.value};
    std::transform(field.name.begin(), field.name.end(), field.name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!is_connection_specific(field.name)) lowered.push_back(std::move(field));
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(lowered.size() + 1);
  nva.push_back(make_nv(kStatus, status_text));
  for (const HeaderField& f : lowered) nva.push_back(make_nv(f.name, f.value));
  // With end_stream the HEADERS frame ends the stream and gets no data provider. Otherwise
  // read_body supplies the DATA, and data_started lets send_data and end_data resume it.
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  int rv = nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(),
                                   end_stream ? nullptr : &provider);
  if (rv != 0) return h2_error(rv);
  if (Stream* s = stream(stream_id); s != nullptr && !end_stream) s->data_started = true;
  return {};
}

// Bytes sent before submit_response are only buffered. Resuming is skipped until a data provider
// exists. Bytes arriving after end_data, or for an unknown stream, are dropped.
void H2ServerSession::send_data(int32_t stream_id, std::string_view bytes) {
  Stream* s = stream(stream_id);
  if (s == nullptr || s->out_end) return;
  s->out.append(bytes);
  if (s->data_started) nghttp2_session_resume_data(session_, stream_id);
}

void H2ServerSession::end_data(int32_t stream_id) {
  Stream* s = stream(stream_id);
  if (s == nullptr) return;
  s->out_end = true;
  if (s->data_started) nghttp2_session_resume_data(session_, stream_id);
}

// Counts bytes that read_body has not yet taken; the connection's wait_for_drain waits while this
// is at least kBodyChunk. An unknown stream counts 0.
size_t H2ServerSession::queued_bytes(int32_t stream_id) const {
  const Stream* s = stream(stream_id);
  return s == nullptr ? 0 : s->out.size() - s->out_offset;
}

// For a stream in streams_, nghttp2_session_consume credits both the stream and the connection
// window. Once the stream has been erased, only the connection window is credited.
void H2ServerSession::consume(int32_t stream_id, size_t n) {
  if (stream(stream_id) != nullptr) {
    nghttp2_session_consume(session_, stream_id, n);
  } else {
    nghttp2_session_consume_connection(session_, n);
  }
}

void H2ServerSession::reset_stream(int32_t stream_id, uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
}

// If END_STREAM has already gone out, a client still sending body is stopped now with a NO_ERROR
// reset. Otherwise on_frame_send does this when the final HEADERS or DATA frame is sent.
void H2ServerSession::finish_stream(int32_t stream_id) {
  Stream* s = stream(stream_id);
  if (s == nullptr) return;
  s->finished = true;
  if (nghttp2_session_get_stream_local_close(session_, stream_id) == 1) {
    stop_peer_if_sending(stream_id);
  }
}

void H2ServerSession::stop_peer_if_sending(int32_t stream_id) {
  if (nghttp2_session_get_stream_remote_close(session_, stream_id) == 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
  }
}

// Runs after each frame is sent. It stops the client only for streams whose caller has finished,
// and only on the frame that ends the server's side.
int H2ServerSession::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2ServerSession*>(user);
  Stream* s = self->stream(frame->hd.stream_id);
  if (s != nullptr && s->finished && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
      (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
    self->stop_peer_if_sending(frame->hd.stream_id);
  }
  return 0;
}

// CONNECT needs exactly :method and :authority, so a :scheme or :path makes it fail. Any other
// method needs :method, :scheme and :path, with a path starting with '/' or, for OPTIONS only,
// "*". A GET with path "*" fails. :authority stays optional.
bool H2ServerSession::head_complete(const Stream& s) {
  if (s.head.method == "CONNECT") return s.pseudo_seen == (kMethod | kAuthority);
  if ((s.pseudo_seen & (kMethod | kScheme | kPath)) != (kMethod | kScheme | kPath)) return false;
  return (!s.path.empty() && s.path[0] == '/') || (s.head.method == "OPTIONS" && s.path == "*");
}

void H2ServerSession::emit_request(int32_t stream_id, Stream& s) {
  RequestHead& head = s.head;
  head.version = 20;
  if (head.method == "CONNECT") {
    head.target = s.authority;
  } else if (!s.authority.empty()) {
    head.target =
        fmt::format("{}://{}{}", s.scheme.empty() ? "http" : s.scheme, s.authority, s.path);
  } else {
    head.target = s.path;
  }
  H2Event event = make_event(H2Event::Kind::kRequest, stream_id);
  event.head = std::move(head);
  // The head's bytes pass to the event, and its receiver releases them. on_stream_close then
  // releases only what the stream still holds, which is 0 after this.
  event.header_bytes = std::exchange(s.header_bytes, 0);
  event.content_length = s.content_length;
  events_.push_back(std::move(event));
}

// Only request HEADERS open a Stream entry; trailers belong to another category. An entry beyond
// kMaxConcurrentStreams is refused before any of its fields are read.
int H2ServerSession::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2ServerSession*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (self->streams_.size() >= kMaxConcurrentStreams) {
      return self->refuse_stream(frame->hd.stream_id);
    }
    self->streams_[frame->hd.stream_id] = Stream{};
  }
  return 0;
}

// The PROTOCOL_ERROR reset is queued before the callback failure, so it is the reset sent. In
// on_frame_recv the return value is ignored and only the reset matters.
int H2ServerSession::reject_stream(int32_t stream_id) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_PROTOCOL_ERROR);
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

// A malformed stream has its later DATA credited back and discarded, and it never produces a
// kEndStream event.
void H2ServerSession::reject_body(int32_t stream_id, Stream& s) {
  s.malformed = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_PROTOCOL_ERROR);
}

int H2ServerSession::refuse_stream(int32_t stream_id) {
  // Queued first, this reset is the one sent; the failure makes nghttp2 skip
  // the rest of the header block.
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

int H2ServerSession::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                               size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                               void* user) {
  auto* self = static_cast<H2ServerSession*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;  // trailers carry nothing the proxy forwards
  }
  Stream* s = self->stream(frame->hd.stream_id);
  if (s == nullptr) return 0;
  // For example, "content-length: 5" costs 14 + 1 + 32 = 47 bytes. Bytes are counted before the
  // field is checked, so a rejected stream's bytes stay held until on_stream_close releases them.
  const size_t field_bytes = namelen + valuelen + kHeaderFieldOverhead;
  // Going past the per-stream list size fails the callback without a reset of our own, leaving the
  // reset to nghttp2.
  if (s->header_bytes + field_bytes > kH2MaxHeaderListSize) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (self->held_header_bytes_ + field_bytes > kH2MaxConnectionHeaderBytes) {
    return self->refuse_stream(frame->hd.stream_id);
  }
  if (self->budget_ != nullptr && !self->budget_->try_take(field_bytes * kHeadCopies)) {
    return self->refuse_stream(frame->hd.stream_id);
  }
  s->header_bytes += field_bytes;
  self->held_header_bytes_ += field_bytes;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (!field_allowed(n, v)) return self->reject_stream(frame->hd.stream_id);
  // `n` is non-empty here, because nghttp2's name check refuses empty names. A pseudo-header after
  // any regular field, or a repeated one, rejects the stream.
  if (n[0] == ':') {
    const unsigned bit = pseudo_header_bit(n);
    if (s->regular_seen || (s->pseudo_seen & bit) != 0) {
      return self->reject_stream(frame->hd.stream_id);
    }
    s->pseudo_seen |= bit;
  } else {
    s->regular_seen = true;
  }
  if (n == ":method") {
    s->head.method = std::move(v);
  } else if (n == ":scheme") {
    s->scheme = std::move(v);
  } else if (n == ":authority") {
    s->authority = std::move(v);
  } else if (n == ":path") {
    s->path = std::move(v);
  } else {
    // A second content-length rejects the stream even if it is equal. For CONNECT the field is
    // kept as a plain field and declares no body.
    if (n == "content-length" && s->head.method != "CONNECT") {
      std::optional<uint64_t> length = parse_content_length(v);
      if (!length || s->content_length) return self->reject_stream(frame->hd.stream_id);
      s->content_length = length;
    }
    s->head.fields.push_back({std::string(n), std::move(v)});
  }
  return 0;
}

int H2ServerSession::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2ServerSession*>(user);
  int32_t id = frame->hd.stream_id;
  Stream* s = self->stream(id);
  if (s == nullptr) return 0;
  const bool end_stream = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  // Trailers that end the stream skip this block and reach only the end-of-stream check below.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    // A head that ends its stream while announcing a body is never served.
    if (!self->head_complete(*s) || (end_stream && s->content_length.value_or(0) > 0)) {
      self->reject_stream(id);
      return 0;
    }
    self->emit_request(id, *s);
  }
  if (end_stream && !s->malformed) {
    // For example, a declared length of 10 with 7 bytes received before END_STREAM resets the
    // stream instead of ending it.
    if (s->content_length && s->body_received != *s->content_length) {
      self->reject_body(id, *s);
    } else {
      self->events_.push_back(make_event(H2Event::Kind::kEndStream, id));
    }
  }
  return 0;
}

int H2ServerSession::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                                   const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<H2ServerSession*>(user);
  Stream* s = self->stream(stream_id);
  // Nobody will ever consume data for an unknown stream, so its bytes are credited back to the
  // connection at once.
  if (s == nullptr) {
    nghttp2_session_consume_connection(session, len);
    return 0;
  }
  // The subtraction cannot wrap, because body_received never passes content_length. For example,
  // with length 10, 8 received and a 5-byte chunk, 5 > 2 marks the stream malformed.
  if (!s->malformed && s->content_length && len > *s->content_length - s->body_received) {
    self->reject_body(stream_id, *s);
  }
  if (s->malformed) {
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  s->body_received += len;
  H2Event event = make_event(H2Event::Kind::kData, stream_id);
  event.data.assign(reinterpret_cast<const char*>(data), len);
  self->events_.push_back(std::move(event));
  return 0;
}

// Releases only the header bytes not handed to a kRequest event, then reports the close with its
// error code, so the connection ends the stream's tasks and drops its state.
int H2ServerSession::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                                     void* user) {
  auto* self = static_cast<H2ServerSession*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  self->release_header_bytes(it->second.header_bytes);
  self->streams_.erase(it);
  H2Event event = make_event(H2Event::Kind::kClosed, stream_id);
  event.error_code = error_code;
  self->events_.push_back(std::move(event));
  return 0;
}

// Copies at most `length` bytes from the unread part of `out`. Returning NGHTTP2_ERR_DEFERRED
// pauses the stream until send_data or end_data resumes it, and EOF is set only once end_data has
// been called and everything has been taken.
ssize_t H2ServerSession::read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                                   uint32_t* data_flags, nghttp2_data_source*, void* user) {
  auto* self = static_cast<H2ServerSession*>(user);
  Stream* s = self->stream(stream_id);
  if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  size_t available = s->out.size() - s->out_offset;
  size_t n = std::min(length, available);
  std::memcpy(buf, s->out.data() + s->out_offset, n);
  s->out_offset += n;
  // The buffer is compacted once more than half of it has been read. For example, with 100 bytes
  // queued, taking 60 moves the offset past 50, so the first 60 bytes are erased and the offset
  // goes back to 0.
  if (s->out_offset == s->out.size()) {
    s->out.clear();
    s->out_offset = 0;
  } else if (s->out_offset > s->out.size() / 2) {
    s->out.erase(0, s->out_offset);
    s->out_offset = 0;
  }
  if (n == 0 && !s->out_end) return NGHTTP2_ERR_DEFERRED;
  if (s->out_end && s->out.empty()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace tandel::sandbox::proxy::http
