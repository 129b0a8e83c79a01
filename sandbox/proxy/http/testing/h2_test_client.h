// A small HTTP/2 client over nghttp2 for tests, free of sockets: requests and
// request bodies go in, frames come out of `take_output`, received frames go in
// through `receive`, and each stream's answer is kept for inspection.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace tandel::sandbox::proxy::http::testing {

class H2TestClient {
 public:
  // The longest encoded header block it sends.
  static constexpr size_t kMaxSendHeaderBlock = 64 << 20;
  // Streams it opens at once before the server has announced its limit.
  static constexpr uint32_t kStreamsBeforeSettings = 1000;

  struct Stream {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool ended = false;   // END_STREAM received
    bool closed = false;  // stream closed
    uint32_t error_code = 0;
    std::string out;
    bool out_end = false;
  };

  H2TestClient();  // queues the preface and an empty SETTINGS frame
  ~H2TestClient();
  H2TestClient(const H2TestClient&) = delete;
  H2TestClient& operator=(const H2TestClient&) = delete;

  // `headers` holds the pseudo-headers first (":method", ...). Without
  // `end_stream` the body follows through send_data/end_data. Returns the stream id.
  int32_t submit_request(const std::vector<std::pair<std::string, std::string>>& headers,
                         bool end_stream);
  void reset_stream(int32_t stream_id, uint32_t error_code);
  void send_data(int32_t stream_id, std::string_view bytes);
  void end_data(int32_t stream_id);

  // False once the session is broken.
  bool receive(std::string_view bytes);
  std::string take_output();
  bool goaway_received() const { return goaway_; }
  // The peer's SETTINGS_MAX_CONCURRENT_STREAMS (unlimited until it said).
  uint32_t peer_max_concurrent_streams() const {
    return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }

  Stream& stream(int32_t stream_id) { return streams_[stream_id]; }

 private:
  static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                       const uint8_t*, size_t, uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int on_stream_close(nghttp2_session*, int32_t, uint32_t, void*);
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                           nghttp2_data_source*, void*);

  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  bool goaway_ = false;
};

}  // namespace tandel::sandbox::proxy::http::testing
