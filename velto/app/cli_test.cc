/*
 * Tests the JSON escaping of the result line and `CliOutput::to_json`. They also cover the default
 * memory-limit arithmetic, the two value parsers, and whole command lines run through
 * `CliCommand::parse`. The local `parse` helper prepends "veltoctl", builds a fresh command each
 * time, and captures both output streams. `exit_status` and `build_of` then read whichever
 * alternative the `CliParse` variant holds. The command-line tests check the returned values, the
 * status (0 or 2), and which stream received text.
 */
#include "velto/app/cli.h"

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_string.h"

namespace tandel::velto {
namespace {

std::string json_string(std::string_view text) {
  std::string out;
  base::append_json_string(out, text);
  return out;
}

TEST(ResultLine, EscapesExactlyTheTable) {
  EXPECT_EQ(json_string("\""), R"("\"")");
  EXPECT_EQ(json_string("\\"), R"("\\")");
  EXPECT_EQ(json_string("\b"), R"("\b")");
  EXPECT_EQ(json_string("\t"), R"("\t")");
  EXPECT_EQ(json_string("\n"), R"("\n")");
  EXPECT_EQ(json_string("\f"), R"("\f")");
  EXPECT_EQ(json_string("\r"), R"("\r")");
  EXPECT_EQ(json_string(std::string(1, '\0')), R"("\u0000")");
  EXPECT_EQ(json_string("\x01"), R"("\u0001")");
  EXPECT_EQ(json_string("\x0b"), R"("\u000b")");
  EXPECT_EQ(json_string("\x1f"), R"("\u001f")");
}

TEST(ResultLine, EveryOtherControlByteUsesLowercaseUnicodeEscape) {
  const std::string named = "\b\t\n\f\r";
  for (int b = 0; b < 0x20; ++b) {
    if (named.find(static_cast<char>(b)) != std::string::npos) continue;
    char expected[16];
    std::snprintf(expected, sizeof expected, "\"\\u%04x\"", b);
    EXPECT_EQ(json_string(std::string(1, static_cast<char>(b))), expected) << b;
  }
}

// Only bytes below 0x20, quote and backslash are escaped. DEL, '/' and multibyte UTF-8 pass
// through unchanged.
TEST(ResultLine, OtherBytesAreWrittenUnchanged) {
  EXPECT_EQ(json_string("\x7f"), "\"\x7f\"");
  EXPECT_EQ(json_string("a/b"), "\"a/b\"");
  EXPECT_EQ(json_string("caf\xc3\xa9 \xe2\x82\xac"), "\"caf\xc3\xa9 \xe2\x82\xac\"");
  EXPECT_EQ(json_string(" !#~"), "\" !#~\"");
}

// Backslashes in the directory are doubled. The largest count prints as all 20 digits. The error
// text is escaped like any other string.
TEST(ResultLine, SuccessAndErrorExamples) {
  EXPECT_EQ(CliOutput::succeeded(3, "D:\\c\\ab").to_json(),
            R"({"success":[3,"D:\\c\\ab"],"error":null})");
  EXPECT_EQ(CliOutput::failure("failed to serialize index").to_json(),
            R"({"success":null,"error":"failed to serialize index"})");
  EXPECT_EQ(CliOutput::succeeded(0, "/x").to_json(), R"({"success":[0,"/x"],"error":null})");
  EXPECT_EQ(CliOutput::succeeded(std::numeric_limits<std::uint64_t>::max(), "p").to_json(),
            R"({"success":[18446744073709551615,"p"],"error":null})");
  EXPECT_EQ(CliOutput::failure("a\nb\x01").to_json(), R"({"success":null,"error":"a\nb\u0001"})");
  EXPECT_EQ(CliOutput{}.to_json(), R"({"success":null,"error":null})");
}

// Worked numbers: 16 GiB / 4 = 4 GiB = 4096; 260 MiB / 4 = 65; 256 MiB / 4 = 64; 0 is raised to
// 64. For the largest input the two shifts total 22 bits, giving 2^42-1.
TEST(DefaultMemoryLimit, QuarterOfPhysicalMemoryAtLeast64) {
  EXPECT_EQ(default_memory_limit_mb(16ull << 30), 4096u);
  EXPECT_EQ(default_memory_limit_mb(1ull << 30), 256u);
  EXPECT_EQ(default_memory_limit_mb(300ull << 20), 75u);
  EXPECT_EQ(default_memory_limit_mb(255ull << 20), 64u);
  EXPECT_EQ(default_memory_limit_mb(256ull << 20), 64u);
  EXPECT_EQ(default_memory_limit_mb((256ull << 20) + (4ull << 20)), 65u);
  EXPECT_EQ(default_memory_limit_mb(0), 64u);
  EXPECT_EQ(default_memory_limit_mb(std::numeric_limits<std::uint64_t>::max()), (1ull << 42) - 1);
}

TEST(DefaultMemoryLimit, TextIsTheDecimalOfThisMachine) {
  EXPECT_EQ(default_memory_limit_text(), std::to_string(default_memory_limit_mb()));
  // The same address on both calls shows that the text is one stored string, not recomputed.
  EXPECT_EQ(&default_memory_limit_text(), &default_memory_limit_text());
}

// Leading zeros never increase the value, so 42 characters with leading zeros still parse to the
// 64-bit maximum.
TEST(MemoryLimitValue, AcceptedForms) {
  EXPECT_EQ(parse_memory_limit("512"), 512u);
  EXPECT_EQ(parse_memory_limit("+512"), 512u);
  EXPECT_EQ(parse_memory_limit("0512"), 512u);
  EXPECT_EQ(parse_memory_limit("0"), 0u);
  EXPECT_EQ(parse_memory_limit("+0"), 0u);
  EXPECT_EQ(parse_memory_limit("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_memory_limit("000000000000000000000018446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(MemoryLimitValue, RejectedForms) {
  // These cover: sign other than '+', units, whitespace, separators, hex, one above the maximum,
  // and a multibyte sequence that fails the ASCII digit check.
  for (const char* text : {"", "+", "-5", "-0", "5MB", " 5", "5 ", "++5", "1_000", "1,000", "0x10",
                           "18446744073709551616", "99999999999999999999", "\xef\xbc\x95"}) {
    EXPECT_FALSE(parse_memory_limit(text).has_value()) << text;
  }
}

TEST(FilterValue, ExactNamesOnly) {
  EXPECT_EQ(parse_filter_kind("no-filter"), FilterKind::kNoFilter);
  EXPECT_EQ(parse_filter_kind("hidden-file-filter"), FilterKind::kHiddenFileFilter);
  EXPECT_EQ(parse_filter_kind("ripgrep-default-filter"), FilterKind::kRipgrepDefaultFilter);
  // Matching is exact and case-sensitive, with no prefixes and no trimming.
  for (const char* text :
       {"", "hidden", "Hidden-File-Filter", "no-filter ", "NO-FILTER", "ripgrep"}) {
    EXPECT_FALSE(parse_filter_kind(text).has_value()) << text;
  }
  // Round trip: each kind's name parses back to the same kind.
  for (FilterKind kind :
       {FilterKind::kNoFilter, FilterKind::kHiddenFileFilter, FilterKind::kRipgrepDefaultFilter}) {
    EXPECT_EQ(parse_filter_kind(filter_kind_name(kind)), kind);
  }
}

struct Parsed {
  CliParse result;
  std::string out;
  std::string err;
};

// A fresh `cli_command()` per call means no CLI11 state carries over from one case to the next.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "veltoctl");
  std::ostringstream out, err;
  CliParse result = cli_command()->parse(args, out, err);
  return {std::move(result), out.str(), err.str()};
}

int exit_status(const Parsed& p) {
  const auto* exit = std::get_if<CliExit>(&p.result);
  // Returns -1 when parsing produced a `Cli` rather than an exit.
  return exit == nullptr ? -1 : exit->status;
}

Build build_of(const Parsed& p) {
  const auto* cli = std::get_if<Cli>(&p.result);
  // A missing `Cli` fails the test and shows the error output; a default `Build` is returned so
  // callers can continue.
  EXPECT_NE(cli, nullptr) << p.err;
  return cli == nullptr ? Build{} : cli->build;
}

TEST(CommandLine, BuildDefaults) {
  const Parsed p = parse({"build"});
  const Build b = build_of(p);
  EXPECT_EQ(b.worktree, ".");
  EXPECT_FALSE(b.commit.has_value());
  EXPECT_FALSE(b.cache_path.has_value());
  EXPECT_FALSE(b.filter.has_value());
  // The limit must equal this machine's default, since `Impl` starts from
  // `default_memory_limit_text`.
  EXPECT_EQ(b.memory_limit, default_memory_limit_mb());
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "");
}

TEST(CommandLine, AllOptionsShortAndLong) {
  Build b = build_of(parse(
      {"build", "-w", "wt", "-c", "abc", "-C", "cache", "-f", "hidden-file-filter", "-M", "+512"}));
  EXPECT_EQ(b.worktree, "wt");
  EXPECT_EQ(b.commit, "abc");
  EXPECT_EQ(b.cache_path, "cache");
  EXPECT_EQ(b.filter, FilterKind::kHiddenFileFilter);
  EXPECT_EQ(b.memory_limit, 512u);

  b = build_of(parse({"build", "--worktree=wt", "--commit", "abc", "--cache-path=cache",
                      "--filter=ripgrep-default-filter", "--memory-limit", "0512"}));
  EXPECT_EQ(b.worktree, "wt");
  EXPECT_EQ(b.commit, "abc");
  EXPECT_EQ(b.cache_path, "cache");
  EXPECT_EQ(b.filter, FilterKind::kRipgrepDefaultFilter);
  EXPECT_EQ(b.memory_limit, 512u);

  // Attached short values ("-wwt", "-M0") are split by CLI11; "-c=abc" is split by
  // `normalize_build_args`.
  b = build_of(parse({"build", "-wwt", "-c=abc", "-fno-filter", "-M0"}));
  EXPECT_EQ(b.worktree, "wt");
  EXPECT_EQ(b.commit, "abc");
  EXPECT_EQ(b.filter, FilterKind::kNoFilter);
  EXPECT_EQ(b.memory_limit, 0u);
}

TEST(CommandLine, EmptyCommitIsTheEmptyText) {
  EXPECT_EQ(build_of(parse({"build", "-c", ""})).commit, "");
  EXPECT_EQ(build_of(parse({"build", "--commit", ""})).commit, "");
  // "--commit=" yields the empty commit instead of taking the next argument. The following case
  // checks that "-M 7" is still parsed as its own option.
  EXPECT_EQ(build_of(parse({"build", "--commit="})).commit, "");
  EXPECT_EQ(build_of(parse({"build", "--commit=", "-M", "7"})).memory_limit, 7u);
}

TEST(CommandLine, LargestMemoryLimit) {
  EXPECT_EQ(build_of(parse({"build", "-M", "18446744073709551615"})).memory_limit,
            std::numeric_limits<std::uint64_t>::max());
}

TEST(CommandLine, HyphenValuesAttachedAreValues) {
  EXPECT_EQ(build_of(parse({"build", "--worktree=-x"})).worktree, "-x");
  EXPECT_EQ(build_of(parse({"build", "-w-x"})).worktree, "-x");
  // A lone "-" is accepted as a separate value, while longer hyphen values are only accepted when
  // attached.
  EXPECT_EQ(build_of(parse({"build", "-w", "-"})).worktree, "-");
}

TEST(CommandLine, HelpGoesToStandardOutputWithStatus0) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"},
                                                                {"-h"},
                                                                {"help"},
                                                                {"help", "build"},
                                                                {"build", "--help"},
                                                                {"build", "-h"},
                                                                {"build", "-w", "x", "-h"}}) {
    // Covers "-h" given after other options too: CLI11 raises its help request, which `app.exit`
    // answers with code 0.
    const Parsed p = parse(args);
    EXPECT_EQ(exit_status(p), 0) << args.back();
    EXPECT_NE(p.out.find("Usage:"), std::string::npos) << args.back();
    EXPECT_EQ(p.err, "") << args.back();
  }
  EXPECT_NE(parse({"help", "build"}).out.find("--memory-limit"), std::string::npos);
  EXPECT_NE(parse({"--help"}).out.find("Velto index management tool"), std::string::npos);
  EXPECT_NE(parse({"--help"}).out.find("Build a fresh index from a git commit"), std::string::npos);
}

