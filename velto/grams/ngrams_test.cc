#include "velto/grams/ngrams.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velto/grams/crc32c.h"
#include "velto/grams/freq.h"

namespace tandel::velto {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

std::vector<std::uint32_t> hashes_of(const std::vector<std::string>& grams) {
  std::vector<std::uint32_t> out;
  for (const std::string& g : grams) out.push_back(crc32c(g));
  return out;
}

std::vector<std::uint32_t> sorted_unique(std::vector<std::uint32_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::vector<std::uint32_t> all_hashes(std::string_view line) {
  std::vector<std::uint32_t> out;
  SparseFreqHasher().hash_line_all(line, out);
  return out;
}

std::uint32_t weight_at(std::string_view line, std::size_t p) {
  return bigram_weight(static_cast<std::uint8_t>(line[p]), static_cast<std::uint8_t>(line[p + 1]));
}

// The grams straight from their definition: [i, j + 2) for bigram positions
// i < j when every bigram strictly between weighs less than both ends; by end
// ascending, nearest start first.
std::vector<std::string> sparse_grams_by_definition(const std::string& line) {
  std::vector<std::string> grams;
  for (std::size_t j = 1; j + 1 < line.size(); ++j) {
    for (std::size_t i = j; i-- > 0;) {
      const std::uint32_t lighter_end = std::min(weight_at(line, i), weight_at(line, j));
      bool qualifies = true;
      for (std::size_t k = i + 1; k < j && qualifies; ++k)
        qualifies = weight_at(line, k) < lighter_end;
      if (qualifies) grams.push_back(line.substr(i, j + 2 - i));
    }
  }
  return grams;
}

TEST(SparseFreqHasherTest, NameAndClone) {
  const SparseFreqHasher hasher;
  EXPECT_EQ(hasher.name(), "vezora-sparse-freq");
  const std::unique_ptr<NgramHasher> copy = hasher.clone_box();
  EXPECT_EQ(copy->name(), "vezora-sparse-freq");
  EXPECT_EQ(all_hashes("interest").size(), 9u);
}

TEST(HashLineAllTest, InterestYieldsItsNineGramsInOrder) {
  EXPECT_THAT(all_hashes("interest"),
              ElementsAreArray(hashes_of(
                  {"int", "nte", "ter", "ere", "tere", "res", "teres", "nteres", "est"})));
}

TEST(HashLineAllTest, AppendsAfterWhatTheListHolds) {
  std::vector<std::uint32_t> out = {7, 8};
  const SparseFreqHasher hasher;
  hasher.hash_line_all("ab", out);
  hasher.hash_line_all("abc", out);
  hasher.hash_line_all("xyz", out);
  EXPECT_THAT(out, ElementsAreArray({7u, 8u, crc32c("abc"), crc32c("xyz")}));
}

TEST(HashLineAllTest, RunOfOneByteYieldsEveryThreeByteWindowOnly) {
  for (std::size_t n : {3, 4, 5, 31, 100}) {
    EXPECT_EQ(all_hashes(std::string(n, 'a')), std::vector<std::uint32_t>(n - 2, crc32c("aaa")))
        << "n = " << n;
  }
}

// Grams have no length limit: two rare bigrams frame a long run of common ones.
TEST(HashLineAllTest, RareEndsFrameAGramOfAnyLength) {
  const std::string line = "#zq" + std::string(5000, ' ') + "zq";
  ASSERT_GT(bigram_weight('z', 'q'), bigram_weight('q', ' '));
  ASSERT_GT(bigram_weight('z', 'q'), bigram_weight(' ', 'z'));
  EXPECT_THAT(all_hashes(line), ::testing::Contains(crc32c(std::string_view(line).substr(1))));
}

// Random lines over an alphabet of common and rare ASCII bytes, repeated
// bytes (equal weights) and UTF-8 text, checked against the definition.
TEST(HashLineAllTest, MatchesTheDefinitionOnRandomLines) {
  const std::string alphabet = "  \t\teeinrtsaz{}();QX#~\x01\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::mt19937 rng(7);
  const SparseFreqHasher hasher;
  std::vector<std::uint32_t> out;
  for (int round = 0; round < 2000; ++round) {
    std::string line(rng() % 40, ' ');
    for (char& c : line) c = alphabet[rng() % alphabet.size()];
    out.clear();
    hasher.hash_line_all(line, out);
    ASSERT_THAT(out, ElementsAreArray(hashes_of(sparse_grams_by_definition(line)))) << line;
  }
}

// Every bigram with a byte of 0x80 or more outweighs the ASCII ones, so the
// ASCII grams around UTF-8 text end at it and none spans it.
TEST(HashLineAllTest, NonAsciiBytesEndTheAsciiGramsAroundThem) {
  const std::string line = "int\xC3\xA9rest";
  EXPECT_THAT(all_hashes(line),
              ElementsAreArray(hashes_of(
                  {"int", "nt\xC3", "t\xC3\xA9", "\xC3\xA9r", "\xA9re", "res", "\xA9res", "est"})));
  // Bytes of 0x80 or more only: never needs the weight table, same grams rule.
  EXPECT_EQ(all_hashes("\xC3\xA9\xC3\xA9").size(), 2u);
}

TEST(HashLineAllMapTest, MapsEachHashToItsGramInsideTheLine) {
  const std::string line = "interest";
  const GramMap grams = SparseFreqHasher().hash_line_all_map(line);
  ASSERT_EQ(grams.size(), 9u);
  for (const auto& [hash, gram] : grams) {
    EXPECT_EQ(hash, crc32c(gram));
    EXPECT_GE(gram.data(), line.data());
    EXPECT_LE(gram.data() + gram.size(), line.data() + line.size());
  }
  // Repeated grams collapse into one entry, the last occurrence.
  const std::string repeated = "aaaaa";
  const GramMap one = SparseFreqHasher().hash_line_all_map(repeated);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.begin()->second.data(), repeated.data() + 2);
}

TEST(HashLineWindowedTest, InterestAndRunsOfOneByte) {
  const SparseFreqHasher hasher;
  EXPECT_EQ(hasher.hash_line_windowed("interest"),
            sorted_unique(hashes_of({"int", "nteres", "est"})));
  EXPECT_EQ(hasher.hash_line_windowed("aaaa"), hashes_of({"aaa"}));
  EXPECT_EQ(hasher.hash_line_windowed(std::string(100, 'a')), hashes_of({"aaa"}));
  EXPECT_EQ(hasher.hash_line_windowed("abc"), hashes_of({"abc"}));
}

// "zq", a run of spaces and "zq" again. In a short line the rare ends frame
// the whole line as one gram; once the run is 30 bytes long, the window drops
// the first "zq" before the second arrives and the long gram never forms.
TEST(HashLineWindowedTest, WindowDropsEntriesTwentyNinePositionsBehind) {
  const std::uint32_t zq = bigram_weight('z', 'q');
  const std::uint32_t q_space = bigram_weight('q', ' ');
  const std::uint32_t space_z = bigram_weight(' ', 'z');
  ASSERT_GT(zq, q_space);
  ASSERT_GT(zq, space_z);
  ASSERT_GT(q_space, bigram_weight(' ', ' '));

  const SparseFreqHasher hasher;
  const std::string short_line = "zq" + std::string(10, ' ') + "zq";
  EXPECT_THAT(hasher.hash_line_windowed(short_line), ::testing::Contains(crc32c(short_line)));

  const std::string long_line = "zq" + std::string(30, ' ') + "zq";
  EXPECT_EQ(hasher.hash_line_windowed(long_line),
            sorted_unique(hashes_of({"zq ", "q  ", "   ", "  z", " zq"})));
}

TEST(HashLineWindowedMapTest, KeysAreTheHashTwice) {
  const std::string line = "interest";
  const GramPairMap grams = SparseFreqHasher().hash_line_windowed_map(line);
  EXPECT_THAT(grams, UnorderedElementsAre(Pair(Pair(crc32c("int"), crc32c("int")), "int"),
                                          Pair(Pair(crc32c("nteres"), crc32c("nteres")), "nteres"),
                                          Pair(Pair(crc32c("est"), crc32c("est")), "est")));
}

TEST(SparseFreqHasherTest, LinesShorterThanThreeBytesYieldNothing) {
  const SparseFreqHasher hasher;
  for (std::string line : {"", "a", "ab", "\xC3\xA9"}) {
    SCOPED_TRACE(testing::PrintToString(line));
    EXPECT_THAT(all_hashes(line), IsEmpty());
    EXPECT_THAT(hasher.hash_line_all_map(line), IsEmpty());
    EXPECT_THAT(hasher.hash_line_windowed(line), IsEmpty());
    EXPECT_THAT(hasher.hash_line_windowed_map(line), IsEmpty());
  }
}

}  // namespace
}  // namespace tandel::velto
