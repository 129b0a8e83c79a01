/*
 * Defines veltoctl's command line on top of CLI11 and formats the JSON result line.
 * `CliCommand::parse` runs the arguments through `normalize_build_args`, then reverses them for
 * CLI11. It turns CLI11 parse errors into a `CliExit`, answers the `help` subcommand itself, and
 * otherwise asks `Impl::result` for a `Build`. `Impl` owns the app and the strings each option
 * writes into. Validators check those strings while CLI11 parses, so `result` can convert them
 * without further checks. `CliOutput` is independent of parsing and only serializes a success pair
 * or an error text.
 */
#include "velto/app/cli.h"

#include <array>
#include <limits>
#include <ostream>

#include <CLI/CLI.hpp>

#include "base/json_string.h"
#include "base/utf8.h"
#include "platform/platform.h"

namespace tandel::velto {
namespace {

using tandel::base::is_valid_utf8;

constexpr char kMemoryLimitHelp[] =
    "Memory limit in megabytes for building the index. Uses disk spilling for "
    "memory-bounded indexing. This is useful for very large repositories that would "
    "otherwise exhaust available memory. Defaults to 25% of total system RAM. Very low "
    "values are clamped to a minimum to prevent pathological behavior";

// Floor for the default limit, 64 MiB. `default_memory_limit_mb` raises a quarter of RAM to this
// value before converting it to megabytes.
constexpr std::uint64_t kMinimumDefaultBytes = 64ull << 20;

// Joins `kFilterKindNames` in index order. The help type name uses "," and error messages use ",
// ", so both list the names in the same order.
std::string joined_filter_names(std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < kFilterKindNames.size(); ++i) {
    if (i > 0) out += separator;
    out += kFilterKindNames[i];
  }
  return out;
}

// For error texts.
std::string possible_filter_values() {
  return "[possible values: " + joined_filter_names(", ") + "]";
}

// The value parsers. Each returns an empty text on success, else the error
// that CLI11 reports after the option's name (exit status 2).
CLI::Validator non_empty_path(std::string label) {
  return CLI::Validator(
      [label](std::string& value) {
        // `label` is the full option form, such as "--worktree <WORKTREE>", so the message names
        // both the flag and its value name.
        return value.empty() ? "a value is required for '" + label + "' but none was supplied"
                             : std::string();
      },
      "");
}

CLI::Validator unicode_text() {
  return CLI::Validator(
      [](std::string& value) {
        // The value is echoed through `base::to_lossy_utf8` rather than raw, because it has just
        // failed the UTF-8 check.
        return is_valid_utf8(value)
                   ? std::string()
                   : "invalid UTF-8 was detected in '" + base::to_lossy_utf8(value) + "'";
      },
      "");
}

CLI::Validator filter_value_parser() {
  return CLI::Validator(
      [](std::string& value) {
        // The UTF-8 check comes first, so `parse_filter_kind` only ever compares valid text
        // against the names.
        if (is_valid_utf8(value) && parse_filter_kind(value)) return std::string();
        return "invalid value '" + base::to_lossy_utf8(value) + "' " + possible_filter_values();
      },
      "{" + joined_filter_names(",") + "}");
}

CLI::Validator memory_limit_parser() {
  return CLI::Validator(
      [](std::string& value) {
        if (!is_valid_utf8(value))
          return "invalid UTF-8 was detected in '" + base::to_lossy_utf8(value) + "'";
        if (parse_memory_limit(value)) return std::string();
        // Here `value` has already passed the UTF-8 check, so it is quoted unchanged.
        return "invalid value '" + value + "': not an unsigned 64-bit decimal number";
      },
      "");
}

// The options of `build` that take a value: short name, long name, value name.
struct ValueOption {
  char short_name;
  std::string_view long_name;
  std::string_view value_name;
};
// The only options that take a value. `normalize_build_args` consults this table, so it must match
// the `add_option` calls in `Impl`.
constexpr std::array<ValueOption, 5> kValueOptions = {{
    {'w', "worktree", "WORKTREE"},
    {'c', "commit", "COMMIT"},
    {'C', "cache-path", "CACHE_PATH"},
    {'f', "filter", "FILTER"},
    {'M', "memory-limit", "MB"},
}};

const ValueOption* find_long(std::string_view name) {
  for (const auto& option : kValueOptions) {
    if (option.long_name == name) return &option;
  }
  return nullptr;
}

const ValueOption* find_short(char name) {
  for (const auto& option : kValueOptions) {
    if (option.short_name == name) return &option;
  }
  return nullptr;
}

// CLI11 and the conventions veltoctl keeps differ in three corners of option
// values, straightened out here before CLI11 sees the arguments:
//  "--opt=" gives the empty value (CLI11 would take the next argument instead);
//  "-o=value" gives "value" (CLI11 would keep the '=');
//  a separate value that starts with '-' (other than "-" alone) is not taken as
//  the value: the option is missing its value (CLI11 would take it).
// Returns the arguments to parse, or kInvalidArgument with the text to show.
tandel::Result<std::vector<std::string>> normalize_build_args(
    const std::vector<std::string>& args) {
  // Only arguments whose second element is exactly "build" are rewritten. For example,
  // {"veltoctl","-w","x","build"} passes through unchanged, and CLI11 then rejects it.
  if (args.size() < 2 || args[1] != "build") return args;
  std::vector<std::string> out(args.begin(), args.begin() + 2);
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Everything from "--" onward is copied verbatim, including "--" itself, and none of it is
    // inspected.
    if (arg == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    const ValueOption* separate = nullptr;  // an option whose value is the next argument
    if (arg.starts_with("--")) {
      const std::size_t eq = arg.find('=');
      const std::size_t name_end = eq == std::string::npos ? arg.size() : eq;
      // The name runs from after "--" up to '=' or the end; "--commit=abc" gives "commit".
      const std::string_view name = std::string_view(arg).substr(2, name_end - 2);
      const ValueOption* option = find_long(name);
      // The case where '=' is the last character. "--commit=" becomes "--commit" plus an empty
      // argument, so CLI11 cannot take the following argument as the value.
      if (option != nullptr && eq == arg.size() - 1) {
        out.push_back(arg.substr(0, eq));
        out.emplace_back();
        continue;
      }
      // "--commit=abc" is not given `separate` and falls through unchanged, because CLI11 already
      // splits it correctly.
      if (option != nullptr && eq == std::string::npos) separate = option;
    } else if (arg.size() >= 2 && arg[0] == '-') {
      const ValueOption* option = find_short(arg[1]);
      // "-c=abc" becomes "-c" and "abc", dropping the '='. Attached forms without '=', such as
      // "-wwt", fall through unchanged.
      if (option != nullptr && arg.size() > 2 && arg[2] == '=') {
        out.push_back(arg.substr(0, 2));
        out.push_back(arg.substr(3));
        continue;
      }
      // Only a bare short flag like "-w" takes the next argument as its value.
      if (option != nullptr && arg.size() == 2) separate = option;
    }
    out.push_back(arg);
    // If the flag is the last argument, it is left alone so that CLI11 reports the missing value
    // itself.
    if (separate == nullptr || i + 1 >= args.size()) continue;
    const std::string& value = args[i + 1];
    // A lone "-" or an empty string is accepted as a value. Anything else starting with '-' is an
    // error, so "-M -5" and "-c -M 5" both fail here with status 2.
    if (value.size() > 1 && value[0] == '-') {
      return tandel::Error(tandel::ErrorCode::kInvalidArgument,
                           "a value is required for '--" + std::string(separate->long_name) + " <" +
                               std::string(separate->value_name) + ">' but none was supplied");
    }
    out.push_back(value);
    // Skips the consumed value so it is not scanned again as an option.
    ++i;
  }
  return out;
}

}  // namespace