TEST(CommandLine, BuildHelpShowsOptionsAndDefaults) {
  const std::string help = parse({"build", "--help"}).out;
  for (const char* text :
       {"-w,--worktree", "WORKTREE", "Repository worktree path", "-c,--commit", "COMMIT",
        "Git commit SHA to index (defaults to HEAD)", "-C,--cache-path", "CACHE_PATH",
        "-f,--filter", "FILTER", "no-filter", "hidden-file-filter", "ripgrep-default-filter",
        "-M,--memory-limit",
        "Very low values are clamped to a minimum to prevent pathological behavior"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
  // CLI11 shows the value name and the default together, so the default appears as "MB=" followed
  // by this machine's decimal.
  EXPECT_NE(help.find("MB=" + default_memory_limit_text()), std::string::npos) << help;
}

TEST(CommandLine, NoArgumentsGivesHelpOnStandardErrorWithStatus2) {
  std::ostringstream out, err;
  // Called directly because the `parse` helper always adds a subcommand-free program name plus
  // arguments.
  const CliParse result = cli_command()->parse({"veltoctl"}, out, err);
  ASSERT_TRUE(std::holds_alternative<CliExit>(result));
  EXPECT_EQ(std::get<CliExit>(result).status, 2);
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(err.str().find("Usage:"), std::string::npos);
}

TEST(CommandLine, ErrorsGiveStatus2OnStandardError) {
  // Covers an option before the subcommand, unknown or extra arguments, missing values (including
  // values rejected by normalization), repeated options, empty paths, and invalid filter, commit
  // and memory-limit values.
  const std::vector<std::vector<std::string>> cases = {
      {"--version"},
      {"-V"},
      {"bogus"},
      {"help", "bogus"},
      {"-w", "x", "build"},
      {"build", "--bogus"},
      {"build", "extra"},
      {"build", "build"},
      {"build", "help"},
      {"build", "-w"},
      {"build", "--worktree"},
      {"build", "-c"},
      {"build", "-c", "-M", "5"},
      {"build", "-w", "-c", "abc"},
      {"build", "-M", "-5"},
      {"build", "-w", "a", "-w", "a"},
      {"build", "-w", "a", "--worktree", "b"},
      {"build", "-c", "x", "-c", "x"},
      {"build", "-C", "a", "-C", "a"},
      {"build", "--filter", "no-filter", "--filter", "no-filter"},
      {"build", "-M", "5", "-M", "5"},
      {"build", "-w", ""},
      {"build", "--worktree="},
      {"build", "-C", ""},
      {"build", "--cache-path="},
      {"build", "-f", "Hidden-File-Filter"},
      {"build", "-f", "hidden"},
      {"build", "-f", ""},
      {"build", "--filter="},
      {"build", "-f", "\xff"},
      {"build", "-c", "ab\xff"},
      {"build", "-M", "5MB"},
      {"build", "-M", " 5"},
      {"build", "-M", "+"},
      {"build", "-M", ""},
      {"build", "-M", "18446744073709551616"},
      {"build", "-M", "\xff"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    const Parsed p = parse(args);
    EXPECT_EQ(exit_status(p), 2) << shown;
    EXPECT_EQ(p.out, "") << shown;
    EXPECT_NE(p.err, "") << shown;
  }
}

TEST(CommandLine, UnknownFilterListsThePossibleValues) {
  // The filter error appends every accepted name from `possible_filter_values`.
  const Parsed p = parse({"build", "--filter", "hidden"});
  for (const char* name : {"no-filter", "hidden-file-filter", "ripgrep-default-filter"}) {
    EXPECT_NE(p.err.find(name), std::string::npos) << p.err;
  }
}

TEST(CommandLine, PathsNeedNotBeUnicode) {
  // The worktree and cache path validators only reject empty text, so bytes that are not UTF-8
  // reach `Build` unchanged.
  const Build b = build_of(parse({"build", "-w", "a\xff", "-C", "c\xfe"}));
  EXPECT_EQ(b.worktree, "a\xff");
  EXPECT_EQ(b.cache_path, "c\xfe");
}

}  // namespace
}  // namespace tandel::velto
