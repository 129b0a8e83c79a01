/*
 * Computes CRC-32C either with slicing-by-8 tables built at compile time or with the SSE4.2 crc32
 * instruction. crc32c picks between them using a processor check made once during static
 * initialization. Both paths start from an all-ones state and invert it at the end.
 */
#include "velto/grams/crc32c.h"

#include <array>
#include <cstring>

#include <nmmintrin.h>

namespace tandel::velto {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;

// Slicing-by-8: table k maps a byte to its CRC contribution k bytes further on.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b;
    // Reflected bit-at-a-time step: shift right and fold in the polynomial whenever the dropped
    // bit was 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
    t[0][b] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    // Each table entry is the previous table's entry advanced through one more zero byte, which
    // gives the contribution one byte further on.
    for (std::uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = make_tables();

bool detect_hardware() {
  // Initializes the CPU feature data, which __builtin_cpu_supports needs when it runs during
  // static initialization.
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}

// Read before main only by code that runs ahead of this initializer; such a
// caller sees false and takes the table path, which gives the same values.
const bool kHardware = detect_hardware();

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint32_t load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

bool crc32c_hardware_available() { return kHardware; }

std::uint32_t crc32c_table(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t crc = 0xFFFFFFFF;
  while (size >= 8) {
    // The state is folded into the low four bytes of a little-endian word. The first byte is
    // furthest from the end, so it goes through kTables[7] and the last byte through kTables[0].
    const std::uint64_t v = load64(p) ^ crc;
    crc = kTables[7][v & 0xFF] ^ kTables[6][(v >> 8) & 0xFF] ^ kTables[5][(v >> 16) & 0xFF] ^
          kTables[4][(v >> 24) & 0xFF] ^ kTables[3][(v >> 32) & 0xFF] ^
          kTables[2][(v >> 40) & 0xFF] ^ kTables[1][(v >> 48) & 0xFF] ^ kTables[0][v >> 56];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
  return crc ^ 0xFFFFFFFF;
}

__attribute__((target("sse4.2"))) std::uint32_t crc32c_hardware(const void* data,
                                                                std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  // Held in 64 bits because _mm_crc32_u64 takes and returns a 64-bit value; only its low 32 bits
  // are ever set.
  std::uint64_t crc = 0xFFFFFFFF;
  while (size >= 8) {
    crc = _mm_crc32_u64(crc, load64(p));
    p += 8;
    size -= 8;
  }
  auto crc32 = static_cast<std::uint32_t>(crc);
  // At most one 4-byte step, since fewer than 8 bytes remain here; up to 3 single bytes follow.
  if (size >= 4) {
    crc32 = _mm_crc32_u32(crc32, load32(p));
    p += 4;
    size -= 4;
  }
  while (size-- > 0) crc32 = _mm_crc32_u8(crc32, *p++);
  return crc32 ^ 0xFFFFFFFF;
}

std::uint32_t crc32c(const void* data, std::size_t size) {
  return kHardware ? crc32c_hardware(data, size) : crc32c_table(data, size);
}

}  // namespace tandel::velto
