/*
 * Tests the index writer and its helpers against a fresh temporary cache directory. A FakeStream
 * hands prepared merge items to serialize_streaming and, through a Log the test keeps, records how
 * many items were asked for and whether index.bin already stood in a staging directory when the
 * writer destroyed the stream. The tests check the exact bytes of the three files, that an index
 * of the same inputs is reused untouched, that incomplete or other-input indexes are replaced, and
 * that failures leave nothing behind. Further tests cover finalize_staging on its own, the staging
 * and replaced names, the size limits and the reader's view of a written index.
 */
#include "velto/format/disk_index.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/owned_files.h"
#include "platform/platform.h"
#include "testing/support.h"
#include "velto/format/index_reader.h"
#include "velto/format/metadata_archive.h"
#include "velto/format/serialization.h"

namespace tandel::velto {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The hasher id stored in every index written here; the reader test checks that it comes back
// unchanged.
constexpr char kHasher[] = "vezora-sparse-freq";

// Hands out prepared items and records how far the writer got.
class FakeStream : public PostingStream {
 public:
  // Kept by the test, outside the stream, because serialize_streaming owns and destroys the
  // stream; the test reads the Log afterwards.
  struct Log {
    // Counts every call, including one that returns the end of the stream.
    int next_calls = 0;
    bool destroyed = false;
    // Whether some staging directory already held index.bin when the stream
    // was dropped.
    bool index_written_before_release = false;
  };

  // output_dir is only the directory the destructor inspects for staging entries; it need not be
  // the one the writer writes into (StagingDirectoryCannotBeCreated passes a different one).
  FakeStream(std::vector<tandel::Result<MergeItem>> items, std::string output_dir, Log& log)
      : items_(std::move(items)), output_dir_(std::move(output_dir)), log_(log) {}
  // Runs when the writer releases the stream, so the check sees the output directory as it stands
  // at that moment; a listing error is treated as an empty directory.
  ~FakeStream() override {
    log_.destroyed = true;
    const auto names = platform::list_directory(output_dir_);
    for (const std::string& name : names.ok() ? *names : std::vector<std::string>()) {
      // Matches on the infix anywhere in the name, so a staging directory of any run in output_dir
      // counts.
      if (name.find(".staging.") != std::string::npos &&
          tandel::testing::exists(
              base::join_path(base::join_path(output_dir_, name), kIndexFileName))) {
        log_.index_written_before_release = true;
      }
    }
  }

  // Items are moved out, so each is handed out once; an error item is handed out like any other,
  // and the stream goes on if asked again.
  std::optional<tandel::Result<MergeItem>> next() override {
    ++log_.next_calls;
    if (next_ == items_.size()) return std::nullopt;
    return std::move(items_[next_++]);
  }

 private:
  std::vector<tandel::Result<MergeItem>> items_;
  std::size_t next_ = 0;
  std::string output_dir_;
  Log& log_;
};

// Copies the ids in the given order, unsorted, so tests can check that the writer sorts them.
MergeItem item(std::uint32_t key, std::vector<std::uint32_t> ids) {
  MergeItem m;
  m.key = key;
  m.ids.assign(ids.begin(), ids.end());
  return m;
}

// A failed read fails the test with the path and yields an empty string, so the comparison after
// it fails rather than the test crashing.
std::string read(const std::string& path) {
  auto content = platform::read_file(path);
  EXPECT_TRUE(content.ok()) << path;
  return content.ok() ? *content : std::string();
}

// Little-endian bytes of a u32, the order the index.bin header and table are compared in below;
// le32(0x20) gives 20 00 00 00.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

class DiskIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    // Byte i is 0x11 times i mod 16, so the 20 bytes run 00, 11, ..., ff and then 00, 11, 22, 33,
    // exactly the text hex() returns.
    for (std::size_t i = 0; i < commit_.size(); ++i) {
      commit_[i] = static_cast<std::uint8_t>(0x10 * (i % 16) + i % 16);
    }
  }

  std::string hex() const { return "00112233445566778899aabbccddeeff00112233"; }

  // Uses the RevisionSource overload with an empty id list and default inputs unless given; the
  // revision appears in metadata.json only when an index is actually written.
  tandel::Result<DiskIndex> write(std::vector<tandel::Result<MergeItem>> items,
                                  std::vector<std::string> files, std::uint64_t revision,
                                  FakeStream::Log& log, const BuildInputs& inputs = {}) {
    return serialize_streaming(
        dir_, commit_, [revision] { return revision; }, std::move(files),
        std::make_unique<FakeStream>(std::move(items), dir_, log), kHasher, {}, inputs);
  }

  // The names in the output directory, sorted.
  std::vector<std::string> listing() const {
    // value() ends the test if the directory cannot be listed; sorting makes comparisons
    // independent of listing order.
    std::vector<std::string> names = platform::list_directory(dir_).value();
    std::sort(names.begin(), names.end());
    return names;
  }

  tandel::testing::TempDir temp_;
  std::string dir_;
  CommitId commit_{};
};

