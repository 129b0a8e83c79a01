// The protocol guess must not depend on how the first bytes were split into
// reads: judging every prefix in turn settles on what the whole judges.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sandbox/proxy/http/preface.h"

using namespace tandel;
using namespace tandel::sandbox::proxy::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  WireProtocol whole = detect_wire_protocol(input);
  WireProtocol settled = WireProtocol::kNeedMore;
  for (size_t n = 0; n <= input.size(); ++n) {
    WireProtocol p = detect_wire_protocol(input.substr(0, n));
    if (settled != WireProtocol::kNeedMore && p != settled) __builtin_trap();
    settled = p;
  }
  if (settled != whole) __builtin_trap();
  if (whole == WireProtocol::kHttp2 && input.substr(0, kHttp2Preface.size()) != kHttp2Preface) {
    __builtin_trap();
  }
  return 0;
}
