/*
 * gtest cases for the head functions, mostly table-driven. Each row runs one RequestHead through
 * the function and compares the whole ProxyTarget or the exact error message. One test also covers
 * detect_wire_protocol on prefixes of the HTTP/2 preface.
 */
#include "sandbox/proxy/http/request_head.h"

#include <gtest/gtest.h>

#include "sandbox/proxy/http/authority.h"
#include "sandbox/proxy/http/preface.h"

namespace tandel::sandbox::proxy::http {
namespace {

// Every head built here is version 11; no test below varies the version.
RequestHead head(std::string method, std::string target, HeaderList fields = {}) {
  return RequestHead{std::move(method), std::move(target), 11, std::move(fields)};
}

// The rows cover scheme case folding, the 80 and 443 defaults (ftp also gets 80), the first of two
// Host fields winning, brackets removed from an IPv6 host, and "/" for authority form and an empty
// path.
TEST(ResolvePlainTarget, AbsoluteAuthorityAndOriginForms) {
  struct Case {
    RequestHead request;
    ProxyTarget want;
  };
  const Case cases[] = {
      {head("GET", "http://Example.com/a?b=1"), {"http", "Example.com", 80, "/a?b=1"}},
      {head("GET", "HTTP://example.com/"), {"http", "example.com", 80, "/"}},
      {head("GET", "https://example.com/"), {"https", "example.com", 443, "/"}},
      {head("GET", "ftp://example.com/"), {"ftp", "example.com", 80, "/"}},
      {head("GET", "/", {{"Host", "example.com:8080"}}), {"http", "example.com", 8080, "/"}},
      {head("GET", "/x", {{"host", "a.test"}, {"Host", "b.test"}}), {"http", "a.test", 80, "/x"}},
      {head("GET", "http://[::1]:8080/x"), {"http", "::1", 8080, "/x"}},
      {head("GET", "example.com:8080"), {"http", "example.com", 8080, "/"}},
      {head("GET", "http://example.com"), {"http", "example.com", 80, "/"}},
      {head("GET", "http://example.com?q"), {"http", "example.com", 80, "/?q"}},
      {head("GET", "http://example.com:8080?q=1"), {"http", "example.com", 8080, "/?q=1"}},
      {head("GET", "http://example.com:8080#frag"), {"http", "example.com", 8080, "/"}},
      {head("GET", "http://example.com/p?q#f?g"), {"http", "example.com", 80, "/p?q"}},
      {head("GET", "/p#f", {{"Host", "a.test"}}), {"http", "a.test", 80, "/p"}},
      {head("OPTIONS", "*", {{"Host", "a.test"}}), {"http", "a.test", 80, "*"}},
  };
  // SCOPED_TRACE labels a failure with the target. ASSERT_TRUE returns from the whole test, so one
  // failing row hides the rows after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.target);
    Result<ProxyTarget> got = resolve_plain_target(c.request);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ResolvePlainTarget, UnusableDestinations) {
  struct Case {
    RequestHead request;
    std::string error;
  };
  // Messages are compared without the "proxy request error: " prefix. "[::1" and "h:99999" fail
  // inside split_host_port, so their text is that function's. Userinfo is refused both in a Host
  // field and in an absolute target.
  const Case cases[] = {
      {head("GET", "/"), "missing host header"},
      {head("GET", "/", {{"Host", "caf\xC3\xA9.test"}}), "failed to convert header to a str"},
      {head("GET", "/", {{"Host", "exa mple.com"}}), "invalid host"},
      {head("GET", "/", {{"Host", "evil.test/path"}}), "invalid host"},
      {head("GET", "/", {{"Host", "user@intranet"}}), "invalid host"},
      {head("GET", "http://user@intranet/"), "invalid host"},
      {head("GET", "/", {{"Host", "[::1"}}), "invalid IPv6 host"},
      {head("GET", "/", {{"Host", "h:99999"}}), "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.target);
    Result<ProxyTarget> got = resolve_plain_target(c.request);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(ConnectTarget, AuthorityOrNothing) {
  // A path-only CONNECT target has no authority, so nullopt is expected rather than an error.
  EXPECT_FALSE(connect_target(head("CONNECT", "/just/a/path")).has_value());
  auto ok = connect_target(head("CONNECT", "example.com"));
  ASSERT_TRUE(ok.has_value() && ok->ok());
  EXPECT_EQ(**ok, (HostPort{"example.com", 443}));
  auto v6 = connect_target(head("CONNECT", "[::1]:8443"));
  ASSERT_TRUE(v6.has_value() && v6->ok());
  EXPECT_EQ(**v6, (HostPort{"::1", 8443}));
  auto bad = connect_target(head("CONNECT", "[::1"));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->error().message(), "invalid IPv6 host");
  // Userinfo is refused for CONNECT too, through the same is_plain_authority check.
  auto user = connect_target(head("CONNECT", "user@example.com:443"));
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->error().message(), "invalid host");
}

TEST(BuildForwardHead, DropsHopByHopAndSetsHost) {
  // The request holds every always-hop-by-hop name, an X-Trace that its Connection line lists, and
  // Content-Length and Expect. Only User-Agent and Accept should survive, in order, followed by
  // the appended host.
  RequestHead in = head("POST", "http://Example.com/a?b=1",
                        {{"User-Agent", "t"},
                         {"Proxy-Authorization", "Basic c2VjcmV0"},
                         {"Proxy-Connection", "keep-alive"},
                         {"Connection", "keep-alive, X-Trace"},
                         {"X-Trace", "1"},
                         {"Keep-Alive", "timeout=5"},
                         {"TE", "trailers"},
                         {"Transfer-Encoding", "chunked"},
                         {"Upgrade", "websocket"},
                         {"Content-Length", "3"},
                         {"Expect", "100-continue"},
                         {"Accept", "*/*"}});
  Result<ProxyTarget> target = resolve_plain_target(in);
  ASSERT_TRUE(target.ok());
  Result<RequestHead> out = build_forward_head(in, *target);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->method, "POST");
  EXPECT_EQ(out->target, "/a?b=1");
  // The host keeps its case, and the port is written even when it is the default:
  // "Example.com:80".
  EXPECT_EQ(out->fields,
            (HeaderList{{"User-Agent", "t"}, {"Accept", "*/*"}, {"host", "Example.com:80"}}));

  // An existing "Host" keeps its spelling and first place, and the later "host: x" is removed.
  RequestHead with_host = head("GET", "/", {{"Host", "example.com"}, {"A", "1"}, {"host", "x"}});
  out = build_forward_head(with_host, *resolve_plain_target(with_host));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->fields, (HeaderList{{"Host", "example.com:80"}, {"A", "1"}}));