TEST_F(DiskIndexTest, WritesTheThreeFilesAndMovesThemIntoPlace) {
  FakeStream::Log log;
  std::vector<tandel::Result<MergeItem>> items;
  items.emplace_back(item(0x10, {0}));
  items.emplace_back(item(0x20, {300, 5, 6}));  // the writer sorts the ids
  items.emplace_back(item(0xFFFFFFFF, {1}));
  auto index = write(std::move(items), {"a.txt", "README.md"}, 42, log);
  ASSERT_TRUE(index.ok()) << index.error().message();

  // The final directory is named by the commit's lowercase hex, and the listing shows that the
  // staging directory was moved and nothing else was left beside it.
  EXPECT_EQ(index->final_dir, base::join_path(dir_, hex()));
  EXPECT_FALSE(index->staging_dir.has_value());
  EXPECT_EQ(listing(), std::vector<std::string>{hex()});
  // Destroyed, yet no staging directory held index.bin at that moment: the stream was dropped
  // before index.bin was created.
  EXPECT_TRUE(log.destroyed);
  EXPECT_FALSE(log.index_written_before_release);

  // Three records of 3, 6 and 3 bytes back to back, 12 bytes in all; the table below points at
  // their starts 0, 3 and 9.
  EXPECT_EQ(read(base::join_path(index->final_dir, "postings.bin")),
            std::string("\x00\x01\x00"
                        "\x00\x04\x05\x01\xA6\x02"
                        "\x00\x01\x01",
                        12));
  EXPECT_EQ(read(base::join_path(index->final_dir, "metadata.json")),
            R"({"version":4,"git_revision":42})");

  const std::string index_bin = read(base::join_path(index->final_dir, "index.bin"));
  // The header is the magic, a version field, the entry count 3 and the metadata offset 40, that
  // is 16 header bytes plus 3 entries of 8 bytes (key, postings offset); entries follow in key
  // order.
  const std::string table = "VLT2" + le32(6) + le32(3) + le32(40) + le32(0x10) + le32(0) +
                            le32(0x20) + le32(3) + le32(0xFFFFFFFF) + le32(9);
  ASSERT_GE(index_bin.size(), table.size());
  EXPECT_EQ(index_bin.substr(0, table.size()), table);
  // The rest of index.bin must equal archive_metadata of a root with this commit, hasher id and
  // paths in the given order, its other fields left at their defaults.
  MetadataRoot root;
  root.commit = commit_;
  root.hasher_id = kHasher;
  root.paths = {"a.txt", "README.md"};
  auto block = archive_metadata(root);
  ASSERT_TRUE(block.ok());
  ASSERT_EQ(block->size(), 164u);
  EXPECT_EQ(index_bin.substr(table.size()), std::string(block->begin(), block->end()));
}

TEST_F(DiskIndexTest, EmptyBuild) {
  FakeStream::Log log;
  // With no items and no files, postings.bin is empty and index.bin is the 16-byte header, whose
  // metadata offset is 16 = 16 + 0 * 8, followed by a 96-byte metadata block.
  auto index = write({}, {}, 0, log);
  ASSERT_TRUE(index.ok()) << index.error().message();
  EXPECT_EQ(read(base::join_path(index->final_dir, "postings.bin")), "");
  const std::string index_bin = read(base::join_path(index->final_dir, "index.bin"));
  ASSERT_EQ(index_bin.size(), 16u + 96u);
  EXPECT_EQ(index_bin.substr(0, 16), "VLT2" + le32(6) + le32(0) + le32(16));
  EXPECT_EQ(read(base::join_path(index->final_dir, "metadata.json")),
            R"({"version":4,"git_revision":0})");
}

