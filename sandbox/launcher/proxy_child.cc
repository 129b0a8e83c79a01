#include "sandbox/launcher/proxy_child.h"

#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/utf8.h"
#include "platform/platform.h"
#include "platform/variable_names.h"
#include "sandbox/launcher/runner/command_line.h"
#include "sandbox/log/labels.h"

namespace tandel::sandbox::launcher {

// The annotated mutex wraps std::mutex (not absl::Mutex, which the system's
// Abseil builds without ThreadSanitizer's hooks), so the sanitizer runs see
// this handover.
class OneMessageChannel {
 public:
  void send(ReaderMessage message) {
    {
      base::MutexLock lock(mu_);
      if (receiver_gone_ || message_) return;
      message_.emplace(std::move(message));
    }
    ready_.notify_all();
  }
  void close_sender() {
    {
      base::MutexLock lock(mu_);
      sender_closed_ = true;
    }
    ready_.notify_all();
  }
  void close_receiver() {
    base::MutexLock lock(mu_);
    receiver_gone_ = true;
    message_.reset();
  }
  std::optional<ReaderMessage> receive_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    base::MutexLock lock(mu_);
    while (!message_.has_value() && !sender_closed_) {
      if (!ready_.wait_until(mu_, deadline)) break;
    }
    std::optional<ReaderMessage> out = std::move(message_);
    message_.reset();
    return out;
  }

 private:
  base::Mutex mu_;
  base::CondVar ready_;
  std::optional<ReaderMessage> message_ ABSL_GUARDED_BY(mu_);
  bool sender_closed_ ABSL_GUARDED_BY(mu_) = false;
  bool receiver_gone_ ABSL_GUARDED_BY(mu_) = false;
};

ReaderSender::ReaderSender(std::shared_ptr<OneMessageChannel> channel)
    : channel_(std::move(channel)) {}
ReaderSender::ReaderSender(ReaderSender&&) noexcept = default;
ReaderSender::~ReaderSender() {
  if (channel_) channel_->close_sender();
}
void ReaderSender::send(ReaderMessage message) { channel_->send(std::move(message)); }

ReaderReceiver::ReaderReceiver(std::shared_ptr<OneMessageChannel> channel)
    : channel_(std::move(channel)) {}
ReaderReceiver::ReaderReceiver(ReaderReceiver&&) noexcept = default;
ReaderReceiver::~ReaderReceiver() {
  if (channel_) channel_->close_receiver();
}
std::optional<ReaderMessage> ReaderReceiver::receive_for(std::chrono::milliseconds timeout) {
  return channel_->receive_for(timeout);
}

std::pair<ReaderSender, ReaderReceiver> make_reader_channel() {
  auto channel = std::make_shared<OneMessageChannel>();
  return {ReaderSender(channel), ReaderReceiver(channel)};
}

void read_proxy_stdout(platform::PipeReader pipe, ReaderSender sender) {
  std::vector<char> buffer(kReaderBufferBytes);
  std::string line;
  std::optional<Error> failure;
  for (;;) {
    Result<std::size_t> n = pipe.read(buffer.data(), buffer.size());
    if (!n.ok()) {
      failure = std::move(n).error();
      break;
    }
    if (*n == 0) break;
    const std::string_view chunk(buffer.data(), *n);
    const std::size_t feed = chunk.find('\n');
    // Bytes after the first line feed are dropped with the pipe.
    line.append(chunk.substr(0, feed == std::string_view::npos ? chunk.size() : feed + 1));
    if (feed != std::string_view::npos) break;
  }
  if (failure) {
    sender.send(std::move(*failure));
  } else if (!base::is_valid_utf8(line)) {
    sender.send(Error(ErrorCode::kInvalidArgument, "stream did not contain valid UTF-8"));
  } else {
    sender.send(std::move(line));
  }
  // The pipe closes here, then the sender.
  { platform::PipeReader closing = std::move(pipe); }
}