// Worked example: with 300 MiB of RAM, the quarter is 75 MiB, which is above the floor, so the
// result is 75. With 255 MiB, the quarter is below 64 MiB and is raised to 64. The final shift
// truncates toward zero.
std::uint64_t default_memory_limit_mb(std::uint64_t total_physical_bytes) {
  std::uint64_t quarter = total_physical_bytes >> 2;
  if (quarter < kMinimumDefaultBytes) quarter = kMinimumDefaultBytes;
  return quarter >> 20;
}

std::uint64_t default_memory_limit_mb() {
  return default_memory_limit_mb(tandel::platform::total_physical_memory());
}

const std::string& default_memory_limit_text() {
  // A function-local static is initialized once, even with concurrent callers, so the memory query
  // runs at most once per process.
  static const std::string text = std::to_string(default_memory_limit_mb());
  return text;
}

std::optional<std::uint64_t> parse_memory_limit(std::string_view text) {
  // At most one '+' is stripped. In "++5" the second '+' fails the digit check, and "+" alone
  // leaves empty text and is rejected.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit whenever `value * 10 + digit` would exceed 2^64-1. At value
    // 1844674407370955161 the bound is 1844674407370955161 for digit 5, so it is accepted and the
    // result is the maximum. For digit 6 the bound is 1844674407370955160, so it is rejected.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<FilterKind> parse_filter_kind(std::string_view text) {
  for (std::size_t i = 0; i < kFilterKindNames.size(); ++i) {
    // The position in `kFilterKindNames` is cast directly to `FilterKind`, so the names must be
    // listed in the enum's order.
    if (text == kFilterKindNames[i]) return static_cast<FilterKind>(i);
  }
  return std::nullopt;
}

// CLI11 writes option values straight into these members. The stored `Option*` pointers let
// `result` tell a given option from an absent one through `count()`, even when the given value is
// empty.
struct CliCommand::Impl {
  CLI::App app{"Velto index management tool", "veltoctl"};
  CLI::App* build = nullptr;
  CLI::App* help = nullptr;
  std::string help_topic;

  std::string worktree = ".";
  std::string commit;
  std::string cache_path;
  std::string filter;
  // The text default makes a run without `-M` pass through the same conversion in `result` as an
  // explicit value.
  std::string memory_limit = default_memory_limit_text();
  CLI::Option* commit_option = nullptr;
  CLI::Option* cache_path_option = nullptr;
  CLI::Option* filter_option = nullptr;
  CLI::Option* memory_limit_option = nullptr;

