// LEB128 decoding of arbitrary bytes: never reads past the input or the
// type's longest form, and a decoded value encodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/leb128.h"

namespace leb128 = tandel::base::leb128;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t wide = 0;
  const std::size_t n64 = leb128::decode_u64(data, size, &wide);
  if (n64 > size || n64 > leb128::kMaxBytes64) std::abort();
  if (n64 != 0) {
    std::uint8_t out[leb128::kMaxBytes64];
    const std::size_t written = leb128::encode_u64(wide, out);
    // A decoded value re-encodes to at most the bytes it came from; padded
    // forms (0x80 0x00) are accepted by the decoder but never written.
    if (written > n64 || written != leb128::encoded_size(wide)) std::abort();
    std::uint64_t again = 0;
    if (leb128::decode_u64(out, written, &again) != written || again != wide) std::abort();
  }

  std::uint32_t narrow = 0;
  const std::size_t n32 = leb128::decode_u32(data, size, &narrow);
  if (n32 > size || n32 > leb128::kMaxBytes32) std::abort();
  // Whatever fits 32 bits decodes the same either way.
  if (n32 != 0 && (n64 != n32 || wide != narrow)) std::abort();
  return 0;
}