TEST_F(DiskIndexTest, SecondWriteOfTheSameCommitReusesTheIndex) {
  FakeStream::Log first;
  std::vector<tandel::Result<MergeItem>> first_items;
  first_items.emplace_back(item(4, {0, 1}));
  auto index = write(std::move(first_items), {"a", "b"}, 1, first);
  ASSERT_TRUE(index.ok());
  const std::string index_bin = read(base::join_path(index->final_dir, "index.bin"));
  const std::string postings = read(base::join_path(index->final_dir, "postings.bin"));

  // A different revision count does not stop the reuse.
  FakeStream::Log second;
  std::vector<tandel::Result<MergeItem>> items;
  items.emplace_back(item(1, {1}));
  auto again = write(std::move(items), {"x"}, 2, second);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->final_dir, index->final_dir);
  EXPECT_FALSE(again->staging_dir.has_value());
  // The second write never read its stream but still destroyed it; the files stay byte for byte
  // those of the first write, revision 1 included, and no second entry remains.
  EXPECT_EQ(second.next_calls, 0);
  EXPECT_TRUE(second.destroyed);
  EXPECT_EQ(read(base::join_path(index->final_dir, "index.bin")), index_bin);
  EXPECT_EQ(read(base::join_path(index->final_dir, "postings.bin")), postings);
  EXPECT_EQ(read(base::join_path(index->final_dir, "metadata.json")),
            R"({"version":4,"git_revision":1})");
  EXPECT_EQ(listing(), std::vector<std::string>{hex()});
}

