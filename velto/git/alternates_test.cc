/*
 * Checks parse_alternates against a table of cases, each giving raw file text and the expected
 * (path, line) pairs, so one comparison checks both the paths and where each entry starts. The
 * cases cover comments, blank lines, CR LF, a '#' inside a path, quoted paths that span lines,
 * broken quoting, an empty quoted path and a NUL that ends the text.
 */
#include "velto/git/alternates.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tandel::velto::git {
namespace {

// Turns the entries into (path, line) pairs so EXPECT_EQ can compare whole results and print them
// when they differ.
std::vector<std::pair<std::string, std::size_t>> read(std::string_view text) {
  std::vector<std::pair<std::string, std::size_t>> out;
  for (const AlternatesEntry& entry : parse_alternates(text))
    out.emplace_back(entry.path, entry.line);
  return out;
}

using Entries = std::vector<std::pair<std::string, std::size_t>>;

TEST(AlternatesTest, ReadsLinesAsGitDoes) {
  struct Case {
    const char* name;
    std::string text;
    Entries entries;
  };
  const Case cases[] = {
      {"plain, relative and commented lines",
       "/src/base/objects\n# a comment\n\n../other/objects\n",
       {{"/src/base/objects", 1}, {"../other/objects", 4}}},
      {"no final line feed; CR LF ends",
       "/a/objects\r\n/b/objects",
       {{"/a/objects", 1}, {"/b/objects", 2}}},
      {"a '#' inside a line and leading blanks belong to the path",
       " #x\n/a#b\n",
       {{" #x", 1}, {"/a#b", 2}}},
      {"quoted path with quotes, backslashes and escapes",
       R"("/path/with \"quotes\"/objects")"
       "\n"
       R"("C:\\repo\\objects")"
       "\n"
       R"("/t\tab\101\n")"
       "\n",
       {{"/path/with \"quotes\"/objects", 1}, {"C:\\repo\\objects", 2}, {"/t\tabA\n", 3}}},
      {"a quoted path may span lines", "\"/a\nb\"\n/c\n", {{"/a\nb", 1}, {"/c", 3}}},
      {"the byte after a closing quote is passed over", "\"/a\"x/b\n", {{"/a", 1}, {"/b", 1}}},
      {"broken quoting is taken as written",
       "\"/bad \\q\"\n\"/octal \\48\"\n\"/open",
       {{"\"/bad \\q\"", 1}, {"\"/octal \\48\"", 2}, {"\"/open", 3}}},
      {"a backslash that ends the text", "\"\\", {{"\"\\", 1}}},
      {"a quoted empty path names nothing", "\"\"\n/a\n", {{"/a", 2}}},
      {"the text ends at a NUL byte", std::string("/a\n/b\0/c\n", 9), {{"/a", 1}, {"/b", 2}}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    // All cases share one assertion, so the trace names the case that failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.text), c.entries);
  }
}

}  // namespace
}  // namespace tandel::velto::git
