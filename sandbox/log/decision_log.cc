/*
 * Writes network decision and debug records to an append-only file as one-line JSON objects.
 * open_decision_log opens the file and wraps it in a shared LogFile, or returns a logger with no
 * file, whose writes then vanish silently. The format functions build each record by hand through
 * append_key and append_string_field, and write_line adds the newline and hands the record to
 * LogFile. LogFile either appends at once under its lock or, in the background mode, queues
 * records for a writer thread, capping the queued bytes and counting the records it turns away.
 * Hosts, rules and the log path leave here only sanitized and paired with digests.
 */
#include "sandbox/log/decision_log.h"

#include <deque>
#include <thread>

#include <absl/base/thread_annotations.h>
#include <fmt/format.h>

#include "base/mutex.h"
#include "platform/append_file.h"
#include "platform/platform.h"
#include "sandbox/json/json.h"
#include "sandbox/log/labels.h"

namespace tandel::sandbox::log {
namespace internal {

// The open file, and in the background mode the queue of records that its
// writer thread drains. Appending in a thread of its own keeps a slow or full
// disk from holding up the threads that relay and accept.
class LogFile {
 public:
  LogFile(platform::AppendFile file, LogWrites writes) : file_(std::move(file)) {
    // The thread starts in the constructor's body, after every member is built, and it captures
    // this; the destructor joins it before any member is destroyed.
    if (writes == LogWrites::kBackground) writer_ = std::thread([this] { drain(); });
  }
  ~LogFile() {
    // In the direct mode there is no thread to stop.
    if (!writer_.joinable()) return;
    {
      base::MutexLock lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_one();
    writer_.join();
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void write(std::string record) {
    base::MutexLock lock(mutex_);
    // Without a writer thread the record is appended at once, still under the lock, so concurrent
    // callers never interleave their appends.
    if (!writer_.joinable()) {
      append(record);
      return;
    }
    // The cap counts only records still waiting: the writer resets the count when it takes a
    // batch. Once 4 << 20 = 4194304 bytes are waiting, a further record is turned away and
    // counted, never cut short.
    if (queued_bytes_ + record.size() > kMaxQueuedBytes) {
      ++dropped_;
      return;
    }
    queued_bytes_ += record.size();
    queue_.push_back(std::move(record));
    queued_.notify_one();
  }

  std::uint64_t dropped() const {
    base::MutexLock lock(mutex_);
    return dropped_;
  }

 private:
  void append(const std::string& record) {
    if (!file_.append(record).ok())
      write_stderr_line("sandbox: failed to write network decision log entry");
  }

  // Each record is one write of its own, whole or not at all, in queue order.
  // The file is written only by this thread once it runs, so the lock guards
  // the queue alone while the disk is slow.
  void drain() {
    // Taking the whole queue by swap keeps the time under the lock short, and the appends run
    // unlocked.
    std::deque<std::string> batch;
    std::uint64_t reported_drops = 0;
    for (;;) {
      std::uint64_t drops = 0;
      {
        base::MutexLock lock(mutex_);
        while (!stopping_ && queue_.empty()) queued_.wait(mutex_);
        // The thread stops only when stopping is set and the queue is already empty, so records
        // queued before destruction are still written.
        if (queue_.empty()) return;
        batch.swap(queue_);
        queued_bytes_ = 0;
        drops = dropped_;
      }
      for (const std::string& record : batch) append(record);
      batch.clear();
      // The running drop total is reported only when it has grown since the last report, and only
      // after a batch has been written.
      if (drops != reported_drops) {
        write_stderr_line(fmt::format(
            "sandbox: network decision log fell behind; {} records dropped so far", drops));
        reported_drops = drops;
      }
    }
  }

  static constexpr std::size_t kMaxQueuedBytes = 4 << 20;

  mutable base::Mutex mutex_;
  base::CondVar queued_;
  platform::AppendFile file_;  // appended by the writer thread alone when there is one
  std::deque<std::string> queue_ ABSL_GUARDED_BY(mutex_);
  std::size_t queued_bytes_ ABSL_GUARDED_BY(mutex_) = 0;
  std::uint64_t dropped_ ABSL_GUARDED_BY(mutex_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  std::thread writer_;
};

}  // namespace internal

namespace {

constexpr std::size_t kRecordCapacity = 128;

// Keys follow the opening brace, or a comma after the previous field.
void append_key(std::string& out, std::string_view key) {
  // A size above 1 means a field already follows the opening brace, so a comma is needed. Every
  // record must therefore start with '{' before the first key.
  if (out.size() > 1) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out += "\":";
}

void append_string_field(std::string& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  json::append_quoted(out, value);
}

void append_common(std::string& out, const DecisionLogger& logger, std::string_view timestamp) {
  append_string_field(out, "timestamp", timestamp);
  append_string_field(out, "session_id", logger.session_id());
  append_key(out, "pid");
  // With no pid the field is the JSON literal null instead of a number.
  out += logger.pid() ? std::to_string(*logger.pid()) : "null";
}

std::string now_timestamp() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace

DecisionLogger::DecisionLogger(std::string session_id, std::optional<std::uint32_t> pid,
                               std::shared_ptr<internal::LogFile> file)
    : session_id_(std::move(session_id)), pid_(pid), file_(std::move(file)) {}

void DecisionLogger::write_line(std::string record) const {
  // A logger opened without a file, or whose file failed to open, drops every line here.
  if (!file_) return;
  record.push_back('\n');
  file_->write(std::move(record));
}

std::uint64_t DecisionLogger::dropped_records() const { return file_ ? file_->dropped() : 0; }

// Returns the last name in a path taken with either slash. Trailing slashes and "." names are
// trimmed first, so "a/b/." gives "b". Nothing is returned for an empty result, for "..", or for a
// bare drive such as "C:" with no slash.
std::optional<std::string> path_file_name(std::string_view path) {
  while (true) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    const std::size_t slash = path.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == ".") {
      path.remove_suffix(1);
      if (path.empty()) return std::nullopt;
      continue;
    }
    if (last.empty() || last == ".." ||
        (last.size() == 2 && last[1] == ':' && slash == std::string_view::npos)) {
      return std::nullopt;
    }
    return std::string(last);
  }
}

DecisionLogger open_decision_log(std::optional<std::string> path, std::string session_id,
                                 LogWrites writes) {
  const std::uint32_t pid = platform::current_process_id();
  // With no path there is no file, and the logger's writes do nothing.
  if (!path) return DecisionLogger(std::move(session_id), pid, nullptr);
  Result<platform::AppendFile> opened = platform::AppendFile::open(*path);
  if (!opened.ok()) {
    // The failure is reported with the file's sanitized name, or "decision.log" when none can be
    // taken, plus a digest of the whole path, so the full path itself never reaches stderr. The
    // run goes on with a logger that writes nothing.
    write_stderr_line(
        fmt::format("sandbox: network decision log unavailable (label={}, hash={}, err={})",
                    sanitize_label(path_file_name(*path).value_or("decision.log")),
                    digest_hex(*path), opened.error().message()));
    return DecisionLogger(std::move(session_id), pid, nullptr);
  }
  return DecisionLogger(std::move(session_id), pid,
                        std::make_shared<internal::LogFile>(std::move(*opened), writes));
}

std::string format_decision_record(const DecisionLogger& logger, std::string_view timestamp,
                                   std::string_view protocol, std::string_view host,
                                   std::uint16_t port,
                                   const std::vector<policy::IpAddress>& addresses, bool blocked,
                                   policy::DecisionReason reason,
                                   const std::optional<std::string>& matched_rule) {
  std::string out;
  out.reserve(kRecordCapacity);
  out.push_back('{');
  append_common(out, logger, timestamp);
  // The url and host fields carry the normalized, sanitized host, while url_hash and host_hash
  // digest the raw host, so records can be matched without revealing the original.
  const std::string log_host = sanitize_label(normalize_log_host(host));
  append_string_field(out, "url", fmt::format("{}://{}:{}", protocol, log_host, port));
  append_string_field(out, "url_hash", digest_hex(fmt::format("{}://{}:{}", protocol, host, port)));
  append_string_field(out, "host", log_host);
  append_string_field(out, "host_hash", digest_hex(host));
  append_key(out, "port");
  out += std::to_string(port);
  append_string_field(out, "protocol", protocol);
  append_key(out, "resolved_ips");
  out.push_back('[');
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Each resolved address is logged only as a digest of its text form.
    json::append_quoted(out, digest_hex(addresses[i].to_string()));
  }
  out.push_back(']');
  append_string_field(out, "decision", blocked ? "deny" : "allow");
  append_string_field(out, "reason", policy::decision_reason_log_name(reason));
  // Without a matched rule both rule fields are still written, as JSON null, so every decision
  // record has the same keys.
  if (matched_rule) {
    append_string_field(out, "matched_rule", sanitize_label(*matched_rule));
    append_string_field(out, "matched_rule_hash", digest_hex(*matched_rule));
  } else {
    append_key(out, "matched_rule");
    out += "null";
    append_key(out, "matched_rule_hash");
    out += "null";
  }
  out.push_back('}');
  return out;
}

std::string format_debug_record(const DecisionLogger& logger, std::string_view timestamp,
                                std::string_view message) {
  std::string out;
  out.reserve(kRecordCapacity);
  out.push_back('{');
  // The event field comes first here, so it takes the place right after the brace and the common
  // fields follow it with commas.
  append_string_field(out, "event", "debug");
  append_common(out, logger, timestamp);
  append_string_field(out, "message", message);
  out.push_back('}');
  return out;
}

void log_decision(const DecisionLogger& logger, std::string_view protocol, std::string_view host,
                  std::uint16_t port, const std::vector<policy::IpAddress>& addresses, bool blocked,
                  policy::DecisionReason reason, const std::optional<std::string>& matched_rule) {
  // The check comes before formatting, so without a file no timestamp is taken and no record is
  // built.
  if (!logger.has_file()) return;
  logger.write_line(format_decision_record(logger, now_timestamp(), protocol, host, port, addresses,
                                           blocked, reason, matched_rule));
}

void log_debug_event(const DecisionLogger& logger, std::string message) {
  if (!logger.has_file()) return;
  logger.write_line(format_debug_record(logger, now_timestamp(), message));
}

}  // namespace tandel::sandbox::log