// The count is asked for once, after the postings are written and the merge
// is gone, and not at all when the index is kept.
TEST_F(DiskIndexTest, RevisionCountIsAskedForLastAndOnlyForANewIndex) {
  FakeStream::Log log;
  std::vector<tandel::Result<MergeItem>> items;
  items.emplace_back(item(4, {0}));
  int asked = 0;
  // Checks, at the moment it is asked, that the stream is already destroyed and the output
  // directory still exists.
  const RevisionSource revision = [&] {
    ++asked;
    EXPECT_TRUE(log.destroyed);
    EXPECT_TRUE(tandel::testing::exists(dir_));
    return std::uint64_t{60000};
  };
  auto index = serialize_streaming(dir_, commit_, revision, {"a"},
                                   std::make_unique<FakeStream>(std::move(items), dir_, log),
                                   kHasher, {}, {});
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(read(base::join_path(index->final_dir, "metadata.json")),
            R"({"version":4,"git_revision":60000})");

  FakeStream::Log again_log;
  // Same commit and default inputs with an empty stream: the existing index is kept, so asked
  // stays at 1.
  auto again = serialize_streaming(
      dir_, commit_, revision, {"a"},
      std::make_unique<FakeStream>(std::vector<tandel::Result<MergeItem>>{}, dir_, again_log),
      kHasher, {}, {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(asked, 1);
}

// An index built from other inputs, or from before they were recorded, is
// built again and replaces the old one; one of the same inputs is kept.
TEST_F(DiskIndexTest, AnIndexOfOtherInputsIsRebuiltAndReplaced) {
  // The two inputs differ in the submodule's state and in the absent list; the first write records
  // not_checked_out in inputs.json.
  BuildInputs checked_out;
  checked_out.filter = "no-filter";
  checked_out.submodules.push_back({"mods/one", RawObjectId{1}, SubmoduleState::kIndexed, {}});
  BuildInputs not_checked_out = checked_out;
  not_checked_out.submodules[0].state = SubmoduleState::kNotCheckedOut;
  not_checked_out.absent = {RawObjectId{7}};
  const std::string final_dir = base::join_path(dir_, hex());
  const std::string inputs_file = base::join_path(final_dir, kInputsFileName);

  FakeStream::Log first;
  ASSERT_TRUE(write({}, {"a"}, 1, first, not_checked_out).ok());
  EXPECT_EQ(parse_build_inputs(read(inputs_file)).value(), not_checked_out);

  // inputs refers to one of the two locals above, which outlive the loop.
  struct Case {
    const char* name;
    std::function<void()> before;
    const BuildInputs& inputs;
    bool rebuilt;
  };
  // The cases run in order on one directory, each seeing what the one before left: the same inputs
  // keep the index, checked_out rebuilds it, and then a removed inputs.json, or one of another
  // version, makes even the same checked_out inputs rebuild.
  const Case cases[] = {
      {"the same inputs", [] {}, not_checked_out, false},
      {"other inputs", [] {}, checked_out, true},
      {"no inputs.json", [&] { ASSERT_TRUE(platform::remove_tree(inputs_file).ok()); }, checked_out,
       true},
      {"an inputs.json of another version",
       [&] { ASSERT_TRUE(platform::write_file(inputs_file, R"({"version":2})").ok()); },
       checked_out, true},
  };
  // The revision count of the index in place tells which write made it.
  std::uint64_t in_place = 1;
  // Writes get revisions 2 to 5; in_place follows only rebuilds, so metadata.json reads 1 after
  // the first case and 3, 4 and 5 after the others.
  std::uint64_t revision = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    FakeStream::Log log;
    std::vector<tandel::Result<MergeItem>> items;
    items.emplace_back(item(5, {0}));
    auto index = write(std::move(items), {"b"}, ++revision, log, c.inputs);
    ASSERT_TRUE(index.ok()) << index.error().message();
    EXPECT_EQ(index->final_dir, final_dir);
    // A rebuild reads the stream; a kept index never asks for an item.
    EXPECT_EQ(log.next_calls > 0, c.rebuilt);
    if (c.rebuilt) in_place = revision;
    // Whether kept or rebuilt, inputs.json then records exactly this write's inputs.
    EXPECT_EQ(parse_build_inputs(read(inputs_file)).value(), c.inputs);
    EXPECT_EQ(read(base::join_path(final_dir, "metadata.json")),
              R"({"version":4,"git_revision":)" + std::to_string(in_place) + "}");
    EXPECT_EQ(listing(), std::vector<std::string>{hex()});
  }
}

TEST_F(DiskIndexTest, IncompleteIndexIsRebuiltAndReplaced) {
  struct Case {
    const char* name;
    const char* metadata;  // null: no metadata.json
    bool remove_postings = false;
  };
  // Each case breaks one thing while index.bin stays: an old metadata version, a missing key,
  // invalid UTF-8, text that is not JSON, no metadata.json, or no postings.bin.
  const Case cases[] = {
      {"version 3", R"({"version":3,"git_revision":1})"},
      {"missing key", R"({"version":4})"},
      {"invalid UTF-8", "{\"version\":4,\"git_revision\":1,\"k\":\"\xFF\"}"},
      {"not JSON", "garbage"},
      {"no metadata.json", nullptr},
      {"no postings.bin", R"({"version":4,"git_revision":1})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string final_dir = base::join_path(dir_, hex());
    // Each case starts from a fresh final directory holding only the placeholder files.
    ASSERT_TRUE(platform::remove_tree(final_dir).ok());
    ASSERT_TRUE(platform::create_directories(final_dir).ok());
    ASSERT_TRUE(platform::write_file(base::join_path(final_dir, "index.bin"), "old index").ok());
    if (!c.remove_postings) {
      ASSERT_TRUE(platform::write_file(base::join_path(final_dir, "postings.bin"), "old").ok());
    }
    if (c.metadata) {
      ASSERT_TRUE(
          platform::write_file(base::join_path(final_dir, "metadata.json"), c.metadata).ok());
    }

    FakeStream::Log log;
    std::vector<tandel::Result<MergeItem>> items;
    items.emplace_back(item(7, {1, 2}));
    auto index = write(std::move(items), {"a", "b", "c"}, 9, log);
    ASSERT_TRUE(index.ok()) << index.error().message();
    EXPECT_EQ(index->final_dir, final_dir);
    // Every case is rebuilt: the new index.bin starts with the magic, metadata.json carries this
    // write's revision 9, and the old directory, moved aside, is gone from the listing.
    EXPECT_GT(log.next_calls, 0) << "the index should have been rebuilt";
    EXPECT_EQ(read(base::join_path(final_dir, "index.bin")).substr(0, 4), "VLT2");
    EXPECT_EQ(read(base::join_path(final_dir, "metadata.json")),
              R"({"version":4,"git_revision":9})");
    EXPECT_EQ(listing(), std::vector<std::string>{hex()});
  }
}

TEST_F(DiskIndexTest, MergeErrorEndsTheWriteAndLeavesNoStagingDirectory) {
  FakeStream::Log log;
  std::vector<tandel::Result<MergeItem>> items;
  items.emplace_back(item(1, {1}));
  items.emplace_back(item(2, {2}));
  items.emplace_back(tandel::Error("unexpected end of file").context("ignored context"));
  items.emplace_back(item(3, {3}));
  auto index = write(std::move(items), {"a", "b", "c"}, 1, log);
  ASSERT_FALSE(index.ok());
  // The error comes back as the stream gave it: the message is the outermost context and the chain
  // holds both messages, nothing added.
  EXPECT_EQ(index.error().message(), "ignored context");
  EXPECT_EQ(index.error().chain().size(), 2u);
  // Three calls: the writer stopped at the error and never asked for the item after it.
  EXPECT_EQ(log.next_calls, 3);
  EXPECT_TRUE(log.destroyed);
  // Nothing remains: the staging directory was removed and no final directory was made.
  EXPECT_TRUE(listing().empty());
}

TEST_F(DiskIndexTest, StagingDirectoryCannotBeCreated) {
  // The output directory is a plain file, so the staging directory cannot be created inside it.
  const std::string not_a_dir = base::join_path(dir_, "file");
  ASSERT_TRUE(platform::write_file(not_a_dir, "").ok());
  FakeStream::Log log;
  // Uses the u64 revision overload; the fake stream is given dir_ to inspect.
  auto index = serialize_streaming(
      not_a_dir, commit_, 1, {},
      std::make_unique<FakeStream>(std::vector<tandel::Result<MergeItem>>{}, dir_, log), kHasher,
      {});
  ASSERT_FALSE(index.ok());
  // A single OS error message with no context; the stream was still destroyed, without being read.
  EXPECT_EQ(index.error().chain().size(), 1u);
  EXPECT_THAT(index.error().message(), HasSubstr("(os error "));
  EXPECT_TRUE(log.destroyed);
  EXPECT_EQ(log.next_calls, 0);
}

TEST(FinalizeStaging, RenamesIntoPlace) {
  const tandel::testing::TempDir temp;
  const std::string dir = temp.path();
  ASSERT_TRUE(platform::create_directories(base::join_path(dir, "staging")).ok());
  ASSERT_TRUE(
      platform::write_file(base::join_path(base::join_path(dir, "staging"), "index.bin"), "new")
          .ok());
  // DiskIndex is aggregate-initialised as {final_dir, staging_dir}; with nothing at the final path
  // the staging directory is simply renamed.
  auto index =
      finalize_staging({base::join_path(dir, "final"), base::join_path(dir, "staging")}, {});
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->final_dir, base::join_path(dir, "final"));
  EXPECT_FALSE(index->staging_dir.has_value());
  EXPECT_EQ(read(base::join_path(base::join_path(dir, "final"), "index.bin")), "new");
  EXPECT_FALSE(tandel::testing::exists(base::join_path(dir, "staging")));
}

// Another run finished the same commit first: its complete index stays.
TEST_F(DiskIndexTest, FinalizeKeepsACompleteIndexAtTheFinalPath) {
  FakeStream::Log log;
  // A complete index of default inputs, and finalize_staging below is given default inputs too, so
  // it counts as finished by another run.
  auto complete = write({}, {"a"}, 1, log);
  ASSERT_TRUE(complete.ok());
  const std::string index_bin = read(base::join_path(complete->final_dir, "index.bin"));
  ASSERT_TRUE(platform::create_directories(base::join_path(dir_, "staging")).ok());
  ASSERT_TRUE(
      platform::write_file(base::join_path(base::join_path(dir_, "staging"), "index.bin"), "new")
          .ok());
  auto index = finalize_staging({complete->final_dir, base::join_path(dir_, "staging")}, {});
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->final_dir, complete->final_dir);
  // The existing index.bin is unchanged, and the listing shows the "staging" directory removed.
  EXPECT_EQ(read(base::join_path(complete->final_dir, "index.bin")), index_bin);
  EXPECT_EQ(listing(), std::vector<std::string>{hex()});
}

