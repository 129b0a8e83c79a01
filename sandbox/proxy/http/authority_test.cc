/*
 * Pins the three authority functions against tables of inputs and expected results. Each split
 * case runs with default port 443 and compares either the HostPort or the exact error message. The
 * other two tests check whole output strings and a yes or no for each text.
 */
#include "sandbox/proxy/http/authority.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tandel::sandbox::proxy::http {
namespace {

// An empty want means the case must fail, and error then holds the exact message expected.
struct SplitCase {
  std::string authority;
  std::optional<HostPort> want;
  std::string error;
};

TEST(SplitHostPort, FormsClientsSend) {
  // The cases cover trimming, user information containing colons, brackets with junk after them,
  // leading zeros, port 0 and unbracketed IPv6 text. For the trimming case, the trailing non-ASCII
  // bytes are removed as white space.
  const SplitCase cases[] = {
      {"example.com:8443", HostPort{"example.com", 8443}, ""},
      {"example.com", HostPort{"example.com", 443}, ""},
      {" \t example.com:80 \xC2\xA0", HostPort{"example.com", 80}, ""},
      {"user@srv:8080", HostPort{"srv", 8080}, ""},
      {"us:er@srv:8080", HostPort{"srv", 8080}, ""},
      {"a@b@srv", HostPort{"srv", 443}, ""},
      {"user@", HostPort{"", 443}, ""},
      {"", HostPort{"", 443}, ""},
      {"   ", HostPort{"", 443}, ""},
      {"[::1]:8443", HostPort{"::1", 8443}, ""},
      {"[::1]", HostPort{"::1", 443}, ""},
      {"[::1]junk", HostPort{"::1", 443}, ""},
      {"[]:80", HostPort{"", 80}, ""},
      {"[::1]:+80", HostPort{"::1", 80}, ""},
      {"example.com:65535", HostPort{"example.com", 65535}, ""},
      {"example.com:0080", HostPort{"example.com", 80}, ""},
      {"example.com:0", HostPort{"example.com", 0}, ""},
      {"example.com:8a", HostPort{"example.com:8a", 443}, ""},
      {"example.com:+80", HostPort{"example.com:+80", 443}, ""},
      {"::1", HostPort{":", 1}, ""},
      {"2001:db8::1", HostPort{"2001:db8:", 1}, ""},
      {"fe80::1%eth0", HostPort{"fe80::1%eth0", 443}, ""},
      {"[::1", std::nullopt, "invalid IPv6 host"},
      {"[::1]:", std::nullopt, "cannot parse integer from empty string"},
      {"[::1]:abc", std::nullopt, "invalid digit found in string"},
      {"[::1]:-1", std::nullopt, "invalid digit found in string"},
      {"[::1]:+", std::nullopt, "invalid digit found in string"},
      {"[::1]:70000", std::nullopt, "number too large to fit in target type"},
      {"[::1]:99999999999999999999", std::nullopt, "number too large to fit in target type"},
      {"[::1]:7x0000", std::nullopt, "invalid digit found in string"},
      {"example.com:", std::nullopt, "cannot parse integer from empty string"},
      {"example.com:65536", std::nullopt, "number too large to fit in target type"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.authority);
    Result<HostPort> got = split_host_port(c.authority, 443);
    if (c.want) {
      // ASSERT returns from the whole test before a result or error that is not there gets read.
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(FormatAuthority, BracketsHostsWithColons) {
  EXPECT_EQ(format_authority("example.com", 443), "example.com:443");
  EXPECT_EQ(format_authority("::1", 443), "[::1]:443");
  EXPECT_EQ(format_authority("10.0.0.1", 80), "10.0.0.1:80");
  EXPECT_EQ(format_authority("", 80), ":80");
  // An already bracketed host is bracketed again, because format_authority adds brackets whenever
  // the host holds a colon.
  EXPECT_EQ(format_authority("[::1]", 80), "[[::1]]:80");
}

TEST(IsPlainAuthority, RejectsWhatCouldSmuggleAPathOrUser) {
  // The empty text counts as plain.
  for (std::string_view ok : {"example.com", "example.com:80", "[::1]:8080", "10.0.0.1", ""}) {
    EXPECT_TRUE(is_plain_authority(ok)) << ok;
  }
  // The three-byte view keeps its NUL byte, where a C string would end; the last two texts hold
  // bytes above ASCII.
  const std::vector<std::string_view> bad_texts = {
      "a/b",   "a?b",         "a#b",       "u@h",
      "a b",   "a\tb",        "a\r\nX: y", std::string_view("a\0b", 3),
      "a\x7f", "caf\xC3\xA9", "a\xC2\xA0"};
  for (std::string_view bad : bad_texts) {
    EXPECT_FALSE(is_plain_authority(bad)) << bad;
  }
}

}  // namespace
}  // namespace tandel::sandbox::proxy::http
