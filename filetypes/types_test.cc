/*
 * Checks the built-in table's shape, the builder's name and glob rules, and build errors. It also
 * checks the default matcher on many paths, last-match-wins ordering between selections and
 * negations, and concurrent matching. build_or_die and default_matcher are the shared helpers.
 */
#include "filetypes/types.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "filetypes/type_table.h"

namespace tandel::filetypes {
namespace {

// On failure the build error's message is reported with the expectation.
TypeMatcher build_or_die(const TypeTableBuilder& builder) {
  auto matcher = build_type_matcher(builder);
  EXPECT_TRUE(matcher.ok()) << matcher.error().message();
  return std::move(matcher).value();
}

// Builds the same matcher as the header's typical use: all built-in types, each selected.
TypeMatcher default_matcher() {
  TypeTableBuilder builder;
  EXPECT_TRUE(builder.add_builtin_types().ok());
  builder.select_type("all");
  return build_or_die(builder);
}

// 206 names over 202 rows means some rows carry aliases. 508 distinct globs out of 562 occurrences
// means glob texts repeat across rows. The 576 pairs exceed the 562 occurrences by 14, which all
// come from rows with more than one name.
TEST(BuiltinTypeTable, HasTheDocumentedShape) {
  std::set<std::string_view> names;
  std::set<std::string_view> distinct_globs;
  std::size_t glob_occurrences = 0;
  std::size_t pairs = 0;
  for (const BuiltinTypeRow& row : kBuiltinTypeTable) {
    names.insert(row.names.begin(), row.names.end());
    distinct_globs.insert(row.globs.begin(), row.globs.end());
    glob_occurrences += row.globs.size();
    pairs += row.names.size() * row.globs.size();
  }
  EXPECT_EQ(kBuiltinTypeTable.size(), 202u);
  EXPECT_EQ(names.size(), 206u);
  EXPECT_EQ(glob_occurrences, 562u);
  EXPECT_EQ(distinct_globs.size(), 508u);
  EXPECT_EQ(pairs, 576u);
}

TEST(BuiltinTypeTable, BuildsIntoOneMatcherOfEveryPair) {
  TypeTableBuilder builder;
  ASSERT_TRUE(builder.add_builtin_types().ok());
  std::size_t globs = 0;
  for (const auto& [name, definition] : builder.type_map()) {
    EXPECT_EQ(name, definition.name);
    globs += definition.globs.size();
  }
  // One map entry per distinct name (206), and each (name, glob) pair adds one glob, so the glob
  // total equals the table's 576 pairs.
  EXPECT_EQ(builder.type_map().size(), 206u);
  EXPECT_EQ(globs, 576u);
  EXPECT_EQ(builder.type_map().at("python").globs, builder.type_map().at("py").globs);
  EXPECT_EQ(builder.type_map().at("c").globs,
            (std::vector<std::string>{"*.[chH]", "*.[chH].in", "*.cats"}));

  builder.select_type("all");
  // "all" pushes one selection per defined type, and the matcher's glob count equals the total
  // number of globs.
  EXPECT_EQ(builder.selections().size(), 206u);
  const TypeMatcher matcher = build_or_die(builder);
  EXPECT_EQ(matcher.selection_count(), 206u);
  EXPECT_EQ(matcher.glob_count(), 576u);
}

// Only the exact lower-case "all" is reserved, and the empty name passes because it has no
// character to fail. Non-ASCII names pass or fail by Unicode property, and a byte that is not
// UTF-8 fails.
TEST(AddTypeGlob, AcceptsOnlyAlphanumericNamesOtherThanAll) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"all", false},
      {"All", true},
      {"aLL", true},
      {"rust2", true},
      {"", true},
      {"a-b", false},
      {"a_b", false},
      {"a.b", false},
      {"c++", false},
      {"a b", false},
      {"caf\xC3\xA9", true},               // é: Alphabetic
      {"x\xC2\xB2", true},                 // superscript two: No
      {"\xE0\xA4\x95\xE0\xA5\x85", true},  // Devanagari ka + vowel sign: Alphabetic mark
      {"\xE2\x85\xA0", true},              // Roman numeral one: Nl
      {"\xC2\xA0", false},                 // no-break space
      {"\xFF", false},                     // not UTF-8
  };
  for (const auto& c : cases) {
    TypeTableBuilder builder;
    const Status added = builder.add_type_glob(c.name, "*.x");
    EXPECT_EQ(added.ok(), c.valid) << c.name;
    if (!added.ok()) {
      EXPECT_EQ(added.error().code(), ErrorCode::kInvalidArgument);
      EXPECT_EQ(added.error().message(),
                "invalid definition (format is type:glob, e.g., html:*.html)");
      EXPECT_TRUE(builder.type_map().empty()) << "a failed add must leave the builder unchanged";
    } else {
      EXPECT_EQ(builder.type_map().at(c.name).globs, std::vector<std::string>{"*.x"});
    }
  }
}