  Impl() {
    // Exactly one subcommand is required; zero or more than one is a CLI11 error.
    app.require_subcommand(1);
    build = app.add_subcommand("build", "Build a fresh index from a git commit");
    // The "." default comes from the member initializer; `default_str` only affects the help text.
    build->add_option("-w,--worktree", worktree, "Repository worktree path")
        ->type_name("WORKTREE")
        ->default_str(".")
        ->check(non_empty_path("--worktree <WORKTREE>"));
    commit_option =
        build->add_option("-c,--commit", commit, "Git commit SHA to index (defaults to HEAD)")
            ->type_name("COMMIT")
            ->check(unicode_text());
    cache_path_option = build->add_option("-C,--cache-path", cache_path)
                            ->type_name("CACHE_PATH")
                            ->check(non_empty_path("--cache-path <CACHE_PATH>"));
    filter_option =
        build->add_option("-f,--filter", filter)->type_name("FILTER")->check(filter_value_parser());
    // The limit is kept as text, checked by `memory_limit_parser`, and converted to a number only
    // in `result`.
    memory_limit_option = build->add_option("-M,--memory-limit", memory_limit, kMemoryLimitHelp)
                              ->type_name("MB")
                              ->default_str(default_memory_limit_text())
                              ->check(memory_limit_parser());

    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("SUBCOMMAND", help_topic, "The subcommand whose help to print");
  }

  // `.value()` relies on the validator having accepted the text, or on the default being the
  // decimal from `std::to_string`. `filter` is parsed again because it was stored as text.
  Cli result() const {
    Cli cli;
    Build& b = cli.build;
    b.worktree = worktree;
    if (commit_option->count() > 0) b.commit = commit;
    if (cache_path_option->count() > 0) b.cache_path = cache_path;
    if (filter_option->count() > 0) b.filter = parse_filter_kind(filter);
    b.memory_limit = parse_memory_limit(memory_limit).value();
    return cli;
  }
};

CliCommand::CliCommand() : impl_(std::make_unique<Impl>()) {}
CliCommand::~CliCommand() = default;

std::unique_ptr<CliCommand> cli_command() { return std::make_unique<CliCommand>(); }

std::string CliCommand::help() const { return impl_->app.help(); }
std::string CliCommand::build_help() const { return impl_->build->help(impl_->app.get_name()); }

CliParse CliCommand::parse(const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err) {
  constexpr char kMoreInformation[] = "Run with --help for more information.\n";
  // Only the program name was given, so help is written to `err` with status 2, not to `out`.
  if (args.size() <= 1) {
    err << help();
    return CliExit{2};
  }
  auto normalized = normalize_build_args(args);
  if (!normalized.ok()) {
    err << normalized.error().message() << '\n' << kMoreInformation;
    return CliExit{2};
  }
  const std::vector<std::string>& parse_args = *normalized;
  // CLI11 takes the arguments without the program name, last one first.
  std::vector<std::string> reversed(parse_args.rbegin(), parse_args.rend() - 1);
  try {
    impl_->app.parse(std::move(reversed));
  } catch (const CLI::ParseError& e) {
    // `app.exit` writes help (code 0) or the error message to the proper stream. Any nonzero code
    // is reported as 2.
    const int code = impl_->app.exit(e, out, err);
    return CliExit{code == 0 ? 0 : 2};
  }
  // The `help` subcommand is resolved here. An empty topic prints the program's help; "build" and
  // "help" print that subcommand's help.
  if (impl_->help->parsed()) {
    const std::string& topic = impl_->help_topic;
    if (topic.empty()) {
      out << help();
    } else if (topic == "build") {
      out << build_help();
    } else if (topic == "help") {
      out << impl_->help->help(impl_->app.get_name());
    } else {
      err << "unrecognized subcommand '" << base::to_lossy_utf8(topic) << "'\n" << kMoreInformation;
      return CliExit{2};
    }
    return CliExit{0};
  }
  // Reached only after a successful `build` parse, since exactly one subcommand is required and
  // `help` returned above.
  return impl_->result();
}

CliOutput CliOutput::failure(std::string message) {
  CliOutput output;
  output.error = std::move(message);
  return output;
}

CliOutput CliOutput::succeeded(std::uint64_t count, std::string index_dir) {
  CliOutput output;
  output.success.emplace(count, std::move(index_dir));
  return output;
}

// `success` is written as a two-element array [count,"dir"]. `error` goes through `to_lossy_utf8`
// before escaping. A default `CliOutput` gives null for both fields.
std::string CliOutput::to_json() const {
  std::string out = "{\"success\":";
  if (success) {
    out += '[';
    out += std::to_string(success->first);
    out += ',';
    base::append_json_string(out, success->second);
    out += ']';
  } else {
    out += "null";
  }
  out += ",\"error\":";
  if (error) {
    // Messages may quote the system or a path byte for byte.
    base::append_json_string(out, base::to_lossy_utf8(*error));
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace tandel::velto
