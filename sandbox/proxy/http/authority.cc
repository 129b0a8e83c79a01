/*
 * Splits, checks and forms host-and-port texts by scanning bytes directly. split_host_port trims
 * Unicode white space, decoding UTF-8 with decode_at so that multi-byte spaces are removed whole.
 * It then drops any user information and reads either the bracketed form or the part after the
 * last colon, passing port digits to parse_port. format_authority and is_plain_authority are
 * separate single passes over their input.
 */
#include "sandbox/proxy/http/authority.h"

#include <array>

#include <fmt/format.h>

namespace tandel::sandbox::proxy::http {
namespace {

constexpr uint32_t kMaxPort = 65535;

Error request_error(std::string message) {
  return Error(ErrorCode::kInvalidArgument, std::move(message));
}

// Decodes one UTF-8 sequence at `text[i]` for the white-space test; returns the
// code point and its length, or a length of 1 for a byte that starts none.
std::pair<uint32_t, size_t> decode_at(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  // The lead byte's high bits give the length: below 0x80 is one byte, 110xxxxx two, 1110xxxx
  // three and 11110xxx four. Any other lead byte, or a sequence running past the end, yields
  // 0xFFFFFFFF, which is not white space, so trimming stops there.
  size_t len = b0 < 0x80           ? 1
               : (b0 >> 5) == 0x6  ? 2
               : (b0 >> 4) == 0xE  ? 3
               : (b0 >> 3) == 0x1E ? 4
                                   : 0;
  if (len == 0 || i + len > text.size()) return {0xFFFFFFFF, 1};
  // The mask keeps only the lead byte's payload bits; for a two-byte sequence 0x7F >> 2 is 0x1F,
  // which keeps five bits.
  uint32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  return {cp, len};
}

// The Unicode White_Space property.
bool is_unicode_white_space(uint32_t cp) {
  static constexpr std::array<uint32_t, 14> kOthers = {0x85,   0xA0,   0x1680, 0x2028, 0x2029,
                                                       0x202F, 0x205F, 0x3000, 0x20,   0x09,
                                                       0x0A,   0x0B,   0x0C,   0x0D};
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  for (uint32_t w : kOthers) {
    if (cp == w) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_at(text, begin);
    if (!is_unicode_white_space(cp)) break;
    begin += len;
  }
  // Trailing: find the end of the last code point that is not white space.
  size_t end = begin;
  // This loop decodes forward from begin so multi-byte sequences stay whole. If only white space
  // follows, end stays at begin and the result is empty.
  for (size_t i = begin; i < text.size();) {
    auto [cp, len] = decode_at(text, i);
    i += len;
    if (!is_unicode_white_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

Result<uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return request_error("cannot parse integer from empty string");
  // The plus sign is dropped only when something follows it; a lone "+" reaches the digit check
  // and fails.
  if (text[0] == '+' && text.size() > 1) text.remove_prefix(1);
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return request_error("invalid digit found in string");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps value at or below 655359, so a long text cannot overflow
    // uint32_t. Leading zeros are accepted: "0080" parses as 80.
    if (value > kMaxPort) return request_error("number too large to fit in target type");
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

Result<HostPort> split_host_port(std::string_view authority, uint16_t default_port) {
  std::string_view text = trim_white_space(authority);
  if (size_t at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  if (text.empty()) return HostPort{"", default_port};

  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return request_error("invalid IPv6 host");
    HostPort result{std::string(text.substr(1, close - 1)), default_port};
    // A port is read only when ':' comes directly after ']'; other trailing text is ignored, and
    // "[::1]:" passes an empty text to parse_port.
    if (close + 1 < text.size() && text[close + 1] == ':') {
      ASSIGN_OR_RETURN(port, parse_port(text.substr(close + 2)));
      result.port = port;
    }
    return result;
  }

  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return HostPort{std::string(text), default_port};
  std::string_view after = text.substr(colon + 1);
  // Without brackets, a port is taken only when everything after the last colon is digits;
  // otherwise the whole text is the host. So "example.com:+80" stays a host, and "2001:db8::1"
  // gives host "2001:db8:" with port 1.
  for (char c : after) {
    if (c < '0' || c > '9') return HostPort{std::string(text), default_port};
  }
  ASSIGN_OR_RETURN(port, parse_port(after));
  return HostPort{std::string(text.substr(0, colon)), port};
}

std::string format_authority(std::string_view host, uint16_t port) {
  // Brackets are added without being checked, so a host that is already bracketed gets a second
  // pair.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool is_plain_authority(std::string_view text) {
  for (char c : text) {
    // Compared as unsigned bytes, every byte of a multi-byte UTF-8 sequence is 0x80 or above and
    // is rejected. An empty text passes.
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@') return false;
  }
  return true;
}

}  // namespace tandel::sandbox::proxy::http