// Anything else under the final name is moved aside, replaced and removed.
TEST_F(DiskIndexTest, FinalizeReplacesWhatIsNoCompleteIndex) {
  // The first pass leaves a directory at final_dir, so each pass removes what stands there first.
  for (const bool plain_file : {false, true}) {
    SCOPED_TRACE(plain_file ? "a plain file" : "a damaged directory");
    const std::string final_dir = base::join_path(dir_, hex());
    ASSERT_TRUE(platform::remove_tree(final_dir).ok());
    if (plain_file) {
      ASSERT_TRUE(platform::write_file(final_dir, "old").ok());
    } else {
      ASSERT_TRUE(platform::create_directories(final_dir).ok());
      ASSERT_TRUE(platform::write_file(base::join_path(final_dir, "index.bin"), "old").ok());
    }
    ASSERT_TRUE(platform::create_directories(base::join_path(dir_, "staging")).ok());
    ASSERT_TRUE(
        platform::write_file(base::join_path(base::join_path(dir_, "staging"), "index.bin"), "new")
            .ok());
    // A plain file and a directory lacking the rest of an index both count as no complete index;
    // afterwards only the final name remains, so the moved-aside entry was removed.
    auto index = finalize_staging({final_dir, base::join_path(dir_, "staging")}, {});
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(read(base::join_path(final_dir, "index.bin")), "new");
    EXPECT_EQ(listing(), std::vector<std::string>{hex()});
  }
}

