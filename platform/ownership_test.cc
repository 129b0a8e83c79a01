/*
 * Checks owned_by_current_user: a file this process wrote and path("") belong to its user, and a
 * missing path is an error. As root, a file given to another uid counts as root's own only when
 * SUDO_UID holds exactly that uid.
 */
#include "platform/ownership.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/file_io.h"
#include "platform/test_folder.h"

namespace tandel::platform {
namespace {

using OwnershipTest = TestFolder;

TEST_F(OwnershipTest, WhatThisProcessMadeIsItsUsersAndNothingIsAnError) {
  ASSERT_TRUE(write_file(path("file"), "x").ok());
  EXPECT_TRUE(owned_by_current_user(path("file")).value());
  EXPECT_TRUE(owned_by_current_user(path("")).value());
  EXPECT_FALSE(owned_by_current_user(path("missing")).ok());
}

#ifndef _WIN32
// Root's view, the one the tests run with: another user's file is not its
// own unless sudo was run by that user.
TEST_F(OwnershipTest, RootOwnsWhatTheUserWhoRanSudoOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  // Any uid other than root's serves here.
  constexpr uid_t kOther = 65534;
  ASSERT_TRUE(write_file(path("theirs"), "x").ok());
  ASSERT_EQ(::lchown(path("theirs").c_str(), kOther, kOther), 0);
  // The value is copied because setenv and unsetenv may invalidate the pointer that getenv
  // returned.
  const char* saved = std::getenv("SUDO_UID");
  const std::string kept = saved != nullptr ? saved : "";
  ::unsetenv("SUDO_UID");
  EXPECT_FALSE(owned_by_current_user(path("theirs")).value());
  // A different uid, the right uid followed by other text, and an empty value are each refused.
  for (const char* other_user : {"1000", "65534x", ""}) {
    ::setenv("SUDO_UID", other_user, 1);
    EXPECT_FALSE(owned_by_current_user(path("theirs")).value()) << other_user;
  }
  ::setenv("SUDO_UID", "65534", 1);
  EXPECT_TRUE(owned_by_current_user(path("theirs")).value());
  EXPECT_TRUE(owned_by_current_user(path("")).value());
  if (saved != nullptr) {
    ::setenv("SUDO_UID", kept.c_str(), 1);
  } else {
    ::unsetenv("SUDO_UID");
  }
}
#endif

}  // namespace
}  // namespace tandel::platform
