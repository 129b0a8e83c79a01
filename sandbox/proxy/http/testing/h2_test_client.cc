/*
 * Runs an nghttp2 client session entirely in memory. The constructor registers static callbacks
 * with this object as user data; each callback casts back and updates the Stream entry in streams_
 * for its stream id. submit_request queues HEADERS. A request body is staged in Stream::out and
 * pulled by read_body when nghttp2 asks for data. take_output drains what the session wants to
 * send, and receive feeds the server's bytes in, which fires the callbacks. A test alternates
 * take_output and receive until the streams it watches have ended or closed.
 */
#include "sandbox/proxy/http/testing/h2_test_client.h"

#include <algorithm>
#include <cstring>

namespace tandel::sandbox::proxy::http::testing {

H2TestClient::H2TestClient() {
  // The callbacks and options objects are needed only to create the session, so both are freed
  // right after nghttp2_session_client_new2.
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Tests send header lists far beyond nghttp2's 64 KiB default.
  nghttp2_option_set_max_send_header_block_length(option, kMaxSendHeaderBlock);
  // Until the server's SETTINGS arrive nghttp2 holds back streams beyond 100;
  // tests that open more at once must be able to.
  nghttp2_option_set_peer_max_concurrent_streams(option, kStreamsBeforeSettings);
  nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  // An empty SETTINGS frame, sent with the preface on the first take_output.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2TestClient::~H2TestClient() { nghttp2_session_del(session_); }

int32_t H2TestClient::submit_request(
    const std::vector<std::pair<std::string, std::string>>& headers, bool end_stream) {
  // nva only points into the caller's strings, which therefore must outlive this call.
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : headers) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  // The data provider is passed only when a body follows. With end_stream set, the HEADERS frame
  // itself ends the stream.
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                      end_stream ? nullptr : &provider, nullptr);
  // An empty Stream entry is created right away, so stream(id) works before any answer. A negative
  // id is nghttp2's error code, returned unchanged.
  if (id > 0) streams_[id];
  return id;
}

void H2TestClient::reset_stream(int32_t stream_id, uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
}

void H2TestClient::send_data(int32_t stream_id, std::string_view bytes) {
  // The bytes stay in the buffer until take_output. Resuming wakes a stream that read_body
  // deferred.
  streams_[stream_id].out.append(bytes);
  nghttp2_session_resume_data(session_, stream_id);
}

void H2TestClient::end_data(int32_t stream_id) {
  streams_[stream_id].out_end = true;
  nghttp2_session_resume_data(session_, stream_id);
}

bool H2TestClient::receive(std::string_view bytes) {
  // nghttp2_session_mem_recv returns a negative error code once the session is broken.
  return nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                  bytes.size()) >= 0;
}

std::string H2TestClient::take_output() {
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    // Zero means nothing more to send; a negative value is an error. Both end the loop.
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return out;
}

int H2TestClient::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                            size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                            void* user) {
  auto* self = static_cast<H2TestClient*>(user);
  Stream& s = self->streams_[frame->hd.stream_id];
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  // ":status" is stored as a number. Every other field, trailers included, is appended in arrival
  // order.
  if (n == ":status") {
    s.status = std::stoi(v);
  } else {
    s.headers.emplace_back(std::move(n), std::move(v));
  }
  return 0;
}

int H2TestClient::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2TestClient*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) self->goaway_ = true;
  // END_STREAM counts only on DATA or HEADERS. A GOAWAY only sets the flag and leaves streams as
  // they are.
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
      (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
    self->streams_[frame->hd.stream_id].ended = true;
  }
  return 0;
}

int H2TestClient::on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                                size_t len, void* user) {
  static_cast<H2TestClient*>(user)->streams_[stream_id].body.append(
      reinterpret_cast<const char*>(data), len);
  return 0;
}

int H2TestClient::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                                  void* user) {
  Stream& s = static_cast<H2TestClient*>(user)->streams_[stream_id];
  s.closed = true;
  // error_code is 0 for a normal close, or the RST_STREAM code otherwise.
  s.error_code = error_code;
  return 0;
}

ssize_t H2TestClient::read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                                uint32_t* data_flags, nghttp2_data_source*, void* user) {
  Stream& s = static_cast<H2TestClient*>(user)->streams_[stream_id];
  // Copies as much as nghttp2 allows. With out "abc" and length 2, the first call sends "ab" and
  // the next sends "c", marked EOF if end_data was already called.
  size_t n = std::min(length, s.out.size());
  std::memcpy(buf, s.out.data(), n);
  s.out.erase(0, n);
  // Nothing staged and no end yet: defer, so the stream waits until send_data or end_data resumes
  // it.
  if (n == 0 && !s.out_end) return NGHTTP2_ERR_DEFERRED;
  // If end_data comes after all bytes are sent, this call returns 0 with EOF, which produces an
  // empty DATA frame that ends the stream.
  if (s.out_end && s.out.empty()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace tandel::sandbox::proxy::http::testing
