// Unsigned LEB128: seven bits per byte, least significant group first, the
// high bit set on every byte but the last.
//
// Encoders write into a caller-supplied buffer of at least kMaxBytes32 /
// kMaxBytes64 bytes, or append to a byte container, and never allocate beyond
// what the container needs. Decoders read from a byte range and refuse
// truncated input, encodings longer than the type allows, and encodings whose
// value does not fit the type.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tandel::base::leb128 {

inline constexpr std::size_t kMaxBytes32 = 5;
inline constexpr std::size_t kMaxBytes64 = 10;

// The number of bytes the encoding of `value` takes (1 to 10).
constexpr std::size_t encoded_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Writes the encoding of `value` at `out` and returns its length.
inline std::size_t encode_u64(std::uint64_t value, std::uint8_t* out) {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  return n;
}

inline std::size_t encode_u32(std::uint32_t value, std::uint8_t* out) {
  return encode_u64(value, out);
}

// Appends the encoding of `value` to a container of bytes (std::string,
// std::vector<std::uint8_t> or std::vector<char>).
template <typename Bytes>
void append_u64(Bytes& out, std::uint64_t value) {
  std::uint8_t tmp[kMaxBytes64];
  const std::size_t n = encode_u64(value, tmp);
  using Byte = typename Bytes::value_type;
  out.insert(out.end(), reinterpret_cast<const Byte*>(tmp), reinterpret_cast<const Byte*>(tmp) + n);
}

template <typename Bytes>
void append_u32(Bytes& out, std::uint32_t value) {
  append_u64(out, value);
}

namespace internal {

inline std::size_t decode(const std::uint8_t* in, std::size_t size, std::size_t max_bytes,
                          unsigned value_bits, std::uint64_t* value) {
  std::uint64_t result = 0;
  for (std::size_t i = 0; i < size && i < max_bytes; ++i) {
    const std::uint64_t group = in[i] & 0x7F;
    const unsigned shift = static_cast<unsigned>(7 * i);
    // The last possible byte may only carry the bits that still fit.
    if (shift + 7 > value_bits && (group >> (value_bits - shift)) != 0) return 0;
    result |= group << shift;
    if ((in[i] & 0x80) == 0) {
      *value = result;
      return i + 1;
    }
  }
  return 0;
}

}  // namespace internal

// Decodes one value from `in[0, size)`. Returns the number of bytes read, or 0
// when the input is truncated, too long or out of range; `*value` is set only
// on success.
inline std::size_t decode_u64(const std::uint8_t* in, std::size_t size, std::uint64_t* value) {
  return internal::decode(in, size, kMaxBytes64, 64, value);
}

inline std::size_t decode_u32(const std::uint8_t* in, std::size_t size, std::uint32_t* value) {
  std::uint64_t wide = 0;
  const std::size_t n = internal::decode(in, size, kMaxBytes32, 32, &wide);
  if (n != 0) *value = static_cast<std::uint32_t>(wide);
  return n;
}

}  // namespace tandel::base::leb128
