/*
 * Tests the LEB128 encoders and decoders against a table of known encodings, against input in
 * which decoding must stop early, and against malformed input that must be refused. Each table
 * value is encoded into a buffer, appended after a sentinel byte and decoded as 64 bits. Each is
 * also decoded as 32 bits, which must fail without writing for values above 0xFFFFFFFF.
 */
#include "base/leb128.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tandel::base::leb128 {
namespace {

struct Case {
  std::uint64_t value;
  std::vector<std::uint8_t> bytes;
};

TEST(Leb128, EncodesAndDecodesKnownValues) {
  // Taking 300 as an example: its low seven bits are 0x2C, which with the continuation bit gives
  // 0xAC, and 300 >> 7 leaves 2, which gives the final 0x02.
  const std::vector<Case> cases = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {0x100000000ull, {0x80, 0x80, 0x80, 0x80, 0x10}},
      {std::numeric_limits<std::uint64_t>::max(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::uint8_t out[kMaxBytes64];
    const std::size_t n = encode_u64(c.value, out);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), c.bytes);
    EXPECT_EQ(encoded_size(c.value), c.bytes.size());

    // The leading 0xAA checks that append_u64 only adds at the end and leaves earlier bytes alone.
    std::vector<std::uint8_t> appended = {0xAA};
    append_u64(appended, c.value);
    EXPECT_EQ(std::vector<std::uint8_t>(appended.begin() + 1, appended.end()), c.bytes);

    std::uint64_t wide = 0;
    EXPECT_EQ(decode_u64(c.bytes.data(), c.bytes.size(), &wide), c.bytes.size());
    EXPECT_EQ(wide, c.value);

    // narrow starts at 7 so that a refused decode can be seen to leave it unwritten.
    std::uint32_t narrow = 7;
    const std::size_t read32 = decode_u32(c.bytes.data(), c.bytes.size(), &narrow);
    if (c.value <= 0xFFFFFFFFull) {
      EXPECT_EQ(read32, c.bytes.size());
      EXPECT_EQ(narrow, c.value);
      std::string text;
      append_u32(text, static_cast<std::uint32_t>(c.value));
      EXPECT_EQ(std::vector<std::uint8_t>(text.begin(), text.end()), c.bytes);
    } else {
      // For 0x100000000, the fifth byte 0x10 sits at shift 28, where only 4 bits still fit in 32;
      // 0x10 >> 4 is nonzero, so the decode is refused.
      EXPECT_EQ(read32, 0u);
      EXPECT_EQ(narrow, 7u);
    }
  }
}

TEST(Leb128, DecodeStopsAtTheFirstFinalByte) {
  const std::uint8_t bytes[] = {0x96, 0x01, 0x05};
  std::uint32_t value = 0;
  // 0x96 carries 0x16 with its continuation bit set and 0x01 adds 1 << 7, so two bytes give 22 +
  // 128 = 150 and 0x05 is not read.
  ASSERT_EQ(decode_u32(bytes, sizeof bytes, &value), 2u);
  EXPECT_EQ(value, 150u);
  ASSERT_EQ(decode_u32(bytes + 2, 1, &value), 1u);
  EXPECT_EQ(value, 5u);
}

TEST(Leb128, DecodeRefusesMalformedInput) {
  struct Bad {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool as_u32;
  };
  // Five continuation bytes reach the 32-bit length limit with no final byte. 0x1F at shift 28 has
  // bits above the 4 that fit, and 0x02 at shift 63 has a bit above the 1 that fits.
  const std::vector<Bad> cases = {
      {"empty", {}, true},
      {"truncated", {0x80, 0x80}, true},
      {"u32 too long", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, true},
      {"u32 overflow", {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, true},
      {"u64 too long", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false},
      {"u64 overflow", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, false},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_u32) {
      std::uint32_t value = 9;
      EXPECT_EQ(decode_u32(c.bytes.data(), c.bytes.size(), &value), 0u);
      // The value stays 9 because the decoders write only on success.
      EXPECT_EQ(value, 9u);
    } else {
      std::uint64_t value = 9;
      EXPECT_EQ(decode_u64(c.bytes.data(), c.bytes.size(), &value), 0u);
      EXPECT_EQ(value, 9u);
    }
  }
}

}  // namespace
}  // namespace tandel::base::leb128
