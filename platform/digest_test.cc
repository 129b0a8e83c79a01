/*
 * Checks sha256, sha1 and Sha1Stream against known digests compared as lowercase hex: empty input,
 * one block, two blocks, a million bytes and raw bytes 0x00 and 0xFF, and a stream fed in pieces
 * of several sizes must match the one-shot digest.
 */
#include "platform/digest.h"

#include <string>

#include <gtest/gtest.h>

namespace tandel::platform {
namespace {

// Each byte becomes two hex digits, high nibble first: 0xBA gives "ba", so a 32-byte digest makes
// 64 characters.
template <std::size_t kBytes>
std::string hex(const std::array<std::uint8_t, kBytes>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

// The standard's own vectors: empty, one block, two blocks, many blocks.
TEST(Sha256, StandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The last input is built with its length given, because a C string would end at its leading
  // NUL; it shows the bytes are hashed as they are.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\0\xff", 2),
       "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  // The input size is printed rather than the input, which may be a million characters or hold a
  // NUL.
  for (const Case& c : cases) EXPECT_EQ(hex(sha256(c.input)), c.digest) << c.input.size();
}

TEST(Sha1, StandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(sha1(c.input)), c.digest) << c.input.size();
}

// Pieces of any size, none included, give the digest of the whole.
TEST(Sha1Stream, PiecesGiveTheDigestOfTheWhole) {
  const std::string whole(1000000, 'a');
  // A 1 MiB piece exceeds the input, so one update takes it all; pieces of 7 leave a 1-byte last
  // piece (1000000 = 142857 × 7 + 1) and cross every 64-byte block boundary mid-piece.
  for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{7}}) {
    Sha1Stream stream;
    stream.update({});
    for (std::size_t at = 0; at < whole.size(); at += piece) {
      stream.update(std::string_view(whole).substr(at, piece));
    }
    EXPECT_EQ(hex(stream.finish()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f") << piece;
  }
  // A stream finished with no update at all gives the digest of empty input.
  EXPECT_EQ(hex(Sha1Stream().finish()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
}  // namespace tandel::platform
