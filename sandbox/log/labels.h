// Texts the sandbox writes about destinations without revealing them: the
// label sanitiser, SHA-256 digests, the session id, the log's host form and
// timestamps; and the one way diagnostics reach standard error.
//
// Every function here is pure or reads only the clock and the process id; any
// thread may call them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tandel::sandbox::log {

// Keeps ASCII letters, digits and `*` `-` `.` `_`; every other character (a
// Unicode scalar value, or one byte that is not UTF-8) becomes one `_`. The
// empty text gives "_".
std::string sanitize_label(std::string_view text);

// The SHA-256 digest of `text` as 64 lowercase hexadecimal digits.
std::string digest_hex(std::string_view text);

// "sbx-" + the process id + "-" + milliseconds since 1970-01-01 UTC (0 when
// the clock reads earlier).
std::string new_session_id();

// The host as the decision log shows it: trimmed, what follows the last "@",
// the inside of "[...]" or the text before a last ":" that only digits (or
// nothing) follow, trimmed again, trailing dots removed, lower-cased.
std::string normalize_log_host(std::string_view host);

// RFC 3339 in UTC with a "+00:00" offset; the fraction has no digits, 3, 6 or
// 9 as the time's nanoseconds need.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// Writes `line` and a line feed to standard error in one write.
void write_stderr_line(std::string_view line);

}  // namespace tandel::sandbox::log
