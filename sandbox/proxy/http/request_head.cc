/*
 * Turns a received request head into a destination and an upstream head using string work only.
 * parse_request_target splits the target text into views of scheme, authority and path.
 * resolve_plain_target and connect_target build on those views, fall back to the first Host field,
 * and pass the authority to is_plain_authority and split_host_port. build_forward_head writes the
 * authority back out with format_authority, checks it character by character and structurally, and
 * copies only the fields that connection_tokens and is_hop_by_hop leave. Case folding is
 * ASCII-only, so name matching never depends on the locale.
 */
#include "sandbox/proxy/http/request_head.h"

#include <algorithm>

#include "sandbox/proxy/http/authority.h"

namespace tandel::sandbox::proxy::http {
namespace {

constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kHttpsPort = 443;

Error request_error(std::string message) {
  return Error(ErrorCode::kInvalidArgument, std::move(message));
}

// Only A–Z are folded; bytes above 0x7F stay as they are, so non-ASCII names never match an ASCII
// name by accident.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  // The size test runs first, so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), followed by "://".
size_t scheme_length(std::string_view target) {
  if (target.empty() || !is_alpha(target[0])) return 0;
  size_t i = 1;
  while (i < target.size() && (is_alpha(target[i]) || is_digit(target[i]) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  return target.substr(i, 3) == "://" ? i : 0;
}

// Characters a URI may hold: unreserved, reserved and "%".
bool is_uri_char(char c) {
  // '%' is allowed so percent escapes pass. Space, '"', '<', '>', '\\', '^', '`', '{', '|', '}',
  // control bytes and non-ASCII bytes all fail.
  static constexpr std::string_view kOthers = "-._~:/?#[]@!$&'()*+,;=%";
  return is_alpha(c) || is_digit(c) || kOthers.find(c) != std::string_view::npos;
}

Status check_uri_authority(std::string_view authority) {
  // The last '@' splits userinfo from the host. A trailing '@', or any '%' from that '@' on, is
  // rejected.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos &&
      (at + 1 == authority.size() || authority.find('%', at) != std::string_view::npos)) {
    return request_error("invalid authority");
  }
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  int colons_outside = 0;
  int depth = 0;
  // '[' is allowed only as the first character and cannot nest. Colons count only outside
  // brackets, so "[::1]:8080" has exactly one.
  for (size_t i = 0; i < host_port.size(); ++i) {
    char c = host_port[i];
    if (c == '[') {
      if (depth > 0 || i != 0) return request_error("invalid authority");
      ++depth;
    } else if (c == ']') {
      if (depth == 0) return request_error("invalid authority");
      --depth;
    } else if (c == ':' && depth == 0) {
      ++colons_outside;
    }
  }
  // A depth above zero means an unclosed '['. A second colon outside brackets, as in "h:1:2",
  // makes the port ambiguous.
  if (depth != 0 || colons_outside > 1) return request_error("invalid authority");
  return {};
}

}  // namespace

RequestTarget parse_request_target(std::string_view target) {
  RequestTarget parts;
  if (size_t n = scheme_length(target); n > 0) {
    parts.scheme = target.substr(0, n);
    std::string_view rest = target.substr(n + 3);
    size_t end = rest.find_first_of("/?#");
    if (end == std::string_view::npos) end = rest.size();
    parts.authority = rest.substr(0, end);
    parts.path_and_query = rest.substr(end);
    return parts;
  }
  // Origin form, an empty target and "*" carry no authority, so the caller must take the
  // destination from the Host field.
  if (target.empty() || target[0] == '/' || target == "*") {
    parts.path_and_query = target;
    return parts;
  }
  // Anything else is treated as authority form ("example.com:443"). Whether it is usable is
  // decided later by is_plain_authority.
  parts.authority = target;
  return parts;
}

std::optional<std::string_view> find_field(const HeaderList& fields, std::string_view name) {
  // The first matching field wins. With "host: a.test" followed by "Host: b.test", the result is
  // "a.test".
  for (const HeaderField& f : fields) {
    if (iequals(f.name, name)) return f.value;
  }
  return std::nullopt;
}

Result<ProxyTarget> resolve_plain_target(const RequestHead& request) {
  RequestTarget parts = parse_request_target(request.target);
  ProxyTarget target;
  // A missing scheme means "http". "HTTP" or "Https" is lower-cased. Any other scheme is kept as
  // written and gets the port-80 default.
  if (parts.scheme.empty()) {
    target.scheme = "http";
  } else if (iequals(parts.scheme, "http") || iequals(parts.scheme, "https")) {
    target.scheme = to_lower(parts.scheme);
  } else {
    target.scheme = std::string(parts.scheme);
  }

  std::string_view authority;
  if (parts.authority) {
    authority = *parts.authority;
  } else {
    std::optional<std::string_view> host = find_field(request.fields, "host");
    if (!host) return request_error("missing host header");
    // Host values may hold only tab, space and visible ASCII. A UTF-8 name such as "café.test"
    // fails here, before any authority check.
    for (char c : *host) {
      auto b = static_cast<unsigned char>(c);
      if (!(b == 0x09 || (b >= 0x20 && b <= 0x7E))) {
        return request_error("failed to convert header to a str");
      }
    }
    authority = *host;
  }
  // This check applies to both sources, the target's authority and the Host field.
  if (!is_plain_authority(authority)) return request_error("invalid host");

  uint16_t default_port = target.scheme == "https" ? kHttpsPort : kHttpPort;
  // split_host_port's error passes through unchanged, e.g. for a port above 65535.
  ASSIGN_OR_RETURN(host_port, split_host_port(authority, default_port));
  target.host = std::move(host_port.host);
  target.port = host_port.port;

  // Authority form has no path, and an absolute target may have none, so both get "/". For
  // example, "example.com:8080" becomes path "/".
  const bool root = (parts.authority && parts.scheme.empty()) || parts.path_and_query.empty();
  target.path_and_query = root ? std::string("/") : std::string(parts.path_and_query);
  return target;
}

std::optional<Result<HostPort>> connect_target(const RequestHead& request) {
  RequestTarget parts = parse_request_target(request.target);
  // nullopt only when the target has no authority at all (origin form, empty or "*"). The CONNECT
  // default port is 443.
  if (!parts.authority) return std::nullopt;
  if (!is_plain_authority(*parts.authority)) {
    return Result<HostPort>(request_error("invalid host"));
  }
  return split_host_port(*parts.authority, kHttpsPort);
}

std::vector<std::string> connection_tokens(const HeaderList& fields) {
  std::vector<std::string> tokens;
  for (const HeaderField& f : fields) {
    if (!iequals(f.name, "connection")) continue;
    std::string_view value = f.value;
    // Each Connection value is split on commas, trimmed of spaces and tabs, and lower-cased; empty
    // items such as the middle of "a,,b" are dropped. "keep-alive, X-Trace" gives {"keep-alive",
    // "x-trace"}.
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view token = value.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      if (!token.empty()) tokens.push_back(to_lower(token));
      // The last item has no comma after it; stopping here avoids remove_prefix(npos + 1).
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return tokens;
}

bool is_hop_by_hop(std::string_view name, const std::vector<std::string>& connection_tokens) {
  static constexpr std::string_view kAlways[] = {
      "connection",       "keep-alive",         "te", "transfer-encoding", "upgrade",
      "proxy-connection", "proxy-authorization"};
  for (std::string_view h : kAlways) {
    if (iequals(name, h)) return true;
  }
  for (const std::string& token : connection_tokens) {
    if (iequals(name, token)) return true;
  }
  return false;
}

HeaderList end_to_end_fields(const HeaderList& fields) {
  // Tokens come from the whole list before filtering, so a field named by any Connection line is
  // dropped wherever it stands.
  std::vector<std::string> tokens = connection_tokens(fields);
  HeaderList out;
  out.reserve(fields.size());
  for (const HeaderField& f : fields) {
    if (is_hop_by_hop(f.name, tokens) || iequals(f.name, "content-length") ||
        iequals(f.name, "expect")) {
      continue;
    }
    out.push_back(f);
  }
  return out;
}

Result<RequestHead> build_forward_head(const RequestHead& request, const ProxyTarget& target) {
  std::string authority = format_authority(target.host, target.port);
  // The recomposed authority and the path are checked byte by byte before the structural check, so
  // a space in the host reports "invalid uri character".
  for (char c : authority) {
    if (!is_uri_char(c)) return request_error("invalid uri character");
  }
  for (char c : target.path_and_query) {
    if (!is_uri_char(c)) return request_error("invalid uri character");
  }
  RETURN_IF_ERROR(check_uri_authority(authority));

  RequestHead head;
  head.method = request.method;
  head.target = target.path_and_query;
  // Any version other than 1.0 goes upstream as 1.1, HTTP/2 included.
  head.version = request.version == 10 ? 10 : 11;
  head.fields = end_to_end_fields(request.fields);
  auto is_host = [](const HeaderField& f) { return iequals(f.name, "host"); };
  // The first Host field keeps its position and spelling and takes the decided authority. Without
  // one, a lower-case "host" is appended after all other fields.
  auto first_host = std::find_if(head.fields.begin(), head.fields.end(), is_host);
  if (first_host == head.fields.end()) {
    head.fields.push_back({"host", authority});
  } else {
    first_host->value = authority;
    // Later Host lines would contradict the one destination that was decided.
    head.fields.erase(std::remove_if(first_host + 1, head.fields.end(), is_host),
                      head.fields.end());
  }
  return head;
}

}  // namespace tandel::sandbox::proxy::http
