/*
 * Tests the index file formats. Posting-list records are checked byte for byte, including lengths
 * that grow past one LEB128 byte and so move the body. The little-endian header and table are
 * written through a buffer smaller than either. metadata.json is checked in both directions: the
 * compact writer, and the strict reader over accepted and refused texts.
 */
#include "velto/format/serialization.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "testing/support.h"

namespace tandel::velto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Sizes the buffer for the worst case, then trims it to the length encode_posting_list returns.
Bytes record_bytes(const std::vector<std::uint32_t>& ids) {
  Bytes out(max_posting_record_size(ids.size()));
  out.resize(encode_posting_list(ids, out.data()));
  return out;
}

TEST(EncodePostingList, Records) {
  struct Case {
    std::vector<std::uint32_t> ids;
    Bytes expected;
  };
  // Each record is 0x00, the body length, then the deltas: 5, 6, 300 gives 5, 1 and 294, whose
  // LEB128 is 0xA6 0x02, a length of 4; an empty list has length 0; 0xFFFFFFFF takes five bytes.
  const Case cases[] = {
      {{0}, {0x00, 0x01, 0x00}},
      {{5, 6, 300}, {0x00, 0x04, 0x05, 0x01, 0xA6, 0x02}},
      {{}, {0x00, 0x00}},
      {{0xFFFFFFFF}, {0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {{0, 0xFFFFFFFF}, {0x00, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {{127, 128}, {0x00, 0x02, 0x7F, 0x01}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record_bytes(c.ids), c.expected) << ::testing::PrintToString(c.ids);
  }
}

TEST(EncodePostingList, LengthOfOneOrTwoBytes) {
  // 127 one-byte deltas still have a one-byte length; 128 need two, which
  // moves the body behind them.
  for (std::uint32_t count : {127u, 128u, 20000u}) {
    std::vector<std::uint32_t> ids(count);
    for (std::uint32_t i = 0; i < count; ++i) ids[i] = i + 1;
    const Bytes record = record_bytes(ids);
    Bytes expected;
    expected.push_back(0x00);
    base::leb128::append_u64(expected, count);
    expected.resize(expected.size() + count, 0x01);
    EXPECT_EQ(record, expected) << count;
  }
}

class IndexFileWrite : public ::testing::Test {
 protected:
  void SetUp() override { path_ = temp_.join("index.bin"); }
  tandel::testing::TempDir temp_;
  std::string path_;
};

TEST_F(IndexFileWrite, HeaderAndEntriesAreLittleEndian) {
  // Both the 16-byte header and the 16 bytes of entries exceed this buffer, so the output must not
  // depend on the buffer size.
  auto writer = platform::BufferedFileWriter::create(path_, 7);  // smaller than one header
  ASSERT_TRUE(writer.ok());
  // Entry count 2 gives metadata offset 16 + 8 x 2 = 32, which is also the file's length here.
  ASSERT_TRUE(write_index_header(kIndexMagic, kIndexVersion, 2, 32, *writer).ok());
  const std::uint32_t entries[] = {0x01020304, 0, 0xA0B0C0D0, 0x11223344};
  ASSERT_TRUE(write_index_entries(entries, *writer).ok());
  ASSERT_TRUE(writer->close().ok());
  auto content = platform::read_file(path_);
  ASSERT_TRUE(content.ok());
  // The length 32 is passed so the embedded zero bytes are kept.
  const std::string expected(
      "VLT2"
      "\x06\x00\x00\x00"
      "\x02\x00\x00\x00"
      "\x20\x00\x00\x00"
      "\x04\x03\x02\x01"
      "\x00\x00\x00\x00"
      "\xD0\xC0\xB0\xA0"
      "\x44\x33\x22\x11",
      32);
  EXPECT_EQ(*content, expected);
}

TEST(IndexMetadataJson, WritesCompactFormVersionFirst) {
  // The largest u64 revision is written in full decimal digits.
  EXPECT_EQ(index_metadata_to_json({4, 0}), R"({"version":4,"git_revision":0})");
  EXPECT_EQ(index_metadata_to_json({4, std::numeric_limits<std::uint64_t>::max()}),
            R"({"version":4,"git_revision":18446744073709551615})");
}

TEST(IndexMetadataJson, ReadsWhatItWrites) {
  const IndexMetadata written{4, 1234567890123};
  const auto read = parse_index_metadata(index_metadata_to_json(written));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->version, 4u);
  EXPECT_EQ(read->git_revision, 1234567890123u);
}

TEST(IndexMetadataJson, AcceptedForms) {
  struct Case {
    const char* text;
    std::uint32_t version;
    std::uint64_t revision;
  };
  // Key order, white space and unknown keys of any type do not matter; a repeated version keeps
  // its last value 4; both maxima and zeros are in range.
  const Case cases[] = {
      {R"({"git_revision":7,"version":4})", 4, 7},
      {" \t\r\n{ \"version\" : 4 ,\n \"git_revision\" : 7 }\n\r\t ", 4, 7},
      {R"({"version":4,"extra":{"a":[1,2.5,null]},"git_revision":7,"x":"y"})", 4, 7},
      {R"({"version":3,"git_revision":7,"version":4})", 4, 7},
      {R"({"version":4294967295,"git_revision":18446744073709551615})", 4294967295u,
       18446744073709551615u},
      {R"({"version":0,"git_revision":0})", 0, 0},
  };
  for (const Case& c : cases) {
    const auto read = parse_index_metadata(c.text);
    ASSERT_TRUE(read.ok()) << c.text;
    EXPECT_EQ(read->version, c.version) << c.text;
    EXPECT_EQ(read->git_revision, c.revision) << c.text;
  }
}

TEST(IndexMetadataJson, RejectedForms) {
  // Refused: wrong types, -1 and -0, 4.0 and 4e0, values one past the maxima, missing keys,
  // non-objects, trailing text or comma, a leading zero, a byte order mark, trailing form feed or
  // non-breaking space, malformed UTF-8, a NUL byte and a comment.
  const std::string rejected[] = {
      "",
      "   ",
      R"({"version":"4","git_revision":1})",
      R"({"version":4.0,"git_revision":1})",
      R"({"version":4e0,"git_revision":1})",
      R"({"version":-1,"git_revision":1})",
      R"({"version":-0,"git_revision":1})",
      R"({"version":null,"git_revision":1})",
      R"({"version":true,"git_revision":1})",
      R"({"version":[4],"git_revision":1})",
      R"({"version":{},"git_revision":1})",
      R"({"version":4294967296,"git_revision":1})",
      R"({"version":4,"git_revision":18446744073709551616})",
      R"({"version":4,"git_revision":1.5})",
      R"({"version":4,"git_revision":"1"})",
      R"({"version":4})",
      R"({"git_revision":1})",
      R"({})",
      R"([{"version":4,"git_revision":1}])",
      R"({"version":4,"git_revision":1} x)",
      R"({"version":4,"git_revision":1}{})",
      R"({"version":4,"git_revision":1,})",
      R"({"version":04,"git_revision":1})",
      "\xEF\xBB\xBF{\"version\":4,\"git_revision\":1}",
      "{\"version\":4,\"git_revision\":1}\f",
      "{\"version\":4,\"git_revision\":1,\"k\":\"\xC3\x28\"}",
      "{\"version\":4,\"git_revision\":1,\"k\":\"\xC0\xAF\"}",
      "{\"version\":4,\"git_revision\":1,\"k\":\"\xED\xA0\x80\"}",
      "{\"version\":4,\"git_revision\":1,\"k\":\"\xF4\x90\x80\x80\"}",
      "{\"version\":4,\"git_revision\":1,\"\xFF\":0}",
      "{\"version\":4,\"git_revision\":1}\xC2\xA0",
      std::string("{\"version\":4,\"git_revision\":1}\0", 31),
      R"({"version":4,"git_revision":1 /* c */})",
  };
  for (const std::string& text : rejected) {
    const auto read = parse_index_metadata(text);
    ASSERT_FALSE(read.ok()) << text;
    // Every refusal must carry kInvalidArgument, not another error code.
    EXPECT_EQ(read.error().code(), tandel::ErrorCode::kInvalidArgument) << text;
  }
}

}  // namespace
}  // namespace tandel::velto
