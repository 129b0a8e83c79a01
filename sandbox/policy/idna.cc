#include "sandbox/policy/idna.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <idn2.h>

#include "sandbox/policy/host_text.h"

namespace tandel::sandbox::policy {
namespace {

// What curl tries first and what browsers do (the URL standard's domain to
// ASCII, non-transitional).
constexpr int kIdnaFlags = IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL;

struct Idn2Free {
  void operator()(char* text) const { idn2_free(text); }
};

std::optional<std::string> convert_label(std::string_view label) {
  // Lower-cased first, as rules and hosts are before they are compared, so a
  // rule's text and the host it names convert alike.
  const std::string lowered = unicode_lower(label);
  // libidn2 reads up to a NUL: "ü\0.x" must not convert as "ü".
  if (lowered.find('\0') != std::string::npos) return std::nullopt;
  char* raw = nullptr;
  const int status = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(lowered.c_str()),
                                    reinterpret_cast<std::uint8_t**>(&raw), kIdnaFlags);
  const std::unique_ptr<char, Idn2Free> converted(raw);
  if (status != IDN2_OK || converted == nullptr || *converted == '\0') return std::nullopt;
  return std::string(converted.get());
}

// `host` with each label that holds a non-ASCII byte converted; a label that
// cannot be is kept as it is and clears `all_converted`.
std::string convert_labels(std::string_view host, bool& all_converted) {
  all_converted = true;
  if (is_ascii(host)) return std::string(host);
  std::string out;
  out.reserve(host.size() + 8);
  for (;;) {
    const std::size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    std::optional<std::string> converted;
    if (!is_ascii(label)) {
      converted = convert_label(label);
      all_converted = all_converted && converted.has_value();
    }
    out += converted ? std::string_view(*converted) : label;
    if (dot == std::string_view::npos) return out;
    out.push_back('.');
    host.remove_prefix(dot + 1);
  }
}

}  // namespace

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::optional<std::string> idna_ascii_host(std::string_view host) {
  bool all_converted = true;
  std::string out = convert_labels(host, all_converted);
  if (!all_converted) return std::nullopt;
  return out;
}

std::string idna_ascii_labels(std::string_view host) {
  bool all_converted = true;
  return convert_labels(host, all_converted);
}

}  // namespace tandel::sandbox::policy