// Duplicate pairs each get their own glob index, so the count is 2, not 1.
TEST(AddTypeGlob, KeepsDuplicatePairs) {
  TypeTableBuilder builder;
  ASSERT_TRUE(builder.add_type_glob("c", "*.c").ok());
  ASSERT_TRUE(builder.add_type_glob("c", "*.c").ok());
  EXPECT_EQ(builder.type_map().at("c").globs, (std::vector<std::string>{"*.c", "*.c"}));
  builder.select_type("all");
  EXPECT_EQ(build_or_die(builder).glob_count(), 2u);
}

// The broken class "[ch" is accepted by add_type_glob and reported only when build_type_matcher
// parses it.
TEST(BuildTypeMatcher, ReportsBadGlobsAndUnknownTypes) {
  TypeTableBuilder bad_glob;
  ASSERT_TRUE(bad_glob.add_type_glob("c", "*.c").ok());
  ASSERT_TRUE(bad_glob.add_type_glob("c", "*.[ch").ok()) << "globs are checked at build";
  bad_glob.select_type("all");
  auto glob_result = build_type_matcher(bad_glob);
  ASSERT_FALSE(glob_result.ok());
  EXPECT_EQ(glob_result.error().code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(glob_result.error().message(),
            "error parsing glob '*.[ch': unclosed character class; missing ']'");
  EXPECT_EQ(glob_result.error().root_cause(), "unclosed character class; missing ']'");

  TypeTableBuilder unknown;
  ASSERT_TRUE(unknown.add_type_glob("c", "*.c").ok());
  // "c" is defined and resolves, but the later "nope" fails the entire build with kNotFound.
  unknown.select_type("c");
  unknown.select_type("nope");
  auto unknown_result = build_type_matcher(unknown);
  ASSERT_FALSE(unknown_result.ok());
  EXPECT_EQ(unknown_result.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(unknown_result.error().message(), "unrecognized file type: nope");
}

// "MAKEFILE" and "notes.TXT" fail because globs are case-sensitive. "main.c.orig" fails because
// neither ".c.orig" nor ".orig" is a built-in suffix. Paths that end in "/" or "/." still reach
// "main.c".
TEST(MatchFileType, DefaultMatcherAdmitsKnownFileNames) {
  const TypeMatcher matcher = default_matcher();
  const struct {
    const char* path;
    bool expected;
  } cases[] = {
      {"src/main.c", true},  // *.[chH]
      {".c", true},          // * matches the empty run
      {"Makefile", true},    // [Mm]akefile
      {"makefile", true},
      {"GNUmakefile", true},
      {".bashrc", true},
      {"README", true},  // README* and *README
      {"docs/MY_README", true},
      {"LICENSE-MIT", true},  // LICEN[CS]E[.-]*
      {"x.min.js", true},
      {"Dockerfile.dev", true},           // *Dockerfile*
      {"docker-compose.prod.yml", true},  // docker-compose.*.yml
      {"lib/foo.tar.gz", true},           // *.gz
      {"x.tf.json", true},
      {"foo.1", true},          // *.[0-9lnpx]
      {"foo.3p", true},         // *.[0-9][cEFMmpSx]
      {"a\\b\\main.rs", true},  // backslashes separate too
      {"src/main.c/", true},    // a trailing separator adds nothing
      {"src/main.c/.", true},
      {"C:main.c", true},
      {"MAKEFILE", false},  // case-sensitive
      {"notes.TXT", false},
      {"photo.png", false},
      {"main.c.orig", false},
      {"README.md/..", false},  // no final name
      {"", false},
      {"/", false},
      {"C:", false},
      {"\\\\server\\share", false},
      {"src\\main.c\\..", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_file_type(matcher, c.path), c.expected) << c.path;
  }
}

// "*" admits any name. A builder with no selections yields no globs, so the second matcher admits
// nothing.
TEST(MatchFileType, NeedsAtLeastOneGlob) {
  TypeTableBuilder builder;
  ASSERT_TRUE(builder.add_type_glob("empty", "*").ok());
  builder.select_type("all");
  EXPECT_TRUE(match_file_type(build_or_die(builder), "x"));
  EXPECT_FALSE(match_file_type(build_or_die(TypeTableBuilder()), "x"));
}

// In m1 the indices are "*.c"=0 (select), "*.gen.c"=1 and "gen-*"=2 (negate). "x.gen.c" hits 0 and
// 1, and 1 is negated, so it is refused. In m2 "*.c"=2 and "*"=3 come after the negations, so both
// names are admitted. In m3 "*"=0 is outvoted by "gen-*"=2 for "gen-x".
TEST(MatchFileType, LastMatchingGlobDecidesBetweenSelectAndNegate) {
  // "*.gen.c" and "gen-*" overlap "*.c" and "*" through the hashed and the
  // RE2 paths alike; whichever selection added the last matching glob wins.
  TypeTableBuilder builder;
  ASSERT_TRUE(builder.add_type_glob("c", "*.c").ok());
  ASSERT_TRUE(builder.add_type_glob("any", "*").ok());
  ASSERT_TRUE(builder.add_type_glob("gen", "*.gen.c").ok());
  ASSERT_TRUE(builder.add_type_glob("gen", "gen-*").ok());

  TypeTableBuilder negate_last = builder;
  negate_last.select_type("c");
  negate_last.negate_type("gen");
  const TypeMatcher m1 = build_or_die(negate_last);
  EXPECT_TRUE(match_file_type(m1, "x.c"));
  EXPECT_FALSE(match_file_type(m1, "x.gen.c"));
  EXPECT_FALSE(match_file_type(m1, "gen-x.c"));
  EXPECT_FALSE(match_file_type(m1, "x.h"));

  TypeTableBuilder negate_first = builder;
  negate_first.negate_type("gen");
  negate_first.select_type("c");
  negate_first.select_type("any");
  const TypeMatcher m2 = build_or_die(negate_first);
  EXPECT_TRUE(match_file_type(m2, "x.gen.c"));
  EXPECT_TRUE(match_file_type(m2, "gen-x"));

  TypeTableBuilder any_then_negate = builder;
  any_then_negate.select_type("any");
  any_then_negate.negate_type("gen");
  const TypeMatcher m3 = build_or_die(any_then_negate);
  EXPECT_TRUE(match_file_type(m3, "x.c"));
  EXPECT_FALSE(match_file_type(m3, "gen-x"));
}

// Eight threads each run 2000 rounds of six paths against one shared matcher.
TEST(MatchFileType, SharedMatcherGivesTheSameAnswersOnEveryThread) {
  // The negation sends every call through the scratch pool.
  TypeTableBuilder builder;
  ASSERT_TRUE(builder.add_builtin_types().ok());
  ASSERT_TRUE(builder.add_type_glob("orig", "*.orig").ok());
  builder.select_type("all");
  builder.negate_type("orig");
  builder.negate_type("readme");
  const TypeMatcher matcher = build_or_die(builder);
  // "README" is refused because readme's negation follows "all"; "x.c.orig" is refused by the
  // negated *.orig; "y.png" matches no glob.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a/main.c", true}, {"README", false}, {"x.c.orig", false},
      {"LICENSE", true},  {"y.png", false},  {"Dockerfile", true}};
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so join is the only synchronization needed before the
  // counters are compared.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; ++round) {
        for (const auto& [path, expected] : cases) {
          if (match_file_type(matcher, path) != expected) ++wrong[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace tandel::filetypes
