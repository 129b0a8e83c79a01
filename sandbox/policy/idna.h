// Internationalised host names in the ASCII form clients send.
//
// Clients (browsers, curl, git, package tools) turn a name such as
// "bücher.test" into "xn--bcher-kva.test" before it reaches the proxy, so rules
// and hosts are compared in that form, and a name that arrives in Unicode is
// looked up in it. The conversion is IDNA2008 with UTS #46 processing,
// non-transitional (ß and ς stay letters of their own, as browsers and curl
// keep them) with NFC-normalised input, done by libidn2 on every target, so
// both builds give the same answers. Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandel::sandbox::policy {

// Whether every byte of `text` is ASCII.
bool is_ascii(std::string_view text);

// The ASCII form of `host`: each "."-separated label that holds a non-ASCII
// byte is Unicode lower-cased and converted; every ASCII label is kept exactly
// as it is, so an ASCII host comes back unchanged. A converted label may map to
// more than one label (U+3002 is a full stop) and keeps any dot it ends in.
// Nothing when a label cannot be converted: not UTF-8, a NUL, a character
// IDNA2008 disallows, a label that maps to nothing.
std::optional<std::string> idna_ascii_host(std::string_view host);

// As idna_ascii_host, but a label that cannot be converted is kept as it is,
// so that the rest of the name still meets the rules: a host compared with
// rules, where "☃.bücher.test" must still fall under "*.bücher.test".
std::string idna_ascii_labels(std::string_view host);

}  // namespace tandel::sandbox::policy
