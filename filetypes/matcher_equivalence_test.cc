// The matcher splits globs between hashed exact names, hashed suffixes and an
// RE2 set. These tests hold every answer to a plain backtracking reading of
// the table's glob syntax, on names built to hit and to just miss each glob.
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "filetypes/type_table.h"
#include "filetypes/types.h"

namespace tandel::filetypes {
namespace {

// `*`, bracket classes (ranges, a literal trailing '-') and literal bytes:
// everything the built-in table uses.
bool reference_match(std::string_view glob, std::string_view text) {
  if (glob.empty()) return text.empty();
  if (glob[0] == '*') {
    for (std::size_t i = 0;; ++i) {
      if (reference_match(glob.substr(1), text.substr(i))) return true;
      if (i == text.size() || text[i] == '/') return false;
    }
  }
  if (text.empty()) return false;
  if (glob[0] == '[') {
    const std::size_t close = glob.find(']', 2);
    bool member = false;
    for (std::size_t j = 1; j < close; ++j) {
      if (j + 2 < close && glob[j + 1] == '-') {
        member |= text[0] >= glob[j] && text[0] <= glob[j + 2];
        j += 2;
      } else {
        member |= text[0] == glob[j];
      }
    }
    return member && reference_match(glob.substr(close + 1), text.substr(1));
  }
  return glob[0] == text[0] && reference_match(glob.substr(1), text.substr(1));
}

// One name that `glob` matches, with every `*` and class filled at random.
std::string instance(std::string_view glob, std::mt19937& rng) {
  static const char* const kRuns[] = {"", "a", ".", "x.y", "-", "README", "1", "LICENSE"};
  std::string out;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] == '*') {
      out += kRuns[rng() % std::size(kRuns)];
    } else if (glob[i] == '[') {
      const std::size_t close = glob.find(']', i + 2);
      std::string members;
      for (std::size_t j = i + 1; j < close; ++j) {
        if (j + 2 < close && glob[j + 1] == '-') {
          for (char c = glob[j]; c <= glob[j + 2]; ++c) members += c;
          j += 2;
        } else {
          members += glob[j];
        }
      }
      out += members[rng() % members.size()];
      i = close;
    } else {
      out += glob[i];
    }
  }
  return out;
}

std::vector<std::string> table_globs() {
  std::set<std::string> globs;
  for (const BuiltinTypeRow& row : kBuiltinTypeTable) {
    globs.insert(row.globs.begin(), row.globs.end());
  }
  return {globs.begin(), globs.end()};
}

// Hits of every glob and near misses: a character dropped or added, the case
// of the first letter flipped, a prefix or suffix added.
std::vector<std::string> corpus(const std::vector<std::string>& globs) {
  std::mt19937 rng(12345);
  std::set<std::string> names = {
      "...",       "a",        "a.",         ".a",     "x..c",       "c",
      "x.C",       "x.cpp.in", "x.hh.in",    "a.b.c",  "tar.gz",     ".tar.gz",
      "x.tar.gz.", "x.1.2",    "\xC3\xA9.c", "\xFF.c", "README\xFF", "Makefile\xC3\xA9"};
  for (const std::string& glob : globs) {
    for (int k = 0; k < 4; ++k) {
      const std::string hit = instance(glob, rng);
      names.insert(hit);
      names.insert("x" + hit);
      names.insert(hit + "x");
      names.insert(hit + ".bak");
      names.insert("." + hit);
      if (!hit.empty()) {
        names.insert(hit.substr(1));
        names.insert(hit.substr(0, hit.size() - 1));
        std::string flipped = hit;
        char& c = flipped[0];
        if (c >= 'a' && c <= 'z')
          c = static_cast<char>(c - 32);
        else if (c >= 'A' && c <= 'Z')
          c = static_cast<char>(c + 32);
        names.insert(flipped);
      }
    }
  }
  return {names.begin(), names.end()};
}

TEST(MatcherEquivalence, EachTableGlobAloneMatchesLikeTheReference) {
  const std::vector<std::string> globs = table_globs();
  const std::vector<std::string> names = corpus(globs);
  for (const std::string& glob : globs) {
    TypeTableBuilder builder;
    ASSERT_TRUE(builder.add_type_glob("t", glob).ok());
    builder.select_type("all");
    auto matcher = build_type_matcher(builder);
    ASSERT_TRUE(matcher.ok()) << glob;
    int wrong = 0;
    for (const std::string& name : names) {
      if (match_file_type(matcher.value(), name) != reference_match(glob, name) && ++wrong <= 3) {
        ADD_FAILURE() << "glob " << glob << " on name '" << name << "'";
      }
    }
  }
}

TEST(MatcherEquivalence, WholeTableMatchesLikeAnyGlobOfTheReference) {
  const std::vector<std::string> globs = table_globs();
  const std::vector<std::string> names = corpus(globs);

  TypeTableBuilder builder;
  ASSERT_TRUE(builder.add_builtin_types().ok());
  builder.select_type("all");
  auto selected = build_type_matcher(builder);
  ASSERT_TRUE(selected.ok());
  // A negated type that matches nothing moves every call onto the path that
  // collects all matching glob indices; the answers must not change.
  ASSERT_TRUE(builder.add_type_glob("never", "\x01").ok());
  builder.negate_type("never");
  auto with_negation = build_type_matcher(builder);
  ASSERT_TRUE(with_negation.ok());

  std::size_t hits = 0;
  for (const std::string& name : names) {
    bool expected = false;
    for (const std::string& glob : globs) expected = expected || reference_match(glob, name);
    hits += expected;
    EXPECT_EQ(match_file_type(selected.value(), name), expected) << name;
    EXPECT_EQ(match_file_type(with_negation.value(), name), expected) << name;
    EXPECT_EQ(match_file_type(selected.value(), "dir/sub\\" + name), expected) << name;
  }
  EXPECT_GT(hits, names.size() / 3);
  EXPECT_LT(hits, names.size());
}

}  // namespace
}  // namespace tandel::filetypes
