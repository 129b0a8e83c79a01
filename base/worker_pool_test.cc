#include "base/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tandel::base {
namespace {

constexpr int kInvariantExitStatus = 101;

std::unique_ptr<WorkerPool> make_pool(std::size_t threads) {
  auto pool = WorkerPool::create(threads, kInvariantExitStatus);
  EXPECT_TRUE(pool.ok());
  return std::move(pool).value();
}

// Sums 0..n-1 by splitting the range with nested joins down to single values.
std::uint64_t parallel_sum(WorkerPool& pool, std::uint64_t begin, std::uint64_t end) {
  if (end - begin == 1) return begin;
  const std::uint64_t mid = begin + (end - begin) / 2;
  auto [left, right] = pool.join([&] { return parallel_sum(pool, begin, mid); },
                                 [&] { return parallel_sum(pool, mid, end); });
  return left + right;
}

// A one-shot signal between threads.
class Signal {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class WorkerPoolTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  std::unique_ptr<WorkerPool> pool_ = make_pool(GetParam());
};

INSTANTIATE_TEST_SUITE_P(Sizes, WorkerPoolTest, ::testing::Values(1, 2, 3, 8));

TEST_P(WorkerPoolTest, InstallRunsOnAWorkerAndInlineFromOne) {
  EXPECT_EQ(pool_->size(), GetParam());
  EXPECT_FALSE(pool_->current_thread_index());
  auto [outer, inner] = pool_->install([&] {
    auto here = pool_->current_thread_index();
    auto nested = pool_->install([&] { return pool_->current_thread_index(); });
    return std::pair(here, nested);
  });
  ASSERT_TRUE(outer);
  EXPECT_LT(*outer, GetParam());
  EXPECT_EQ(inner, outer);

  int ran = 0;
  pool_->install([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST_P(WorkerPoolTest, NestedJoinsFromInsideAndOutside) {
  // From outside the pool the join moves onto a worker.
  auto [a, b] = pool_->join([] { return 1; }, [] { return std::string("b"); });
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, "b");
  constexpr std::uint64_t n = 5000;
  EXPECT_EQ(pool_->install([&] { return parallel_sum(*pool_, 0, n); }), n * (n - 1) / 2);
}

TEST_P(WorkerPoolTest, BroadcastRunsOncePerWorkerInOrder) {
  const auto from_outside =
      pool_->broadcast([&](std::size_t i) { return std::pair(i, pool_->current_thread_index()); });
  ASSERT_EQ(from_outside.size(), GetParam());
  for (std::size_t i = 0; i < from_outside.size(); ++i) {
    EXPECT_EQ(from_outside[i].first, i);
    EXPECT_EQ(from_outside[i].second, i);
  }
  // A worker that broadcasts runs its own share while it waits.
  const auto from_inside =
      pool_->install([&] { return pool_->broadcast([&](std::size_t i) { return i * 10; }); });
  ASSERT_EQ(from_inside.size(), GetParam());
  for (std::size_t i = 0; i < from_inside.size(); ++i) EXPECT_EQ(from_inside[i], i * 10);
}

// Every broadcast job is on its own thread at the same time: none finishes
// until all have started.
TEST_P(WorkerPoolTest, BroadcastJobsRunConcurrently) {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t started = 0;
  const auto ids = pool_->broadcast([&](std::size_t) {
    std::unique_lock lock(mu);
    if (++started == GetParam()) cv.notify_all();
    cv.wait(lock, [&] { return started == GetParam(); });
    return std::this_thread::get_id();
  });
  EXPECT_EQ(std::set(ids.begin(), ids.end()).size(), GetParam());
}

// The fork-join shape of a repository build: a producer on the joining worker
// and a broadcast of consumers offered to the others.
TEST_P(WorkerPoolTest, JoinWithBroadcastAsSecondHalf) {
  std::atomic<int> consumers{0};
  auto [produced, consumed] = pool_->install([&] {
    return pool_->join([] { return 42; },
                       [&] {
                         return pool_->broadcast([&](std::size_t i) {
                           consumers.fetch_add(1);
                           return i;
                         });
                       });
  });
  EXPECT_EQ(produced, 42);
  EXPECT_EQ(consumed.size(), GetParam());
  EXPECT_EQ(consumers.load(), static_cast<int>(GetParam()));
}

// With two or more workers, the offered half is taken by another worker while
// the first half is still running.
TEST(WorkerPool, JoinOffersSecondHalfToOtherWorkers) {
  auto pool = make_pool(2);
  Signal b_started;
  auto [a, b] = pool->join(
      [&] {
        b_started.wait();
        return pool->current_thread_index();
      },
      [&] {
        b_started.set();
        return pool->current_thread_index();
      });
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(WorkerPool, SizeIsAtLeastOne) {
  EXPECT_EQ(make_pool(0)->size(), 1u);
  EXPECT_GE(WorkerPool::default_size(), 1u);
  EXPECT_LE(WorkerPool::default_size(), 65535u);
}

TEST(WorkerPool, ShutdownReturnsWithoutWaiting) {
  auto pool = make_pool(4);
  EXPECT_EQ(pool->install([] { return 7; }), 7);
  pool->shutdown();
  pool.reset();
}

// Counts the worker threads that have run their thread-exit code to the end.
std::atomic<int> threads_ended{0};

struct EndOfThread {
  ~EndOfThread() {
    // A slow exit: the pool's owner must wait for it all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    threads_ended.fetch_add(1);
  }
};

TEST(WorkerPool, DestructionWaitsUntilEveryWorkerHasEnded) {
  // Exiting the process while a worker is still on its way out can hang the
  // exit on Windows, so the owner must be able to rely on this.
  threads_ended = 0;
  auto pool = make_pool(4);
  pool->broadcast([](std::size_t) {
    thread_local EndOfThread end;
    (void)end;
  });
  pool.reset();
  EXPECT_EQ(threads_ended.load(), 4);
}

TEST(WorkerPoolDeathTest, WorkAfterShutdownIsABrokenInvariant) {
  EXPECT_EXIT(
      {
        auto pool = make_pool(1);
        pool->shutdown();
        pool->install([] { return 0; });
      },
      ::testing::ExitedWithCode(101), "worker pool used after shutdown");
}

}  // namespace
}  // namespace tandel::base
