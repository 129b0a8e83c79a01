/*
 * Checks that raising the open-file limit never lowers it and reports the limit then in force, and
 * on POSIX that a lowered soft descriptor limit is lifted to the hard one.
 */
#include "platform/limits.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace tandel::platform {
namespace {

TEST(Limits, RaisingNeverLowersAndReportsTheLimitInForce) {
  const std::uint64_t before = open_file_limit();
  const std::uint64_t raised = raise_open_file_limit();
  EXPECT_GT(raised, 0u);
  EXPECT_GE(raised, before);
  EXPECT_EQ(raised, open_file_limit());
  // Asking again changes nothing.
  EXPECT_EQ(raise_open_file_limit(), raised);
}

#ifndef _WIN32
TEST(Limits, SoftDescriptorLimitRisesToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 64)
    GTEST_SKIP() << "no finite hard limit";
  rlimit lowered = saved;
  lowered.rlim_cur = 32;
  // The soft limit is lowered to 32 so that the raise can be seen: afterwards it must equal the
  // hard limit.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(open_file_limit(), 32u);
  EXPECT_EQ(raise_open_file_limit(), static_cast<std::uint64_t>(saved.rlim_max));
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  // Restores the saved limits.
  setrlimit(RLIMIT_NOFILE, &saved);
}
#endif

}  // namespace
}  // namespace tandel::platform
