// IP addresses as the policy sees them: a family and 4 or 16 bytes, read from
// and written as text without any system call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandel::sandbox::policy {

struct IpAddress {
  enum class Family : std::uint8_t { kV4, kV6 };

  Family family = Family::kV4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);

  bool is_v4() const { return family == Family::kV4; }
  std::size_t size() const { return is_v4() ? 4 : 16; }
  // The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
  std::optional<IpAddress> mapped_v4() const;
  // 0.0.0.0 or ::.
  bool is_unspecified() const;

  // Dotted decimal, or the RFC 5952 form (lowercase, longest run of two or
  // more zero groups as "::", the first of equal runs; IPv4-mapped addresses as
  // "::ffff:" and the dotted IPv4 part).
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Four decimal numbers 0 to 255 without leading zeros, separated by dots.
std::optional<IpAddress> parse_ipv4(std::string_view text);
// The text forms of RFC 4291: hexadecimal groups, at most one "::", an
// optional dotted IPv4 tail; no brackets, no zone index.
std::optional<IpAddress> parse_ipv6(std::string_view text);
// parse_ipv4, else parse_ipv6.
std::optional<IpAddress> parse_ip_address(std::string_view text);

}  // namespace tandel::sandbox::policy
