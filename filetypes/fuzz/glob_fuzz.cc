// The glob parser on arbitrary text: a value or an error, never a crash; a
// parsed glob always gives a regular expression RE2 accepts, and its literal
// form, when it has one, matches what the expression matches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <re2/re2.h>

#include "filetypes/glob.h"

namespace filetypes = tandel::filetypes;

namespace {

// The table's limit on literal expansions.
constexpr std::size_t kLiteralLimit = 256;

RE2::Options latin1() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view glob(reinterpret_cast<const char*>(data), size);
  auto parsed = filetypes::parse_glob(glob);
  if (!parsed.ok()) {
    if (parsed.error().message().empty()) std::abort();
    return 0;
  }
  const RE2 re(filetypes::glob_to_regex(*parsed), latin1());
  if (!re.ok()) std::abort();
  if (auto literals = filetypes::glob_literals(*parsed, kLiteralLimit)) {
    for (const std::string& text : literals->texts) {
      // An exact name matches the whole expression; a suffix needs a name in front.
      const std::string name = literals->suffix ? "x" + text : text;
      if (name.find('/') == std::string::npos && !RE2::FullMatch(name, re)) std::abort();
    }
  }
  return 0;
}
