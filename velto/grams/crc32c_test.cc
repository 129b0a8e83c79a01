/*
 * Checks every CRC-32C implementation against fixed check values and checks that the hardware and
 * table paths agree on random data.
 */
#include "velto/grams/crc32c.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tandel::velto {
namespace {

struct Vector {
  const char* name;
  std::string bytes;
  std::uint32_t crc;
};

// Builds 32 bytes stepping from `first`; for example iota_bytes(31, -1) gives 31 down to 0.
std::string iota_bytes(int first, int step) {
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(first + step * i));
  return s;
}

// Check values of the Castagnoli CRC, including the iSCSI test patterns.
std::vector<Vector> known_vectors() {
  return {
      {"empty", "", 0x00000000},
      {"one byte", "a", 0xC1D04330},
      {"check string", "123456789", 0xE3069283},
      {"32 zeros", std::string(32, '\0'), 0x8A9136AA},
      {"32 ones", std::string(32, '\xFF'), 0x62A8AB43},
      {"32 ascending", iota_bytes(0, 1), 0x46DD794E},
      {"32 descending", iota_bytes(31, -1), 0x113FDB5C},
  };
}

TEST(Crc32cTest, KnownVectorsByEveryImplementation) {
  for (const Vector& v : known_vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(crc32c(v.bytes), v.crc);
    EXPECT_EQ(crc32c_table(v.bytes.data(), v.bytes.size()), v.crc);
    // The instruction path may be called only when the processor has it.
    if (crc32c_hardware_available()) {
      EXPECT_EQ(crc32c_hardware(v.bytes.data(), v.bytes.size()), v.crc);
    }
  }
}

// Every length up to a few words and every misalignment, so each tail path of
// both implementations is crossed.
TEST(Crc32cTest, HardwareAndTableAgreeOnRandomData) {
  if (!crc32c_hardware_available()) GTEST_SKIP() << "no SSE4.2 on this processor";
  // A fixed seed makes any failing offset and size repeat from run to run.
  std::mt19937_64 rng(42);
  // Sixteen spare bytes keep the largest random case, offset 15 plus size 4095, inside the
  // 4112-byte buffer.
  std::vector<unsigned char> buffer(4096 + 16);
  for (auto& b : buffer) b = static_cast<unsigned char>(rng());
  // Offsets 0 to 7 give every alignment of an 8-byte word.
  for (std::size_t offset = 0; offset < 8; ++offset) {
    // Sizes 0 to 67 reach every remainder modulo 8, so every combination of the 4-byte step and
    // the 0 to 3 single-byte steps is run.
    for (std::size_t size = 0; size <= 67; ++size) {
      ASSERT_EQ(crc32c_hardware(buffer.data() + offset, size),
                crc32c_table(buffer.data() + offset, size))
          << "offset " << offset << " size " << size;
    }
  }
  for (int round = 0; round < 200; ++round) {
    const std::size_t offset = rng() % 16;
    const std::size_t size = rng() % 4096;
    ASSERT_EQ(crc32c_hardware(buffer.data() + offset, size),
              crc32c_table(buffer.data() + offset, size))
        << "offset " << offset << " size " << size;
  }
}

}  // namespace
}  // namespace tandel::velto
