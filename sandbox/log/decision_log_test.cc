/*
 * Checks the label helpers and the decision log in three groups. First come sanitising, digests,
 * session ids, host normalisation, timestamps and file names. Then the exact text of decision and
 * debug records, built with a logger that has no file. Last are real files in a per-test temporary
 * folder: loggers come from open_decision_log, records are written through log_decision and
 * log_debug_event from several threads, and every line read back is parsed as JSON, so a torn line
 * fails the test. The failure tests capture standard error and compare the single "unavailable"
 * line it must hold.
 */
#include "sandbox/log/decision_log.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/platform.h"
#include "sandbox/log/labels.h"

namespace tandel::sandbox::log {
namespace {

using policy::DecisionReason;
using policy::IpAddress;

TEST(Labels, SanitizeLabel) {
  EXPECT_EQ(sanitize_label(""), "_");
  EXPECT_EQ(sanitize_label("Ex ample.COM"), "Ex_ample.COM");
  // One valid two-byte UTF-8 character becomes a single underscore, while the two non-UTF-8 bytes
  // below become one underscore each.
  EXPECT_EQ(sanitize_label("\xC3\xA9"), "_");
  EXPECT_EQ(sanitize_label("*.a-b_c"), "*.a-b_c");
  EXPECT_EQ(sanitize_label("a:b/c"), "a_b_c");
  EXPECT_EQ(sanitize_label("\xff\xfe"), "__");
}

TEST(Labels, DigestAndSessionId) {
  EXPECT_EQ(digest_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Both numbers must start with a non-zero digit, so the process id and the millisecond count
  // must both be positive.
  EXPECT_TRUE(std::regex_match(new_session_id(), std::regex("sbx-[1-9][0-9]*-[1-9][0-9]*")));
}

TEST(Labels, NormalizeLogHost) {
  const std::pair<const char*, const char*> cases[] = {
      {" u@Example:8080 ", "example"},
      {"Example.COM...", "example.com"},
      {"[2001:DB8::1]:443", "2001:db8::1"},
      {"[::1", "[::1"},
      {"example.com:", "example.com"},
      {"example.com:x80", "example.com:x80"},
      {"a@b@c:1", "c"},
      {"...", ""},
      {"::1", ":"},
      {"fe80::1", "fe80:"},
  };
  // Only the text after the last "@" counts, so "a@b@c:1" gives "c". A colon followed by nothing
  // is dropped, but one followed by "x80" is kept because the port check accepts digits only.
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_log_host(in), out) << in;
}

TEST(Labels, Rfc3339FractionFollowsTheNanoseconds) {
  using namespace std::chrono;
  const auto base = sys_days{2024y / 2 / 29} + 23h + 5min + 9s;
  EXPECT_EQ(rfc3339_utc(base), "2024-02-29T23:05:09+00:00");
  // 120 ms is 120000000 ns, a multiple of one million, so three digits. 7 us is 7000 ns, so six
  // digits. 1234500 ns leaves 500 over a multiple of 1000, so all nine digits.
  EXPECT_EQ(rfc3339_utc(base + 120ms), "2024-02-29T23:05:09.120+00:00");
  EXPECT_EQ(rfc3339_utc(base + 7us), "2024-02-29T23:05:09.000007+00:00");
  EXPECT_EQ(rfc3339_utc(base + 1234500ns), "2024-02-29T23:05:09.001234500+00:00");
}

TEST(Labels, PathFileName) {
  EXPECT_EQ(path_file_name("logs/decisions.jsonl"), "decisions.jsonl");
  EXPECT_EQ(path_file_name("logs/"), "logs");
  EXPECT_EQ(path_file_name("logs/."), "logs");
  for (const char* none : {"", ".", "/", "C:\\", "\\", "C:", "a/.."}) {
    EXPECT_EQ(path_file_name(none), std::nullopt) << none;
  }
}

TEST(DecisionRecord, KeysInOrderAndValuesSanitised) {
  // A logger without a file still supplies the session id and pid to the formatters, so record
  // text can be checked without touching the disk.
  const DecisionLogger logger("sbx-1-2", 77, nullptr);
  const std::string line =
      format_decision_record(logger, "T", "connect", "Example.com", 443,
                             {IpAddress::v4(10, 0, 0, 1), *policy::parse_ipv6("::ffff:10.0.0.1")},
                             true, DecisionReason::kDenyList, std::string("*.Example.com"));
  // ordered_json keeps the keys in the order they were written, which the key list below depends
  // on.
  const auto record = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"timestamp", "session_id", "pid", "url", "url_hash", "host",
                                      "host_hash", "port", "protocol", "resolved_ips", "decision",
                                      "reason", "matched_rule", "matched_rule_hash"}));
  EXPECT_EQ(record["pid"], 77);
  EXPECT_EQ(record["url"], "connect://example.com:443");
  // The url and host fields show the lower-cased host, but their digests are taken over the raw
  // text with its original case.
  EXPECT_EQ(record["url_hash"], digest_hex("connect://Example.com:443"));
  EXPECT_EQ(record["host"], "example.com");
  EXPECT_EQ(record["host_hash"], digest_hex("Example.com"));
  EXPECT_EQ(record["resolved_ips"][1], digest_hex("::ffff:10.0.0.1"));
  EXPECT_EQ(record["decision"], "deny");
  EXPECT_EQ(record["reason"], "deny_list");
  EXPECT_EQ(record["matched_rule"], "*.Example.com");
  EXPECT_EQ(record["matched_rule_hash"], digest_hex("*.Example.com"));

  const std::string allowed = format_decision_record(logger, "T", "socks5", "::1", 22, {}, false,
                                                     DecisionReason::kDefaultAllow, std::nullopt);
  // Normalising "::1" leaves ":", which the sanitiser turns into "_".
  EXPECT_NE(allowed.find("\"host\":\"_\""), std::string::npos);
  // With no matched rule, both rule fields are JSON null.
  EXPECT_NE(allowed.find("\"resolved_ips\":[],\"decision\":\"allow\",\"reason\":\"default_allow\","
                         "\"matched_rule\":null,\"matched_rule_hash\":null}"),
            std::string::npos);
}

