/*
 * Checks the frequency list's first rows, its distinct keys and ASCII count, the weight rules of
 * build_bigram_weights, the single shared table, and the weights bigram_weight returns.
 */
#include "velto/grams/freq.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tandel::velto {
namespace {

// A key is ASCII when neither of its bytes has the top bit set.
bool is_ascii_key(std::uint32_t key) { return (key & 0x8080) == 0; }

TEST(BigramListTest, HeadRowsDistinctKeysAndAsciiShare) {
  const std::vector<std::string> head = {"  ", "\n ", "in", "er", "on",   "\t\t", "re", "e ",
                                         ", ", ";\n", "te", "at", "\n\t", "st",   "nt", "ti",
                                         "en", "or",  "se", "es", "et",   "t ",   " t", "le"};
  for (std::size_t row = 0; row < head.size(); ++row) {
    // Each listed row must equal the key of its two bytes, the first byte in the low half.
    EXPECT_EQ(kBigramFrequencyList[row], bigram_key(static_cast<std::uint8_t>(head[row][0]),
                                                    static_cast<std::uint8_t>(head[row][1])))
        << "row " << row;
  }
  std::vector<std::uint16_t> keys(kBigramFrequencyList, kBigramFrequencyList + kBigramListSize);
  std::sort(keys.begin(), keys.end());
  // After sorting, any repeated key would sit next to its twin.
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << "a key is listed twice";
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), is_ascii_key), 10518);
}

TEST(BigramWeightsTest, ListedKeysWeighTheirRowAndUnlistedKeysCountUpInKeyOrder) {
  const auto table = build_bigram_weights();
  std::vector<bool> listed(65536);
  for (std::size_t row = 0; row < kBigramListSize; ++row) {
    listed[kBigramFrequencyList[row]] = true;
    EXPECT_EQ((*table)[kBigramFrequencyList[row]], row);
  }
  std::uint32_t unlisted_below = 0;
  std::uint32_t last_unlisted_weight = 0;
  for (std::uint32_t key = 0; key < 65536; ++key) {
    if (listed[key]) continue;
    // Unlisted keys, visited in ascending order, must count up from 26,500 without gaps.
    ASSERT_EQ((*table)[key], 26500 + unlisted_below) << "key " << key;
    last_unlisted_weight = (*table)[key];
    ++unlisted_below;
  }
  // 65,536 keys minus 26,500 listed ones leaves 39,036 unlisted.
  EXPECT_EQ(unlisted_below, 39036u);
  // 26,500 + 39,035 = 65,535, so the last weight fits and the saturation in the builder never has
  // to hold a value back.
  EXPECT_EQ(last_unlisted_weight, 65535u);
}

TEST(BigramWeightsTest, ProcessTableIsBuiltOnceAndMatchesABuild) {
  const BigramWeightTable& shared = bigram_weights();
  // Every call returns the same table, not a fresh build.
  EXPECT_EQ(&shared, &bigram_weights());
  EXPECT_EQ(shared, *build_bigram_weights());
}

TEST(BigramWeightTest, AsciiBigramsReadTheTableAndOthersWeighMore) {
  const BigramWeightTable& table = bigram_weights();
  struct Case {
    std::string bigram;
    std::uint32_t weight;
  };
  for (const Case& c : std::vector<Case>{
           {"in", 2}, {"nt", 14}, {"te", 10}, {"er", 3}, {"re", 6}, {"es", 19}, {"st", 13}}) {
    EXPECT_EQ(bigram_weight(c.bigram[0], c.bigram[1]), c.weight) << c.bigram;
  }
  // 0x7F7F is the largest key that still reads the table.
  EXPECT_EQ(bigram_weight(0x7F, 0x7F), table[0x7F7F]);
  // A byte of 0x80 or more: the key shifted up, so heavier than any table weight
  // and ordered by the second byte first.
  EXPECT_EQ(bigram_weight(0xC3, 0xA9), 0xA9C3u << 16);
  // 'a' is 0x61 and takes the low half, so the key is 0x8061.
  EXPECT_EQ(bigram_weight('a', 0x80), 0x8061u << 16);
  EXPECT_EQ(bigram_weight(0x80, 0x00), 0x0080u << 16);
  EXPECT_GT(bigram_weight(0x80, 0x00), 0xFFFFu);
  // 0xFF,'a' gives key 0x61FF and 0x80,'b' gives 0x6280, so the second byte decides the order.
  EXPECT_LT(bigram_weight(0xFF, 'a'), bigram_weight(0x80, 'b'));
}

}  // namespace
}  // namespace tandel::velto
