/*
 * Checks each text builder against fixed expectations: environment-name order under a stable sort,
 * preview joining and cutting at character boundaries, batch-file detection after trimming
 * trailing dots and spaces, refusal of cmd.exe syntax, quoting at cmd.exe separators, and the full
 * cmd.exe line, including refused paths. Expected command lines are raw literals, so backslashes
 * and quotes appear exactly as cmd.exe receives them.
 */
#include "sandbox/launcher/runner/command_line.h"

#include <algorithm>
#include <utility>

#include <gtest/gtest.h>

namespace tandel::sandbox::runner {
namespace {

// A block's order: the system's order of names, then their bytes.
TEST(CompareEnvNames, TheSystemsOrderThenBytes) {
  // The two names differ only in case, so the byte tie-break must give one strict order in each
  // direction.
  EXPECT_TRUE(compare_env_names("PATH", "Path"));
  EXPECT_FALSE(compare_env_names("Path", "PATH"));
  // A name that is a prefix of another sorts first.
  EXPECT_TRUE(compare_env_names("path", "pathext"));
  std::vector<std::string> names = {"b", "Path", "A", "PATH", "=C:", "_"};
  // A stable sort keeps the input order of names the comparison calls equal, so a wrong tie-break
  // would show up as a wrong order here.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return compare_env_names(a, b);
  });
#ifdef _WIN32
  // Case-insensitive: "_" (0x5F) sorts after every letter.
  EXPECT_EQ(names, (std::vector<std::string>{"=C:", "A", "b", "PATH", "Path", "_"}));
#else
  // Off Windows the expected order is plain byte order, where "_" (0x5F) falls between uppercase
  // and lowercase letters.
  EXPECT_EQ(names, (std::vector<std::string>{"=C:", "A", "PATH", "Path", "_", "b"}));
#endif
}

TEST(CommandPreview, JoinsAndCutsAtCharacters) {
  // The empty middle element still gets its joining space, which leaves two spaces after "echo".
  EXPECT_EQ(command_preview({"echo", "", "a b"}), "echo  a b");
  const std::string exact(200, 'x');
  EXPECT_EQ(command_preview({exact}), exact);
  // 201 bytes of single-byte characters are cut to exactly kPreviewBytes.
  EXPECT_EQ(command_preview({exact + "y"}), exact);
  // A two-byte character over bytes 200 and 201 is left out whole.
  const std::string spanning = std::string(199, 'x') + "\xc3\xa9" + "z";
  EXPECT_EQ(command_preview({spanning}), std::string(199, 'x'));
}

TEST(BatchFiles, ArgumentsThatCmdWouldReadAreRefused) {
  EXPECT_TRUE(is_batch_file("C:\\x\\ssh.BAT"));
  EXPECT_TRUE(is_batch_file("run.Cmd"));
  EXPECT_FALSE(is_batch_file("prog.exe"));
  // Three bytes are too short to hold a four-byte extension.
  EXPECT_FALSE(is_batch_file("bat"));
  // Windows opens "t.bat." and "t.bat " as t.bat.
  for (const char* name : {"t.bat.", "t.bat ", "T.BaT. . ", "C:\\bin\\tool.cmd.", "ssh.bat.."}) {
    EXPECT_TRUE(is_batch_file(name)) << name;
  }
  // "t.bat.x." trims to "t.bat.x", whose last four bytes are not an extension. "..." and " " trim
  // to nothing, and "cmd." trims to three bytes.
  for (const char* name : {"t.bat.exe", "t.bat.x.", "...", " ", "cmd."}) {
    EXPECT_FALSE(is_batch_file(name)) << name;
  }
  for (const char* bad : {"a&b", "a|b", "x>y", "<in", "^", "(x)", "%PATH%", "!v!", "q\"", "l\nf"}) {
    // The bad text sits at index 2 after a plain argument, so the message must name argument 2 and
    // not the first one.
    const Status s = check_batch_arguments("t.bat", {"t.bat", "fine", bad});
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_NE(s.error().message().find("argument 2 of batch file t.bat"), std::string::npos)
        << s.error().message();
    EXPECT_NE(s.error().message().find("not safely quotable for cmd.exe"), std::string::npos);
  }
  // command[0] holds "&" but is never checked. Spaces, backslashes and "=" are not cmd.exe syntax;
  // they are handled by quoting.
  EXPECT_TRUE(check_batch_arguments("t.bat", {"t.b&t", "host", "two words", "C:\\x", "-p=1"}).ok());
}

// cmd.exe splits a batch file's arguments at its separators outside quotes
// and takes backslashes as they are.
TEST(BatchFiles, ArgumentsHoldingCmdSeparatorsAreQuotedWhole) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"C:\\x\\", "C:\\x\\"},
      {"-Dkey=value", "\"-Dkey=value\""},
      {"a,b", "\"a,b\""},
      {"a;b", "\"a;b\""},
      {"a b\\", "\"a b\\\""},
      {"a\tb", "\"a\tb\""},
      {"a\vb", "\"a\vb\""},
      {"", "\"\""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [argument, quoted] : cases) {
    EXPECT_EQ(quote_batch_argument(argument), quoted) << argument;
  }
}

// What cmd.exe gets to run a batch file: the path quoted and its "%" kept
// from expanding, the arguments quoted for cmd.exe.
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
  EXPECT_EQ(*batch_command_line("C:\\t.bat", {"t", "a=b", "d\\ e\\", "", "f\\"}),
            R"(cmd.exe /d /e:ON /v:OFF /s /c ""C:\t.bat" "a=b" "d\ e\" "" f\")");
  // A double quote or a line feed in the script path is refused before any line is returned.
  for (const char* bad : {"C:\\q\"\\t.bat", "C:\\l\nf\\t.bat"}) {
    const Result<std::string> line = batch_command_line(bad, {"t"});
    ASSERT_FALSE(line.ok()) << bad;
    EXPECT_NE(line.error().message().find("cannot be given as part of a file name"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace tandel::sandbox::runner
