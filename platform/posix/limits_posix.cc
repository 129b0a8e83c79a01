/*
 * Reads the process's limit on open file descriptors, and can raise it as far as the hard limit
 * allows. An unlimited value is reported as UINT64_MAX and a failed query as 0.
 */
#include <sys/resource.h>

#include "platform/limits.h"

namespace tandel::platform {
namespace {

std::uint64_t as_count(rlim_t value) {
  if (value == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // The limit is raised only when the soft limit is finite and below the hard one. For example,
  // soft 1024 with hard 524288 asks for 524288. If that request is refused, 1024 is returned.
  if (limit.rlim_cur != RLIM_INFINITY &&
      (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur < limit.rlim_max)) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // Some systems refuse an unlimited or very large soft limit: keep what is.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return as_count(limit.rlim_cur);
}

std::uint64_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return as_count(limit.rlim_cur);
}

}  // namespace tandel::platform