namespace {

// A port token: an optional "+" and decimal digits up to 65535, read digit by
// digit so that the first fault decides the message.
std::variant<std::uint16_t, std::string> read_port(std::string_view token) {
  std::string_view digits = token;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::string("invalid digit found in string");
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::string("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

// The pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t next = pos;
    char32_t c = 0;
    const bool space = base::decode_utf8(text, next, c) && base::is_unicode_white_space(c);
    if (next == pos) next = pos + 1;  // a stray byte belongs to a piece
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos = next;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace

std::variant<ProxyPorts, proxy::ProxyError> judge_readiness_line(std::string_view raw) {
  const std::string_view line = base::trim_unicode_white_space(raw);
  if (line.size() >= 3 && line.substr(0, 3) == "OK ") {
    const std::vector<std::string_view> tokens = split_white_space(line.substr(3));
    if (tokens.empty()) return proxy::ProxyError::startup("proxy startup handshake failed");
    ProxyPorts ports;
    auto http = read_port(tokens[0]);
    if (auto* error = std::get_if<std::string>(&http)) return proxy::ProxyError::startup(*error);
    ports.http_port = std::get<std::uint16_t>(http);
    if (tokens.size() > 1) {
      auto socks = read_port(tokens[1]);
      if (auto* error = std::get_if<std::string>(&socks)) return proxy::ProxyError::startup(*error);
      ports.socks_port = std::get<std::uint16_t>(socks);
    }
    return ports;
  }
  if (line.size() >= 4 && line.substr(0, 4) == "ERR ") {
    return proxy::ProxyError::startup(log::sanitize_label(line.substr(4)));
  }
  return proxy::ProxyError::startup("proxy startup handshake failed");
}

namespace {

// The launcher's environment with the session id set; an inherited variable
// that the system takes for that name, in whatever spelling, is replaced.
std::vector<std::string> proxy_child_environment(const std::string& session_id) {
  runner::ChildEnvironment env;
  for (const std::string& entry : platform::process_environment()) {
    const std::size_t eq = entry.find('=', 1);
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (platform::compare_variable_names(name, kSessionIdVariable) == 0) continue;
    // The first of two spellings that the system takes for one name is the
    // one its lookups find.
    env.try_emplace(name, entry.substr(eq + 1));
  }
  env.insert_or_assign(std::string(kSessionIdVariable), session_id);
  return runner::environment_entries(env);
}

}  // namespace

ProxyStart start_proxy_child(const std::string& policy_json, const std::string& session_id) {
  Result<std::string> self = platform::current_executable_path();
  if (!self.ok()) return proxy::ProxyError::io(self.error().message());
  const std::vector<std::string> argv = {*self, "--run-proxy", "--policy-json", policy_json};
  platform::ProcessSpec launch;
  launch.program = *self;
  launch.argv = argv;
  launch.command_line = runner::build_command_line(argv);
  launch.environment = proxy_child_environment(session_id);
  launch.stdin_stream = platform::ChildStream::kNull;
  launch.stdout_stream = platform::ChildStream::kPipe;
  launch.stderr_stream = platform::environment_variable_present("SBX_DEBUG")
                             ? platform::ChildStream::kInherit
                             : platform::ChildStream::kNull;
  launch.kill_with_parent = true;
  // Signals to the launcher's process group are the command's to answer; the
  // proxy serves the command until the launcher ends it.
  launch.own_process_group = true;
  return start_reporting_child(launch);
}

ProxyStart start_reporting_child(const platform::ProcessSpec& launch,
                                 std::chrono::milliseconds timeout) {
  Result<platform::Process> started = platform::start_process(launch);
  if (!started.ok()) return proxy::ProxyError::startup(started.error().root_cause());
  platform::Process child = std::move(started).value();
  std::optional<platform::PipeReader> pipe = child.take_stdout();
  if (!pipe) {
    child.terminate();
    return proxy::ProxyError::startup("proxy stdout unavailable");
  }
  auto [sender, receiver] = make_reader_channel();
  // The reader ends once it has the first line, or at the end of the output,
  // which comes when a child that gave no line is terminated below. It is
  // joined on every way out, after that: a thread still on its way out when
  // the process exits can hold up the exit on Windows.
  std::jthread reader;
  try {
    reader = std::jthread(read_proxy_stdout, std::move(*pipe), std::move(sender));
  } catch (const std::system_error& e) {
    child.terminate();
    fatal_invariant(std::string("Error: cannot start the proxy output reader: ") + e.what(), 1);
  }
  std::optional<ReaderMessage> message = receiver.receive_for(timeout);
  if (!message) {
    child.terminate();
    return proxy::ProxyError::startup("proxy startup timeout");
  }
  if (!message->ok()) {
    child.terminate();
    return proxy::ProxyError::startup(message->error().message());
  }
  auto judged = judge_readiness_line(message->value());
  if (auto* error = std::get_if<proxy::ProxyError>(&judged)) {
    child.terminate();
    return std::move(*error);
  }
  return ProxyChild{std::move(child), std::get<ProxyPorts>(judged)};
}

}  // namespace tandel::sandbox::launcher
