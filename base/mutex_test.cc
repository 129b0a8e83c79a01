#include "base/mutex.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tandel::base {
namespace {

// Whether another thread finds `mu` taken. A try_lock from the owning thread
// would not tell, so the probe runs on a thread of its own.
bool held_elsewhere(Mutex& mu) {
  bool taken = false;
  std::thread([&] {
    if (mu.try_lock()) {
      mu.unlock();
    } else {
      taken = true;
    }
  }).join();
  return taken;
}

TEST(MutexLockTest, HoldsForItsScopeAndLetsGoForAStretchInside) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_TRUE(held_elsewhere(mu));
    lock.unlock();
    EXPECT_FALSE(held_elsewhere(mu));
    lock.lock();
    EXPECT_TRUE(held_elsewhere(mu));
  }
  EXPECT_FALSE(held_elsewhere(mu));
  {
    // Let go before the end of the scope: the destructor leaves it alone.
    MutexLock lock(mu);
    lock.unlock();
  }
  EXPECT_FALSE(held_elsewhere(mu));
}

TEST(MutexLockTest, AdoptsAMutexTakenByTryLock) {
  Mutex mu;
  if (!mu.try_lock()) FAIL() << "a free mutex was not taken";
  {
    MutexLock lock(mu, kAdoptLock);
    EXPECT_TRUE(held_elsewhere(mu));
  }
  EXPECT_FALSE(held_elsewhere(mu));
}

// The waiter must let the mutex go while it sleeps (else the setter could not
// take it) and hold it again when wait returns.
TEST(CondVarTest, WaitReleasesTheMutexAndTakesItBack) {
  Mutex mu;
  CondVar changed;
  int stage = 0;  // guarded by mu
  std::thread other([&] {
    MutexLock lock(mu);
    while (stage != 1) changed.wait(mu);
    stage = 2;
    lock.unlock();
    changed.notify_all();
  });
  {
    MutexLock lock(mu);
    stage = 1;
    changed.notify_all();
    while (stage != 2) changed.wait(mu);
    EXPECT_TRUE(held_elsewhere(mu));
  }
  other.join();
  EXPECT_FALSE(held_elsewhere(mu));
}

// A wait that reaches its deadline says so and still holds the mutex.
TEST(CondVarTest, WaitUntilGivesUpAtTheDeadlineHoldingTheMutex) {
  Mutex mu;
  CondVar never;
  MutexLock lock(mu);
  EXPECT_FALSE(never.wait_until(mu, std::chrono::steady_clock::now()));
  EXPECT_TRUE(held_elsewhere(mu));
}

}  // namespace
}  // namespace tandel::base
