#include "platform/variable_names.h"

#include <string>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/text_win32.h"
#endif

namespace tandel::platform {
namespace {

// Pairs that Unicode's case mapping folds together; whether a system does
// is its own rule.
struct Pair {
  const char* a;
  const char* b;
};
constexpr Pair kPairs[] = {
    {"Path", "PATH"},
    {"caf\xC3\xA9", "CAF\xC3\x89"},              // é, É
    {"HTTPS_PROXY", "HTTP\xC5\xBF_PROXY"},       // long s U+017F
    {"GIT_SSH", "G\xC4\xB1T_SSH"},               // dotless i U+0131
    {"\xCE\xA3X", "\xCF\x82X"},                  // Σ, final ς
    {"\xCE\xA3X", "\xCF\x83X"},                  // Σ, σ
    {"\xC2\xB5X", "\xCE\x9CX"},                  // micro sign, Μ
    {"\xF0\x90\x90\x80X", "\xF0\x90\x90\xA8X"},  // Deseret capital and small long I
    {"STRASSE",
     "STRA\xC3\x9F"
     "E"},  // ß
};

TEST(VariableNames, AStrictOrderThatMatchesTheSystemsLookup) {
  EXPECT_LT(compare_variable_names("A", "B"), 0);
  EXPECT_GT(compare_variable_names("PATHEXT", "PATH"), 0);
  EXPECT_EQ(compare_variable_names("=C:", "=C:"), 0);
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(std::string(p.a) + " " + p.b);
    const int ab = compare_variable_names(p.a, p.b);
    EXPECT_EQ(ab == 0, compare_variable_names(p.b, p.a) == 0);
    EXPECT_EQ(ab<0, compare_variable_names(p.b, p.a)> 0);
#ifdef _WIN32
    // One variable exactly when the system's own lookup finds one by the
    // other's name. (Wine's case table is its own, not Windows'; both keep
    // the long s, the dotless i, the final sigma and the micro sign apart.)
    const std::wstring a = win32::widen(p.a), b = win32::widen(p.b);
    ASSERT_TRUE(SetEnvironmentVariableW(a.c_str(), L"1"));
    wchar_t value[4];
    const bool found = GetEnvironmentVariableW(b.c_str(), value, 4) != 0;
    SetEnvironmentVariableW(a.c_str(), nullptr);
    EXPECT_EQ(ab == 0, found);
#else
    EXPECT_NE(ab, 0) << "POSIX names are exact";
#endif
  }
#ifdef _WIN32
  EXPECT_EQ(compare_variable_names("Path", "PATH"), 0);
  EXPECT_NE(compare_variable_names("HTTPS_PROXY", "HTTP\xC5\xBF_PROXY"), 0);
#endif
}

}  // namespace
}  // namespace tandel::platform
