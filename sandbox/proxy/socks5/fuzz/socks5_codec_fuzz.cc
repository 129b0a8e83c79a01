// Feeds arbitrary bytes to the SOCKS5 greeting and request decoders the way a
// session does: a growing prefix until the decoder is done or fails.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sandbox/proxy/socks5/codec.h"

namespace {

template <typename Decode>
void drive(std::span<const std::uint8_t> bytes, Decode decode) {
  std::size_t have = 0;
  while (true) {
    auto decoded = decode(bytes.first(have));
    if (decoded.state != tandel::sandbox::proxy::socks5::DecodeState::kNeedMore) return;
    if (decoded.needed <= have || decoded.needed > bytes.size()) {
      if (decoded.needed <= have) __builtin_trap();  // a decoder must ask for more than it has
      return;
    }
    have = decoded.needed;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  drive(bytes, tandel::sandbox::proxy::socks5::decode_greeting);
  drive(bytes, tandel::sandbox::proxy::socks5::decode_request);
  return 0;
}
