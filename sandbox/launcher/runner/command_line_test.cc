#include "sandbox/launcher/runner/command_line.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace tandel::sandbox::runner {
namespace {

TEST(CompareEnvNames, UpperCaseFormThenBytes) {
  EXPECT_TRUE(compare_env_names("PATH", "Path"));
  EXPECT_FALSE(compare_env_names("Path", "PATH"));
  EXPECT_TRUE(compare_env_names("path", "PATHEXT"));
  // By the upper-case form, "_" (0x5F) sorts after every letter, "z" included.
  EXPECT_TRUE(compare_env_names("Zed", "_x"));
  EXPECT_TRUE(compare_env_names("z", "_x"));
  // Full upper-case forms: "ß" is "SS".
  EXPECT_EQ(unicode_upper("stra\xc3\x9f"
                          "e"),
            "STRASSE");
  EXPECT_TRUE(compare_env_names("STRASSE",
                                "stra\xc3\x9f"
                                "e"));
  std::vector<std::string> names = {"b", "Path", "A", "PATH", "=C:", "_"};
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return compare_env_names(a, b);
  });
  EXPECT_EQ(names, (std::vector<std::string>{"=C:", "A", "b", "PATH", "Path", "_"}));
}

TEST(CommandPreview, JoinsAndCutsAtCharacters) {
  EXPECT_EQ(command_preview({"echo", "", "a b"}), "echo  a b");
  const std::string exact(200, 'x');
  EXPECT_EQ(command_preview({exact}), exact);
  EXPECT_EQ(command_preview({exact + "y"}), exact);
  // A two-byte character over bytes 200 and 201 is left out whole.
  const std::string spanning = std::string(199, 'x') + "\xc3\xa9" + "z";
  EXPECT_EQ(command_preview({spanning}), std::string(199, 'x'));
}

TEST(BatchFiles, ArgumentsThatCmdWouldReadAreRefused) {
  EXPECT_TRUE(is_batch_file("C:\\x\\ssh.BAT"));
  EXPECT_TRUE(is_batch_file("run.Cmd"));
  EXPECT_FALSE(is_batch_file("prog.exe"));
  EXPECT_FALSE(is_batch_file("bat"));
  // Windows opens "t.bat." and "t.bat " as t.bat.
  for (const char* name : {"t.bat.", "t.bat ", "T.BaT. . ", "C:\\bin\\tool.cmd.", "ssh.bat.."}) {
    EXPECT_TRUE(is_batch_file(name)) << name;
  }
  for (const char* name : {"t.bat.exe", "t.bat.x.", "...", " ", "cmd."}) {
    EXPECT_FALSE(is_batch_file(name)) << name;
  }
  for (const char* bad : {"a&b", "a|b", "x>y", "<in", "^", "(x)", "%PATH%", "!v!", "q\"", "l\nf"}) {
    const Status s = check_batch_arguments("t.bat", {"t.bat", "fine", bad});
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_NE(s.error().message().find("argument 2 of batch file t.bat"), std::string::npos)
        << s.error().message();
    EXPECT_NE(s.error().message().find("not safely quotable for cmd.exe"), std::string::npos);
  }
  EXPECT_TRUE(check_batch_arguments("t.bat", {"t.b&t", "host", "two words", "C:\\x", "-p=1"}).ok());
}

}  // namespace
}  // namespace tandel::sandbox::runner
