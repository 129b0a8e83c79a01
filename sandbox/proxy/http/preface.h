// Telling HTTP/2 from HTTP/1.x by a connection's first bytes.
//
// A client that speaks HTTP/2 without TLS opens with the fixed connection
// preface. The bytes are judged as they arrive: the first byte that differs
// from the preface settles HTTP/1.x, so a short HTTP/1.0 request never waits
// for 24 bytes that will not come. Pure; safe from any thread.
#pragma once

#include <string_view>

namespace tandel::sandbox::proxy::http {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class WireProtocol {
  kNeedMore,  // every byte so far matches the preface, and it is not complete
  kHttp1,
  kHttp2,
};

// Judges the bytes a connection has sent so far (all of them, from the first).
WireProtocol detect_wire_protocol(std::string_view first_bytes);

}  // namespace tandel::sandbox::proxy::http
