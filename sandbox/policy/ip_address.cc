/*
 * Builds and prints IpAddress values and parses their text forms by hand, with no resolver. The v4
 * and v6 factories set the family and byte array that every other function reads. parse_ipv4 and
 * parse_ipv6 either accept the whole text or return nothing, never a partial address, and
 * parse_ipv6 hands a dotted tail to parse_ipv4. to_string prints the compressed form and uses
 * mapped_v4 to print IPv4-mapped addresses specially.
 */
#include "sandbox/policy/ip_address.h"

#include <vector>

#include <fmt/format.h>

namespace tandel::sandbox::policy {

// Bytes 4 to 15 keep their zero default, so the defaulted == on all 16 bytes treats two equal IPv4
// addresses as equal.
IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress out;
  out.family = Family::kV4;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress out;
  out.family = Family::kV6;
  out.bytes = bytes;
  return out;
}

std::optional<IpAddress> IpAddress::mapped_v4() const {
  if (is_v4()) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  if (bytes[10] != 0xFF || bytes[11] != 0xFF) return std::nullopt;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

bool IpAddress::is_unspecified() const {
  for (std::size_t i = 0; i < size(); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

namespace {

std::string dotted(const std::uint8_t* b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string IpAddress::to_string() const {
  if (is_v4()) return dotted(bytes.data());
  if (mapped_v4()) return "::ffff:" + dotted(bytes.data() + 12);
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // Finds the longest run of zero groups, and the strict > keeps the first of equal runs:
  // 2001:db8:0:0:1:0:0:1 has two runs of length 2 and prints as 2001:db8::1:0:0:1.
  int best_start = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group prints as "0", not "::".
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // Trace for 2001:db8:0:0:0:0:0:1: the run starts at 2 with length 5, "::" is appended, i jumps
    // to 7, and because out ends in ':' no separator is added, giving 2001:db8::1.
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::optional<IpAddress> parse_ipv4(std::string_view text) {
  std::uint8_t parts[4];
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t begin = pos;
    unsigned value = 0;
    // pos - begin < 3 caps each part at three digits, so value cannot overflow, and "1234.0.0.0"
    // stops after "123" and then fails at the missing dot.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - begin < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t len = pos - begin;
    // Rejects an empty part, a value above 255 and a leading zero such as "01"; "0" alone passes.
    if (len == 0 || value > 255 || (len > 1 && text[begin] == '0')) return std::nullopt;
    parts[i] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return IpAddress::v4(parts[0], parts[1], parts[2], parts[3]);
}

std::optional<IpAddress> parse_ipv6(std::string_view text) {
  // Groups before and after the "::" (if any), as 16-bit values.
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  bool compressed = false;
  std::size_t pos = 0;
  // A leading "::" opens the compressed run at once; a single leading ':' can never start a valid
  // address.
  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    compressed = true;
    pos = 2;
  } else if (!text.empty() && text[0] == ':') {
    return std::nullopt;
  }
  while (pos < text.size()) {
    std::vector<std::uint16_t>& groups = compressed ? tail : head;
    // A dotted IPv4 tail ends the address.
    const std::size_t next_colon = text.find(':', pos);
    const std::string_view piece = text.substr(
        pos, next_colon == std::string_view::npos ? std::string_view::npos : next_colon - pos);
    if (next_colon == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      const auto v4 = parse_ipv4(piece);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<std::uint16_t>(v4->bytes[0] << 8 | v4->bytes[1]));
      groups.push_back(static_cast<std::uint16_t>(v4->bytes[2] << 8 | v4->bytes[3]));
      pos = text.size();
      break;
    }
    // An empty piece arises from a third colon, as in "1:::2", and a piece of more than four hex
    // digits would not fit 16 bits.
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      const int h = hex_value(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(h);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    pos += piece.size();
    if (pos == text.size()) break;
    // At a colon: "::" starts the compressed run, ":" separates groups.
    ++pos;
    if (pos < text.size() && text[pos] == ':') {
      if (compressed) return std::nullopt;
      compressed = true;
      ++pos;
    } else if (pos == text.size()) {
      return std::nullopt;  // a lone trailing colon
    }
  }
  const std::size_t total = head.size() + tail.size();
  // With "::" there can be at most 7 explicit groups, because the run stands for at least one zero
  // group; without it there must be exactly 8.
  if (compressed ? total > 7 : total != 8) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t g = 0;
  for (std::uint16_t v : head) {
    bytes[2 * g] = static_cast<std::uint8_t>(v >> 8);
    bytes[2 * g + 1] = static_cast<std::uint8_t>(v);
    ++g;
  }
  // The tail is written right-aligned, so the groups the "::" stands for stay zero from bytes{}.
  g = 8 - tail.size();
  for (std::uint16_t v : tail) {
    bytes[2 * g] = static_cast<std::uint8_t>(v >> 8);
    bytes[2 * g + 1] = static_cast<std::uint8_t>(v);
    ++g;
  }
  return IpAddress::v6(bytes);
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // Dotted text is tried as IPv4 first; everything else, including an IPv4-mapped form, goes to
  // parse_ipv6.
  if (auto v4 = parse_ipv4(text)) return v4;
  return parse_ipv6(text);
}

}  // namespace tandel::sandbox::policy
