// Authority texts of proxy requests: splitting "host:port" (with the forms that
// clients send, bracketed IPv6 and user information included), checking that a
// received authority names nothing but a host, and forming one back.
//
// Pure functions over text: no state, no I/O; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tandel::sandbox::proxy::http {

struct HostPort {
  std::string host;  // brackets removed, case kept, possibly empty
  uint16_t port = 0;

  bool operator==(const HostPort&) const = default;
};

// Splits an authority text into host and port. Surrounding white space is
// trimmed and everything up to the last "@" dropped; "[...]" gives the host
// inside the brackets. A missing port gives `default_port`. Errors (code
// kInvalidArgument) carry exactly one of the messages "invalid IPv6 host",
// "cannot parse integer from empty string", "invalid digit found in string" or
// "number too large to fit in target type".
Result<HostPort> split_host_port(std::string_view authority, uint16_t default_port);

// "host:port", or "[host]:port" when the host holds a colon. The host is used
// as given.
std::string format_authority(std::string_view host, uint16_t port);

// True when `text` can name a host as received in a Host field or an authority:
// no "/", "?", "#", "@", white space, control bytes, DEL or bytes above ASCII
// (which covers the non-ASCII spaces). Such a text cannot smuggle a path, user
// information or a second header into what is forwarded or connected to.
bool is_plain_authority(std::string_view text);

}  // namespace tandel::sandbox::proxy::http
