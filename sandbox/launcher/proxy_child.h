// The launcher's side of the proxy child's start: run this same program with
// "--run-proxy --policy-json <policy>", read the child's first output line on
// a thread of its own, and judge it within 5 seconds.
//
// Threading: start_proxy_child blocks the calling thread for at most about
// 5 seconds after the child started; the reader thread shares only a
// one-message channel with it and ends by itself after its message.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "platform/process.h"
#include "sandbox/launcher/runner/child_environment.h"
#include "sandbox/proxy/proxy_error.h"

namespace tandel::sandbox::launcher {

using runner::ProxyPorts;

// A running proxy child and the ports it reported. Releasing it does not stop
// the process; on POSIX and Windows alike the child ends with the launcher.
struct ProxyChild {
  platform::Process process;
  ProxyPorts ports;
};

using ProxyStart = std::variant<ProxyChild, proxy::ProxyError>;

inline constexpr std::chrono::seconds kProxyStartTimeout{5};
inline constexpr std::size_t kReaderBufferBytes = 8192;
inline constexpr std::string_view kSessionIdVariable = "TANDEL_SANDBOX_SESSION_ID";

// What the reader thread sends: the first line (with its line feed when one
// was read; empty when the output ended first) or the read error.
using ReaderMessage = Result<std::string>;

// A channel that carries one message from the reader thread; the receiver
// waits until a deadline. A sender dropped without sending closes it.
class OneMessageChannel;

class ReaderSender {
 public:
  explicit ReaderSender(std::shared_ptr<OneMessageChannel> channel);
  ReaderSender(ReaderSender&&) noexcept;
  ~ReaderSender();
  // Delivers the message unless the receiver has gone; at most once.
  void send(ReaderMessage message);

 private:
  std::shared_ptr<OneMessageChannel> channel_;
};

class ReaderReceiver {
 public:
  explicit ReaderReceiver(std::shared_ptr<OneMessageChannel> channel);
  ReaderReceiver(ReaderReceiver&&) noexcept;
  ~ReaderReceiver();
  // The message, or nothing when the sender closed without one or the
  // timeout passed.
  std::optional<ReaderMessage> receive_for(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<OneMessageChannel> channel_;
};

std::pair<ReaderSender, ReaderReceiver> make_reader_channel();

// The reader thread's body: reads the first line through an 8 KiB buffer,
// checks it is UTF-8, sends it once, then closes the pipe.
void read_proxy_stdout(platform::PipeReader pipe, ReaderSender sender);

// Judges the child's first line: the ports of "OK <http> [<socks>]", or the
// handshake failure as a ProxyError::Startup.
std::variant<ProxyPorts, proxy::ProxyError> judge_readiness_line(std::string_view line);

// Starts the child that `launch` describes (its standard output a pipe), reads
// its first line on a thread of its own and judges it; waits at most
// `timeout` for the line. On failure the child has been terminated.
ProxyStart start_reporting_child(const platform::ProcessSpec& launch,
                                 std::chrono::milliseconds timeout = kProxyStartTimeout);

// Starts the proxy child with the network policy and the session id and
// waits for its readiness line. On failure no child of this call is left
// running.
ProxyStart start_proxy_child(const std::string& policy_json, const std::string& session_id);

}  // namespace tandel::sandbox::launcher
