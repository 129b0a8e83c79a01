#include "sandbox/proxy/lookup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tandel::sandbox::proxy {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their thread until released, as lookups of names that
// never answer do.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(LookupPool, GrowsPastManyBlockedLookupsUpToItsBound) {
  // 200 lookups that hang do not hold up the next one.
  constexpr int kHanging = 200;
  LookupPool pool;
  Gate gate;
  for (int i = 0; i < kHanging; ++i) pool.post([&] { gate.wait(); });
  ASSERT_TRUE(gate.wait_for_waiting(kHanging));
  std::atomic<bool> ran{false};
  pool.post([&] { ran = true; });
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran);
  EXPECT_GE(pool.threads(), static_cast<std::size_t>(kHanging));
  gate.open();
  pool.shutdown();
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(LookupPool, BeyondTheBoundJobsWaitAndIdleThreadsEnd) {
  LookupPool pool(3, std::chrono::milliseconds(50));
  Gate gate;
  for (int i = 0; i < 3; ++i) pool.post([&] { gate.wait(); });
  ASSERT_TRUE(gate.wait_for_waiting(3));
  std::atomic<bool> ran{false};
  pool.post([&] { ran = true; });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool.threads(), 3u);
  gate.open();
  for (int i = 0; i < 500 && (!ran || pool.threads() > 0); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran);
  EXPECT_EQ(pool.threads(), 0u);  // idle past their time, the threads ended
}

// A request that is gone before its lookup starts gets none: neither when it
// was cancelled before asking, nor when it was cancelled while its lookup
// waited for a thread.
TEST(Lookup, DepartedRequestsStartNoLookup) {
  boost::asio::io_context context;
  LookupPool pool(1);
  Gate gate;
  pool.post([&] { gate.wait(); });  // the only thread is busy
  ASSERT_TRUE(gate.wait_for_waiting(1));
  RequestCancel before;
  before.cancel();
  RequestCancel queued;
  std::vector<std::vector<policy::IpAddress>> results;
  auto ask = [&](RequestCancel& cancel) -> boost::asio::awaitable<void> {
    results.push_back(co_await resolve_host_ips(pool, "localhost", 80, &cancel));
  };
  boost::asio::co_spawn(context, ask(before), boost::asio::detached);
  boost::asio::co_spawn(context, ask(queued), boost::asio::detached);
  context.run_for(100ms);  // both have asked
  queued.cancel();
  gate.open();
  context.restart();
  context.run();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].empty());
  EXPECT_TRUE(results[1].empty());
  EXPECT_EQ(pool.lookups_started(), 0u);
}

}  // namespace
}  // namespace tandel::sandbox::proxy