  RequestHead v6 = head("GET", "http://[::1]:8080/x");
  out = build_forward_head(v6, *resolve_plain_target(v6));
  ASSERT_TRUE(out.ok());
  // The bracketed form comes back in the Host field, so "::1" with 8080 is sent as "[::1]:8080".
  EXPECT_EQ(out->fields, (HeaderList{{"host", "[::1]:8080"}}));
}

TEST(BuildForwardHead, RejectsWhatNoUriHolds) {
  RequestHead in = head("GET", "/");
  // A ProxyTarget is passed directly, bypassing resolve_plain_target. A host that already has
  // brackets is expected to fail as "invalid authority", not as a bad character.
  EXPECT_EQ(build_forward_head(in, {"http", "exa mple.com", 80, "/"}).error().message(),
            "invalid uri character");
  EXPECT_EQ(build_forward_head(in, {"http", "h", 80, "/a b"}).error().message(),
            "invalid uri character");
  EXPECT_EQ(build_forward_head(in, {"http", "[::1]", 80, "/"}).error().message(),
            "invalid authority");
}

TEST(DetectWireProtocol, DecidesAtTheFirstDifferentByte) {
  // kNeedMore while the input is a proper prefix of the preface. kHttp1 as soon as one byte
  // differs: "PRI * HTTP/1.1" differs at the "1". Bytes after a full preface do not change kHttp2.
  EXPECT_EQ(detect_wire_protocol(""), WireProtocol::kNeedMore);
  EXPECT_EQ(detect_wire_protocol("P"), WireProtocol::kNeedMore);
  EXPECT_EQ(detect_wire_protocol("PRI * HTTP/2.0\r\n"), WireProtocol::kNeedMore);
  EXPECT_EQ(detect_wire_protocol("G"), WireProtocol::kHttp1);
  EXPECT_EQ(detect_wire_protocol("PUT / HTTP/1.0\r\n\r\n"), WireProtocol::kHttp1);
  EXPECT_EQ(detect_wire_protocol("PRI * HTTP/1.1\r\n"), WireProtocol::kHttp1);
  EXPECT_EQ(detect_wire_protocol(kHttp2Preface), WireProtocol::kHttp2);
  EXPECT_EQ(detect_wire_protocol(std::string(kHttp2Preface) + "\x00\x00"), WireProtocol::kHttp2);
}

}  // namespace
}  // namespace tandel::sandbox::proxy::http