TEST(FinalizeStaging, RenameErrorWithNothingInPlace) {
  const tandel::testing::TempDir temp;
  const std::string dir = temp.path();
  ASSERT_TRUE(platform::create_directories(base::join_path(dir, "staging")).ok());
  // The final path's parent does not exist, so the rename fails with nothing at the final path.
  auto index = finalize_staging({base::join_path(base::join_path(dir, "missing_parent"), "final"),
                                 base::join_path(dir, "staging")},
                                {});
  ASSERT_FALSE(index.ok());
#ifdef _WIN32
  constexpr int kMissingParent = 3;  // ERROR_PATH_NOT_FOUND
#else
  constexpr int kMissingParent = ENOENT;
#endif
  // The message is the system's text for the missing path, and the staging directory is removed
  // all the same.
  EXPECT_EQ(index.error().message(), platform::os_error_text(kMissingParent));
  EXPECT_FALSE(tandel::testing::exists(base::join_path(dir, "staging")));
}

TEST(FinalizeStagingDeathTest, WithoutStagingDirectoryEndsTheProcess) {
  EXPECT_EXIT(finalize_staging({"/nowhere", std::nullopt}, {}), ::testing::ExitedWithCode(101),
              "finalize_staging called without staging directory");
}

TEST(SerializeStreamingDeathTest, CommitIdOfWrongLengthEndsTheProcess) {
  // One byte short of the 20 a commit id needs; the process must exit with code 101 and a message
  // mentioning 20 bytes.
  const std::array<std::uint8_t, 19> short_id{};
  EXPECT_EXIT(
      {
        auto result =
            serialize_streaming(::testing::TempDir(), short_id, 0, {}, nullptr, kHasher, {});
        (void)result;
      },
      ::testing::ExitedWithCode(101), "20 bytes");
}

TEST(StagingDirName, ProcessIdAndRandomValueInHex) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233";
  // The process id is decimal and the random value lowercase hex with no leading zero, so 0x1F
  // gives "1f" and 0 gives "0".
  EXPECT_EQ(staging_dir_name(hex, 4242, 0x1F), hex + ".staging.4242.1f");
  EXPECT_EQ(staging_dir_name(hex, 1, 0), hex + ".staging.1.0");
  EXPECT_EQ(staging_dir_name(hex, 7, 0xFFFFFFFFFFFFFFFF), hex + ".staging.7.ffffffffffffffff");
}

