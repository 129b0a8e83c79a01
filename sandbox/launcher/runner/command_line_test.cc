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

TEST(UnicodeSimpleUpper, OneCharacterForOne) {
  EXPECT_EQ(unicode_simple_upper("Path_\xc3\xa9"), "PATH_\xc3\x89");
  // "ß" has no one-character upper-case form: Windows keeps it in names.
  EXPECT_EQ(unicode_simple_upper("stra\xc3\x9f"
                                 "e"),
            "STRA\xc3\x9f"
            "E");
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

// What cmd.exe gets to run a batch file: the path quoted and its "%" kept
// from expanding, the arguments as they are quoted for any program.
TEST(BatchFiles, TheCommandLineKeepsThePathPlain) {
  struct Case {
    const char* script;
    const char* line;
  };
  const Case cases[] = {
      {"C:\\w\\plain\\t.bat", R"(cmd.exe /d /e:ON /v:OFF /s /c ""C:\w\plain\t.bat" hi "a b"")"},
      {"C:\\w\\Q&ver&x\\t.bat", R"(cmd.exe /d /e:ON /v:OFF /s /c ""C:\w\Q&ver&x\t.bat" hi "a b"")"},
      {"C:\\a^b (x)!\\t.cmd", R"(cmd.exe /d /e:ON /v:OFF /s /c ""C:\a^b (x)!\t.cmd" hi "a b"")"},
      {"C:\\p%OS%q\\t.bat",
       R"(cmd.exe /d /e:ON /v:OFF /s /c ""C:\p%%cd:~,%OS%%cd:~,%q\t.bat" hi "a b"")"},
  };
  for (const Case& c : cases) {
    const Result<std::string> line = batch_command_line(c.script, {"t", "hi", "a b"});
    ASSERT_TRUE(line.ok()) << c.script;
    EXPECT_EQ(*line, c.line);
  }
  EXPECT_EQ(*batch_command_line("C:\\t.bat", {"t"}),
            R"(cmd.exe /d /e:ON /v:OFF /s /c ""C:\t.bat"")");
  for (const char* bad : {"C:\\q\"\\t.bat", "C:\\l\nf\\t.bat"}) {
    const Result<std::string> line = batch_command_line(bad, {"t"});
    ASSERT_FALSE(line.ok()) << bad;
    EXPECT_NE(line.error().message().find("cannot be given as part of a file name"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace tandel::sandbox::runner
