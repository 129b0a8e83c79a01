// The request-head side of the HTTP proxy, free of sockets: where a request
// wants to go (`ProxyTarget`, the CONNECT authority), and the head that goes
// upstream for a plain request (`build_forward_head`), with hop-by-hop fields
// dropped so that the proxy frames bodies itself on each side.
//
// HTTP/1.x heads and HTTP/2 header blocks are both turned into a
// `RequestHead` first, so both run the same checks. Pure functions; safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tandel::sandbox::proxy::http {

struct HeaderField {
  std::string name;
  std::string value;

  bool operator==(const HeaderField&) const = default;
};
using HeaderList = std::vector<HeaderField>;

// One request as received, before any check.
struct RequestHead {
  std::string method;
  std::string target;     // the request target as received ("/p?q", "http://h/p", "h:443", "*")
  unsigned version = 11;  // 10 or 11; HTTP/2 requests go upstream as 11
  HeaderList fields;      // names as received, in order
};

// The parts of a request target. Views into the target text.
struct RequestTarget {
  std::string_view scheme;                    // empty when the target has none
  std::optional<std::string_view> authority;  // absolute form and authority form
  std::string_view path_and_query;            // as received; empty when none
};
RequestTarget parse_request_target(std::string_view target);

// The destination of a plain (non-CONNECT) request.
struct ProxyTarget {
  std::string scheme;          // "http"/"https" in lower case, any other scheme as written
  std::string host;            // as split_host_port gives it: case kept, brackets removed
  uint16_t port = 0;           // 443 by default for "https", else 80
  std::string path_and_query;  // the origin form: "/" at least, no fragment; or "*"

  bool operator==(const ProxyTarget&) const = default;
};

// The first value of `name` (case-insensitive), if any.
std::optional<std::string_view> find_field(const HeaderList& fields, std::string_view name);

// The destination of a plain request, from an absolute or authority-form
// target, else from the first Host field. Errors (kInvalidArgument) carry the
// message that follows "proxy request error: ": "missing host header", "failed
// to convert header to a str", "invalid host" for an authority that
// `is_plain_authority` rejects, or one of split_host_port's.
Result<ProxyTarget> resolve_plain_target(const RequestHead& request);

// What a CONNECT request names: no authority at all gives nullopt (answered
// "Missing CONNECT authority"); else the split host and port, default 443, or
// the error of an unusable authority ("invalid host" or split_host_port's).
std::optional<Result<struct HostPort>> connect_target(const RequestHead& request);

// True for a field that belongs to one connection only and never travels
// further: Connection, every name it lists, Keep-Alive, TE, Transfer-Encoding,
// Upgrade, Proxy-Connection and Proxy-Authorization. `connection_tokens` are
// the lower-cased names listed by the message's Connection fields.
bool is_hop_by_hop(std::string_view name, const std::vector<std::string>& connection_tokens);
// The lower-cased tokens of every Connection field of `fields`.
std::vector<std::string> connection_tokens(const HeaderList& fields);

// `fields` without hop-by-hop fields and without Content-Length and Expect, which
// each side's framing sets for itself.
HeaderList end_to_end_fields(const HeaderList& fields);

// The head of the request sent upstream for an allowed plain request: the
// incoming method and version (HTTP/2 as 1.1), the path and query as target,
// the end-to-end fields in their order, then "host" set to
// format_authority(host, port). Errors (kInvalidArgument): "invalid uri
// character" when "http://" + authority + path holds a character no URI may
// hold, "invalid authority" for a malformed authority.
Result<RequestHead> build_forward_head(const RequestHead& request, const ProxyTarget& target);

}  // namespace tandel::sandbox::proxy::http