// Start-up removes what dead runs left by these names alone: only the exact
// names that the writer gives are taken for its own.
TEST(StagingDirName, OnlyTheWritersOwnNamesAreRecognised) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233";
  // Bounds included: process id 0 and 4294967295, random values 0 and the largest 64-bit value.
  for (const std::string& name : {staging_dir_name(hex, 4242, 0x1F), staging_dir_name(hex, 0, 0),
                                  staging_dir_name(hex, 4294967295u, 0xFFFFFFFFFFFFFFFF)}) {
    EXPECT_TRUE(is_staging_dir_name(name)) << name;
    EXPECT_FALSE(is_replaced_entry_name(name)) << name;
  }
  // Replaced names write the random value in decimal, so 31 here matches "1f" above, and neither
  // kind is taken for the other.
  for (const std::string& name :
       {replaced_entry_name(hex, 4242, 31), replaced_entry_name(hex, 1, 0),
        replaced_entry_name(hex, 4294967295u, 0xFFFFFFFFFFFFFFFF)}) {
    EXPECT_TRUE(is_replaced_entry_name(name)) << name;
    EXPECT_FALSE(is_staging_dir_name(name)) << name;
  }
  const std::string upper = "00112233445566778899AABBCCDDEEFF00112233";
  // Refused: names without a commit, missing or empty numbers, leading zeros, uppercase hex,
  // trailing text, a sign, a process id of 4294967296 or more, a random value of 2^64 or more (17
  // hex digits, or 18446744073709551616 in decimal), hex in a replaced name, an extra number and a
  // trailing NUL byte.
  for (const std::string& name : {std::string("photos.staging.2024"),
                                  std::string("backup.replaced.old"),
                                  std::string("notes.replaced.txt"),
                                  hex + ".staging.",
                                  hex + ".staging.1",
                                  hex + ".staging.1.",
                                  hex + ".staging..1f",
                                  hex + ".staging.01.1f",
                                  hex + ".staging.1.01f",
                                  hex + ".staging.1.1F",
                                  hex + ".staging.1.1f.bak",
                                  hex + ".staging.1.1f/x",
                                  hex + ".staging.-1.1f",
                                  hex + ".staging.12345678901.1f",
                                  hex + ".staging.1.11112222333344445",
                                  upper + ".staging.1.1f",
                                  "x" + hex + ".staging.1.1f",
                                  hex.substr(1) + ".staging.1.1f",
                                  hex + ".replaced.1.1f",
                                  hex + ".replaced.1.123456789012345678901",
                                  hex + ".replaced.1.01",
                                  hex + ".replaced.1.18446744073709551616",
                                  hex + ".staging.4294967296.1f",
                                  hex + ".staging.1.10000000000000000",
                                  hex + ".replaced.1.2.3",
                                  hex + ".staging.1.1f" + std::string(1, '\0')}) {
    EXPECT_FALSE(is_staging_dir_name(name)) << name;
    EXPECT_FALSE(is_replaced_entry_name(name)) << name;
  }
}

TEST(IndexLimits, PostingsRecords) {
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    const char* error;  // null: accepted
  };
  // A record may end at but not pass 0xFFFFFFFF: 0xFFFFFFFE + 1 is accepted, while 1 + 0xFFFFFFFF
  // = 4294967296 and 0xFFFFFFFF + 3 = 4294967298 are refused; a length alone above 0xFFFFFFFF gets
  // its own message.
  const Case cases[] = {
      {0, 0xFFFFFFFF, nullptr},
      {0xFFFFFFFE, 1, nullptr},
      {0, 0x100000000, "single posting list too large (4294967296 bytes), maximum is 4GB"},
      {1, 0xFFFFFFFF, "index too large: postings file would exceed 4GB limit at offset 4294967296"},
      {0xFFFFFFFF, 3, "index too large: postings file would exceed 4GB limit at offset 4294967298"},
  };
  for (const Case& c : cases) {
    const tandel::Status status = check_posting_record(c.offset, c.length);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << c.offset << "+" << c.length;
    } else {
      ASSERT_FALSE(status.ok()) << c.offset << "+" << c.length;
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

TEST(IndexLimits, TableEntries) {
  // The metadata offset is 16 + 8 * entries: 536,870,909 entries give 4,294,967,288, which fits in
  // a u32, and one more gives 4,294,967,296, the offset named in the error.
  EXPECT_TRUE(check_table_size(536'870'909).ok());
  const tandel::Status status = check_table_size(536'870'910);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "index too large: metadata offset 4294967296 exceeds 4GB limit");
}

}  // namespace
}  // namespace tandel::velto

