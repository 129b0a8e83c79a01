// The entries of an object folder's "info/alternates" file, read from its
// bytes without I/O, as git reads them: one entry per line; a line that
// starts with '#' is a comment and an empty one is skipped; a line that
// starts with '"' is a C-style quoted path (\" \\ \a \b \f \n \r \t \v and
// three octal digits; the quotes may span lines), and one whose quoting is
// broken is taken as written, like any other line. The byte after a closing
// quote (the line feed) is passed over, and reading goes on behind it. A
// carriage return that ends an unquoted line is dropped (files edited on
// Windows). The text ends at its first NUL byte, as git's reading does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tandel::velto::git {

struct AlternatesEntry {
  // The folder named, unquoted: absolute, or relative to the object folder
  // whose file names it.
  std::string path;
  // The 1-based line where the entry starts, to name it in errors.
  std::size_t line = 0;
};

std::vector<AlternatesEntry> parse_alternates(std::string_view text);

}  // namespace tandel::velto::git
