// The decision log: one JSON line per destination the proxy decides, and
// debug lines, appended to the file that the network policy names.
//
// Threading: a DecisionLogger is copied freely; all copies made from one
// `open_decision_log` share one file handle behind one lock. Records are
// built and serialised outside the lock and each goes to the file as one
// write, whole or not at all, so lines of concurrent writers (threads here, or
// another process appending to the same file) never mix. Logging never fails towards the caller:
// problems become single "sandbox: " lines on standard error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/policy/decision_reason.h"
#include "sandbox/policy/ip_address.h"

namespace tandel::sandbox::log {

namespace internal {
class LogFile;
}

// How records reach the file: in the writing thread, under the file's lock
// (kInline), or through a bounded queue drained by a thread of the logger's
// own (kBackground), so that no writer ever waits for the disk; a record that
// finds the queue full is dropped and counted.
enum class LogWrites { kInline, kBackground };

class DecisionLogger {
 public:
  DecisionLogger(std::string session_id, std::optional<std::uint32_t> pid,
                 std::shared_ptr<internal::LogFile> file);

  const std::string& session_id() const { return session_id_; }
  std::optional<std::uint32_t> pid() const { return pid_; }
  bool has_file() const { return file_ != nullptr; }

  // Appends `record` and a line feed as one write under the file's lock;
  // nothing without a file.
  void write_line(std::string record) const;

  // Records dropped because the background queue was full.
  std::uint64_t dropped_records() const;

 private:
  std::string session_id_;
  std::optional<std::uint32_t> pid_;
  std::shared_ptr<internal::LogFile> file_;
};

// A logger for the current process. With a path, the file is opened for
// appending (created when missing, never truncated, parent folders not
// created); when that fails, one "sandbox: network decision log unavailable
// (label=..., hash=..., err=...)" line goes to standard error and the logger
// has no file. Only a regular file is taken, and opening never waits (a FIFO
// or a device at the path makes the logger fileless). The last copy of a
// background logger writes what is queued before it goes.
DecisionLogger open_decision_log(std::optional<std::string> path, std::string session_id,
                                 LogWrites writes = LogWrites::kInline);

// One decision record: "timestamp", "session_id", "pid", "url", "url_hash",
// "host", "host_hash", "port", "protocol", "resolved_ips", "decision",
// "reason", "matched_rule", "matched_rule_hash", in that order. Raw hosts and
// rules appear only sanitised and digested.
void log_decision(const DecisionLogger& logger, std::string_view protocol, std::string_view host,
                  std::uint16_t port, const std::vector<policy::IpAddress>& addresses, bool blocked,
                  policy::DecisionReason reason, const std::optional<std::string>& matched_rule);

// One debug record: "event" ("debug"), "timestamp", "session_id", "pid",
// "message". Callers check SBX_DEBUG; this does not.
void log_debug_event(const DecisionLogger& logger, std::string message);

// The record texts, without the line feed (what the two calls above write).
std::string format_decision_record(const DecisionLogger& logger, std::string_view timestamp,
                                   std::string_view protocol, std::string_view host,
                                   std::uint16_t port,
                                   const std::vector<policy::IpAddress>& addresses, bool blocked,
                                   policy::DecisionReason reason,
                                   const std::optional<std::string>& matched_rule);
std::string format_debug_record(const DecisionLogger& logger, std::string_view timestamp,
                                std::string_view message);

// The file name that the "unavailable" line labels: the last normal
// component of `path` ("logs/" and "logs/." give "logs"), or nothing for an
// empty path, ".", a root, a drive or a path ending in "..".
std::optional<std::string> path_file_name(std::string_view path);

}  // namespace tandel::sandbox::log
