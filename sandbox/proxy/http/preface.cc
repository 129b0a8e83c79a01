/*
 * Compares the received bytes with the preface up to the shorter length: any difference means
 * HTTP/1.x, a full match HTTP/2.
 */
#include "sandbox/proxy/http/preface.h"

namespace tandel::sandbox::proxy::http {

WireProtocol detect_wire_protocol(std::string_view first_bytes) {
  size_t n = first_bytes.size() < kHttp2Preface.size() ? first_bytes.size() : kHttp2Preface.size();
  if (first_bytes.substr(0, n) != kHttp2Preface.substr(0, n)) return WireProtocol::kHttp1;
  return n == kHttp2Preface.size() ? WireProtocol::kHttp2 : WireProtocol::kNeedMore;
}

}  // namespace tandel::sandbox::proxy::http
