/*
 * Checks the inputs.json codec: a record written by build_inputs_to_json reads back equal through
 * parse_build_inputs, the reader sorts and deduplicates absent lists and ignores unknown keys, and
 * each malformed text is refused with a message that starts "invalid inputs.json: ".
 */
#include "velto/format/build_inputs.h"

#include <string>

#include <gtest/gtest.h>

namespace tandel::velto {
namespace {

constexpr char kCommit[] = "0123456789abcdef0123456789abcdef01234567";

// Byte 0 is `first` and the other 19 bytes are zero, so id_of(1) sorts before id_of(9); the writer
// keeps lists as given, so they must already be ascending for the round trip to compare equal.
RawObjectId id_of(std::uint8_t first) { return RawObjectId{first}; }

TEST(BuildInputs, WrittenFormReadsBackTheSame) {
  BuildInputs inputs;
  inputs.filter = "hidden-file-filter";
  inputs.absent = {id_of(1), id_of(9)};
  inputs.submodules.push_back({"mods/one", id_of(2), SubmoduleState::kIndexed, {id_of(3)}});
  // A quote and a line end in the path must be escaped on writing and restored on reading, or the
  // equality below fails.
  inputs.submodules.push_back({"mods/\"two\"\n", id_of(4), SubmoduleState::kNotCheckedOut, {}});
  inputs.submodules.push_back({"mods/three", id_of(5), SubmoduleState::kFailed, {}});
  const std::string text = build_inputs_to_json(inputs);
  const std::string head = R"({"version":1,"filter":"hidden-file-filter","absent":[)";
  // Only the head is compared, which pins the key order up to the absent list.
  EXPECT_EQ(text.substr(0, head.size()), head);
  auto read = parse_build_inputs(text);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, inputs);
}

TEST(BuildInputs, AbsentListsComeBackSortedAndDistinctAndOtherKeysAreIgnored) {
  const std::string low = std::string(40, '0');
  const std::string high = "ff" + std::string(38, '0');
  // `high` appears twice and before `low`, keys come in another order, and whitespace surrounds
  // the object; two ids must come back, `low` first.
  auto read = parse_build_inputs(R"( {"extra":[1,{}],"absent":[")" + high + R"(",")" + low +
                                 R"(",")" + high + R"("],"version":1,"filter":"",
      "submodules":[{"state":"failed","absent":[],"commit":")" +
                                 kCommit + R"(","path":"m"}]} )");
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_EQ(read->absent.size(), 2u);
  // Forty zero digits give the all-zero id, and "ff" then zeros gives id_of(0xFF).
  EXPECT_EQ(read->absent[0], RawObjectId{});
  EXPECT_EQ(read->absent[1], id_of(0xFF));
  ASSERT_EQ(read->submodules.size(), 1u);
  EXPECT_EQ(read->submodules[0].state, SubmoduleState::kFailed);
}

TEST(BuildInputs, AnythingElseIsRefused) {
  const std::string submodule_head = R"({"version":1,"filter":"","absent":[],"submodules":[)";
  const std::string commit = std::string(R"("commit":")") + kCommit + "\"";
  for (
      const std::string& text : {
          // One fault per text: wrong version, version as a string, no filter, uppercase or short
          // ids, submodules not an array, unknown state, a submodule without absent, path or
          // commit, a top-level array, and bytes before the object.
          std::string(R"({"version":2,"filter":"","absent":[],"submodules":[]})"),
          std::string(R"({"version":"1","filter":"","absent":[],"submodules":[]})"),
          std::string(R"({"version":1,"absent":[],"submodules":[]})"),
          std::string(
              R"({"version":1,"filter":"","absent":["ABCDEF0123456789abcdef0123456789abcdef01"],"submodules":[]})"),
          std::string(R"({"version":1,"filter":"","absent":["abc"],"submodules":[]})"),
          std::string(R"({"version":1,"filter":"","absent":[],"submodules":{}})"),
          submodule_head + R"({"path":"m",)" + commit + R"(,"state":"gone","absent":[]}]})",
          submodule_head + R"({"path":"m",)" + commit + R"(,"state":"indexed"}]})",
          submodule_head + R"({)" + commit + R"(,"state":"indexed","absent":[]}]})",
          submodule_head + R"({"path":"m","state":"indexed","absent":[]}]})",
          std::string("[]"),
          std::string("\xEF\xBB\xBF{}"),
      }) {
    SCOPED_TRACE(text);
    const auto read = parse_build_inputs(text);
    ASSERT_FALSE(read.ok());
    // rfind from position 0 returns 0 only when the message starts with this prefix.
    EXPECT_EQ(read.error().message().rfind("invalid inputs.json: ", 0), 0u);
  }
}

}  // namespace
}  // namespace tandel::velto
