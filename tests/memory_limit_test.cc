// veltoctl under its smallest memory limit on documents whose buffers, not
// their postings, are what a build holds: large files of long lines and of one
// line each, on many threads at once. The whole process stays within the
// limit plus a quarter plus 64 MiB, read from its peak resident size.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/support.h"
#include "tests/veltoctl.h"
#include "velto/format/index_reader.h"

namespace tandel::velto {
namespace {

using tandel::testing::GitRepo;
using tandel::testing::TempDir;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kLargestDocument = 2 * kMiB;

// Words drawn from a fixed vocabulary by a fixed generator, so that every run
// writes the same text.
class TextSource {
 public:
  TextSource() {
    for (int i = 0; i < 3000; ++i) {
      std::string word;
      const auto length = 3 + next() % 8;
      for (std::uint32_t j = 0; j < length; ++j)
        word.push_back(static_cast<char>('a' + next() % 26));
      words_.push_back(std::move(word));
    }
  }

  // Lines of about `width` bytes up to `bytes` in all; one line when `width`
  // is 0.
  std::string text(std::uint64_t bytes, std::size_t width) {
    std::string out;
    std::size_t line = 0;
    while (out.size() + 16 < bytes) {
      const std::string& word = words_[next() % words_.size()];
      out += word;
      line += word.size() + 1;
      if (width != 0 && line >= width) {
        out.push_back('\n');
        line = 0;
      } else {
        out.push_back(' ');
      }
    }
    return out;
  }

 private:
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state_ >> 33);
  }

  std::uint64_t state_ = 12345;
  std::vector<std::string> words_;
};

TEST(MemoryLimit, LargeDocumentsOnManyThreadsStayWithinTheBound) {
  TempDir temp;
  const GitRepo repo(temp.join("large"));
  TextSource source;
  for (int i = 0; i < 4; ++i) {
    repo.write("long-lines/" + std::to_string(i) + ".txt", source.text(kLargestDocument, 900));
    repo.write("one-line/" + std::to_string(i) + ".txt", source.text(kLargestDocument, 0));
  }
  repo.commit_all("large documents");

  const auto build = [&](const std::string& cache, std::vector<std::string> extra) {
    tandel::testing::write_file(cache + "/.keep", "");
    std::vector<std::string> args = {"build", "-w", repo.dir(), "-C", cache};
    args.insert(args.end(), extra.begin(), extra.end());
    tandel::testing::CommandOptions options;
    options.env.push_back({"VELTO_THREADS", "8"});
    return tandel::testing::run_veltoctl(args, options);
  };
  const auto tiny = build(temp.join("tiny"), {"-M", "64"});
  ASSERT_EQ(tiny.exit_status, 0) << tiny.err;
  const auto line = nlohmann::json::parse(tiny.out);
  ASSERT_TRUE(line["error"].is_null()) << tiny.out;
  EXPECT_EQ(line["success"][0], 8);
  EXPECT_LE(tiny.peak_resident_bytes, 64 * kMiB + 16 * kMiB + 64 * kMiB)
      << "peak " << tiny.peak_resident_bytes / kMiB << " MiB";

  // The limit changes how the postings travel, never what they are.
  const auto roomy = build(temp.join("roomy"), {});
  ASSERT_EQ(roomy.exit_status, 0) << roomy.err;
  const auto tiny_index = read_index(line["success"][1].get<std::string>());
  const auto roomy_index =
      read_index(nlohmann::json::parse(roomy.out)["success"][1].get<std::string>());
  ASSERT_TRUE(tiny_index.ok()) << tiny_index.error().message();
  ASSERT_TRUE(roomy_index.ok()) << roomy_index.error().message();
  EXPECT_EQ(tiny_index->metadata.paths.size(), 4u);  // the one-line documents are not indexed
  const auto tiny_grams = tiny_index->grams_by_path();
  const auto roomy_grams = roomy_index->grams_by_path();
  ASSERT_TRUE(tiny_grams.ok() && roomy_grams.ok());
  EXPECT_EQ(*tiny_grams, *roomy_grams);
}

}  // namespace
}  // namespace tandel::velto