TEST(DecisionRecord, DebugRecordStaysOnOneLine) {
  const DecisionLogger logger("s", 5, nullptr);
  // The quote, backslash and line feed come out escaped, so the message cannot break the record
  // across lines.
  EXPECT_EQ(format_debug_record(logger, "T", "a\"b\\c\nd"),
            "{\"event\":\"debug\",\"timestamp\":\"T\",\"session_id\":\"s\",\"pid\":5,"
            "\"message\":\"a\\\"b\\\\c\\nd\"}");
}

class DecisionLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the run's random seed and the test name, so separate tests and runs do
    // not share a folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("tandel-log-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Eight threads write through copies of one logger; the file then holds every
// record on a line of its own after what it held before.
void write_concurrently(const std::string& path, LogWrites writes) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  {
    const DecisionLogger logger = open_decision_log(path, "session", writes);
    ASSERT_TRUE(logger.has_file());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread captures its own copy of the logger; all the copies share the one file opened
      // above.
      threads.emplace_back([logger, t] {
        for (int i = 0; i < kRecords; ++i) {
          log_decision(logger, "socks5", "host" + std::to_string(t), 80, {}, false,
                       DecisionReason::kAllowList, std::nullopt);
          // Debug records go out at i = 0, 50, 100 and 150, four per thread.
          if (i % 50 == 0) log_debug_event(logger, "debug " + std::to_string(t));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // This check runs in both write modes; any dropped record would also leave the line total
    // short.
    EXPECT_EQ(logger.dropped_records(), 0u);
  }  // the last copy writes what is still queued as it goes
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    auto record = nlohmann::json::parse(line);  // throws on a torn line
    ++lines;
  }
  // One earlier line, 8 × 200 decision lines and 8 × 4 debug lines, 1633 in all.
  EXPECT_EQ(lines, 1 + kThreads * kRecords + kThreads * (kRecords / 50));
}

TEST_F(DecisionLogFile, ConcurrentWritersLeaveWholeLines) {
  for (const LogWrites writes : {LogWrites::kInline, LogWrites::kBackground}) {
    SCOPED_TRACE(writes == LogWrites::kInline ? "inline" : "background");
    const std::filesystem::path file =
        dir_ / (writes == LogWrites::kInline ? "inline.jsonl" : "background.jsonl");
    { std::ofstream(file) << "{\"earlier\":true}\n"; }
    write_concurrently(platform::path_text(file), writes);
  }
}

TEST_F(DecisionLogFile, UnavailablePathIsReportedOnceAndNothingIsWritten) {
  // The "missing" folder does not exist, and opening the log must not create it.
  const std::string path = (dir_ / "missing" / "decisions.jsonl").string();
  ::testing::internal::CaptureStderr();
  const DecisionLogger logger = open_decision_log(path, "s");
  log_decision(logger, "connect", "a", 1, {}, true, DecisionReason::kDefaultDeny, std::nullopt);
  log_debug_event(logger, "x");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(logger.has_file());
#ifdef _WIN32
  // The missing folder: ERROR_PATH_NOT_FOUND, in the system's words.
  const std::string reason = platform::os_error_text(3);
#else
  const std::string reason = "No such file or directory (os error 2)";
#endif
  EXPECT_EQ(err, "sandbox: network decision log unavailable (label=decisions.jsonl, hash=" +
                     digest_hex(path) + ", err=" + reason + ")\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));

  ::testing::internal::CaptureStderr();
  // An empty path has no file name, so the label falls back to "decision.log". The 68 characters
  // up to "hash=" plus 16 hex digits make up the 84 compared.
  open_decision_log(std::string(), "s");
  EXPECT_EQ(::testing::internal::GetCapturedStderr().substr(0, 84),
            "sandbox: network decision log unavailable (label=decision.log, hash=" +
                digest_hex("").substr(0, 16));
}

TEST_F(DecisionLogFile, PathHoldingNulNamesNoFile) {
  // Cut at the NUL, the path would name "cut.jsonl" in the same folder.
  const std::string path = (dir_ / "cut.jsonl").string() + std::string(1, '\0') + "rest";
  ::testing::internal::CaptureStderr();
  const DecisionLogger logger = open_decision_log(path, "s");
  log_decision(logger, "connect", "a", 1, {}, true, DecisionReason::kDefaultDeny, std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(logger.has_file());
  // The NUL in the last component is sanitised into "_" in the label, and the digest covers the
  // whole path.
  EXPECT_EQ(err, "sandbox: network decision log unavailable (label=cut.jsonl_rest, hash=" +
                     digest_hex(path) + ", err=path holds a NUL character)\n");
  // Neither the cut name nor anything else may have been created.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

}  // namespace
}  // namespace tandel::sandbox::log
