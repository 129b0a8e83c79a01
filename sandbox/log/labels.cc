/*
 * Builds the texts the decision log writes about destinations: sanitised labels, hexadecimal
 * SHA-256 digests, session ids, the log's host form and RFC 3339 timestamps. It also holds the
 * single-write helper for diagnostics on standard error. The functions do not depend on one
 * another; normalize_log_host reuses the policy code's white-space trimming, trailing-dot
 * stripping and lower-casing.
 */
#include "sandbox/log/labels.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/digest.h"
#include "platform/platform.h"
#include "sandbox/policy/host_text.h"

namespace tandel::sandbox::log {

std::string sanitize_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '*' || c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(c);
      ++pos;
      continue;
    }
    char32_t cp = 0;
    // On success decode_utf8 has already moved pos past the whole character. On failure one byte
    // is skipped, so each bad byte yields its own underscore and the loop always advances.
    if (!base::decode_utf8(text, pos, cp)) ++pos;
    out.push_back('_');
  }
  if (out.empty()) out.push_back('_');
  return out;
}

std::string digest_hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(platform::kSha256Bytes * 2);
  for (std::uint8_t byte : platform::sha256(text)) {
    // The high nibble comes first, so the byte 0xab gives "ab".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

std::string new_session_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock reading before 1970 gives a negative count, which is written as 0.
  return fmt::format("sbx-{}-{}", platform::current_process_id(), millis < 0 ? 0 : millis);
}

std::string normalize_log_host(std::string_view host) {
  std::string_view text = base::trim_unicode_white_space(host);
  // Taking the last "@" drops everything up to it, including earlier "@" signs.
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
    text = text.substr(at + 1);
  }
  if (!text.empty() && text.front() == '[') {
    if (const std::size_t close = text.find(']'); close != std::string_view::npos) {
      text = text.substr(1, close - 1);
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    bool digits = true;
    // An empty tail leaves digits true, so "example.com:" loses its colon.
    for (std::size_t i = colon + 1; i < text.size(); ++i)
      digits = digits && text[i] >= '0' && text[i] <= '9';
    if (digits) text = text.substr(0, colon);
  }
  // Trimming again removes white space that sat before the cut-off port or inside the brackets.
  text = policy::strip_trailing_dots(base::trim_unicode_white_space(text));
  return policy::unicode_lower(text);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  // Flooring to days, rather than truncating, keeps in_day non-negative for times before 1970, so
  // those fall on the earlier date.
  const auto day_point = floor<days>(since_epoch);
  const year_month_day date{sys_days{day_point}};
  const auto in_day = since_epoch - day_point;
  const hh_mm_ss<nanoseconds> clock{in_day};
  const long long nanos = clock.subseconds().count();
  std::string fraction;
  // A whole second gets no fraction at all.
  if (nanos == 0) {
  } else if (nanos % 1000000 == 0) {
    fraction = fmt::format(".{:03}", nanos / 1000000);
  } else if (nanos % 1000 == 0) {
    fraction = fmt::format(".{:06}", nanos / 1000);
  } else {
    fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     fraction);
}

void write_stderr_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  // Line and line feed go out in one fwrite, and the flush follows at once.
  std::fwrite(buffer.data(), 1, buffer.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tandel::sandbox::log
