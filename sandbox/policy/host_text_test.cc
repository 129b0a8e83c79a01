#include "sandbox/policy/host_text.h"

#include <gtest/gtest.h>

namespace tandel::sandbox::policy {
namespace {

TEST(UnicodeLower, MapsEveryScriptAlikeOnEverySystem) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Example.ORG", "example.org"},
      {"\xC3\x89XAMPLE", "\xC3\xA9xample"},                      // É
      {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},  // ΣΟΦ: final sigma is not special
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // МИР
      {"\xE2\x84\xAA", "k"},                                     // Kelvin sign
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                   // İ: the one two-code-point form
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret, four bytes
      {"\xC3\x9F\xE2\x80\xAF", "\xC3\x9F\xE2\x80\xAF"},          // ß and a space without forms
      {"A\xFF\x42\xC3", "a\xFF\x62\xC3"},                        // stray bytes kept (B, b between)
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tandel::sandbox::policy