namespace tandel::velto {
namespace {

// The reader gives back what the writer wrote.
TEST_F(DiskIndexTest, ReaderGivesBackWhatWasWritten) {
  FakeStream::Log log;
  std::vector<tandel::Result<MergeItem>> items;
  items.emplace_back(item(0x10, {0}));
  items.emplace_back(item(0x20, {300, 5, 6}));
  items.emplace_back(item(0xFFFFFFFF, {1}));
  const std::string long_path = "src/a/rather/long/path/name.c";
  auto index = write(std::move(items), {"a.txt", long_path}, 42, log);
  ASSERT_TRUE(index.ok()) << index.error().message();

  auto contents = read_index(index->final_dir);
  ASSERT_TRUE(contents.ok()) << contents.error().message();
  // Ids come back sorted, 300 after 5 and 6.
  EXPECT_EQ(contents->postings,
            (PostingsByKey{{0x10, {0}}, {0x20, {5, 6, 300}}, {0xFFFFFFFF, {1}}}));
  EXPECT_EQ(contents->metadata.paths, (std::vector<std::string>{"a.txt", long_path}));
  EXPECT_EQ(contents->metadata.hasher_id, kHasher);
  EXPECT_EQ(contents->metadata.commit, commit_);
  // The RevisionSource overload stores no parent.
  EXPECT_FALSE(contents->metadata.parent.has_value());
  EXPECT_EQ(contents->json.version, kMetadataVersion);
  EXPECT_EQ(contents->json.git_revision, 42u);
  // Only two paths were given, so id 300 names no path and grams_by_path must fail.
  auto grams = contents->grams_by_path();
  ASSERT_FALSE(grams.ok()) << "id 300 has no path";
}

// Damaged files are errors, never reads out of bounds.
TEST_F(DiskIndexTest, ReaderRefusesDamagedFiles) {
  FakeStream::Log log;
  std::vector<tandel::Result<MergeItem>> items;
  items.emplace_back(item(0x10, {0, 1}));
  items.emplace_back(item(0x20, {1}));
  auto index = write(std::move(items), {"a.txt", "src/a/rather/long/path/name.c"}, 1, log);
  ASSERT_TRUE(index.ok()) << index.error().message();
  const std::string index_bin = read(base::join_path(index->final_dir, kIndexFileName));
  const std::string postings_bin = read(base::join_path(index->final_dir, kPostingsFileName));
  // The undamaged pair parses, so each failure below comes from its single change.
  ASSERT_TRUE(parse_index_table(index_bin, postings_bin).ok());

  // Copies the bytes and overwrites one; at must lie inside the string.
  const auto with_byte = [](std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
  };
  // Byte 4 is the version field, byte 8 the entry count, byte 20 the first entry's postings offset
  // and byte 24 the low byte of the second key, so 0x01 turns key 0x20 into 0x01, below the first
  // key 0x10.
  const struct {
    const char* what;
    std::string index;
    std::string postings;
  } cases[] = {
      {"truncated header", index_bin.substr(0, 10), postings_bin},
      {"bad magic", with_byte(index_bin, 0, 'X'), postings_bin},
      {"bad version", with_byte(index_bin, 4, 9), postings_bin},
      {"entry count past the end", with_byte(index_bin, 8, 100), postings_bin},
      {"offset past postings.bin", with_byte(index_bin, 20, 100), postings_bin},
      {"keys out of order", with_byte(index_bin, 24, 0x01), postings_bin},
      {"bad lead byte", index_bin, with_byte(postings_bin, 0, 1)},
      {"record overruns", index_bin, with_byte(postings_bin, 1, 0x7F)},
      {"truncated postings", index_bin, postings_bin.substr(0, postings_bin.size() - 1)},
      {"bytes after the last record", index_bin, postings_bin + '\0'},
  };
  for (const auto& c : cases) {
    auto table = parse_index_table(c.index, c.postings);
    ASSERT_FALSE(table.ok()) << c.what;
    // Every damaged pair must fail with kInvalidArgument, not with another error code.
    EXPECT_EQ(table.error().code(), tandel::ErrorCode::kInvalidArgument) << c.what;
  }

  // The metadata block runs from the table's metadata offset to the end of index.bin, and its root
  // is the last kMetadataRootSize bytes.
  const std::string block =
      index_bin.substr(parse_index_table(index_bin, postings_bin)->metadata_offset);
  ASSERT_TRUE(parse_metadata_block(block).ok());
  const std::size_t root = block.size() - kMetadataRootSize;
  // The first variant is one byte short of a root; the others each change one byte inside the
  // root, and all must be refused.
  for (const std::string& damaged :
       {block.substr(0, kMetadataRootSize - 1), with_byte(block, root + 32, 0x7F),
        with_byte(block, root + 43, 0x7F), with_byte(block, root + 44, 2),
        with_byte(block, root + 75, 0x10)}) {
    auto metadata = parse_metadata_block(damaged);
    EXPECT_FALSE(metadata.ok());
  }
}

}  // namespace
}  // namespace tandel::velto
