// The error of proxy mode, and how system errors read inside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace tandel::sandbox::proxy {

// An error of one of a few kinds, each holding one finished message; it reads
// as the kind's prefix followed by the message. `Prefixes` lists the prefix
// of every kind, indexed by the kind's value.
template <typename Kind, const std::string_view* Prefixes>
class KindedError {
 public:
  KindedError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string display() const { return std::string(Prefixes[static_cast<int>(kind_)]) + message_; }

 private:
  Kind kind_;
  std::string message_;
};

enum class ProxyErrorKind : std::uint8_t { kIo = 0, kStartup = 1, kPolicy = 2, kRequest = 3 };
inline constexpr std::string_view kProxyErrorPrefixes[] = {
    "proxy io error: ", "proxy startup failed: ", "proxy policy error: ", "proxy request error: "};

class ProxyError : public KindedError<ProxyErrorKind, kProxyErrorPrefixes> {
 public:
  using Kind = ProxyErrorKind;
  using KindedError::KindedError;
  static ProxyError io(std::string message) { return {Kind::kIo, std::move(message)}; }
  static ProxyError startup(std::string message) { return {Kind::kStartup, std::move(message)}; }
  static ProxyError policy(std::string message) { return {Kind::kPolicy, std::move(message)}; }
  static ProxyError request(std::string message) { return {Kind::kRequest, std::move(message)}; }
};

// How an I/O error reads: a system error as "text (os error N)", an end of
// stream that came too soon as "early eof", anything else by its message.
std::string io_error_text(const boost::system::error_code& error);

}  // namespace tandel::sandbox::proxy
