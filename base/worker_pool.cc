#include "base/worker_pool.h"

#include <algorithm>
#include <deque>
#include <string>
#include <system_error>
#include <thread>

#include "base/mutex.h"

namespace tandel::base {
namespace internal {

namespace {

struct WorkerQueues {
  Mutex mu;
  // The owner pushes and pops at the back; thieves take the front.
  std::deque<Job*> local ABSL_GUARDED_BY(mu);
  std::deque<Job*> broadcasts ABSL_GUARDED_BY(mu);  // jobs for this worker alone
};

}  // namespace

struct PoolState {
  PoolState(std::size_t n, int exit_status)
      : size(n), invariant_exit_status(exit_status), queues(new WorkerQueues[n]) {}

  const std::size_t size;
  const int invariant_exit_status;
  std::unique_ptr<WorkerQueues[]> queues;

  Mutex injected_mu;
  std::deque<Job*> injected ABSL_GUARDED_BY(injected_mu);

  // Every event a thread may wait for (new work, a finished job, shutdown)
  // bumps the epoch; a waiter sleeps until it moves. The epoch and the flag
  // are atomics read without a lock; sleep_mu guards no data of its own, it
  // only orders a notify() after a sleeper's last look at what it waits for.
  std::atomic<std::uint64_t> epoch{0};
  Mutex sleep_mu;
  CondVar sleep_cv;
  std::atomic<bool> terminating{false};
};

namespace {

struct CurrentWorker {
  PoolState* pool = nullptr;
  std::size_t index = 0;
};
thread_local CurrentWorker current;

// The caller holds the lock of `queue`.
Job* pop_front(std::deque<Job*>& queue) {
  if (queue.empty()) return nullptr;
  Job* job = queue.front();
  queue.pop_front();
  return job;
}

Job* find_work(PoolState& pool, std::size_t index) {
  WorkerQueues& own = pool.queues[index];
  {
    MutexLock lock(own.mu);
    if (!own.local.empty()) {
      Job* job = own.local.back();
      own.local.pop_back();
      return job;
    }
    if (!own.broadcasts.empty()) {
      Job* job = own.broadcasts.front();
      own.broadcasts.pop_front();
      return job;
    }
  }
  {
    MutexLock lock(pool.injected_mu);
    if (Job* job = pop_front(pool.injected)) return job;
  }
  for (std::size_t k = 1; k < pool.size; ++k) {
    WorkerQueues& victim = pool.queues[(index + k) % pool.size];
    MutexLock lock(victim.mu);
    if (Job* job = pop_front(victim.local)) return job;
  }
  return nullptr;
}

// Sleeps until `wake()` holds; it is checked under the sleep lock, so a
// notify() that follows a change it looks at is never missed.
template <typename Wake>
void sleep_until(PoolState& pool, Wake wake) {
  MutexLock lock(pool.sleep_mu);
  while (!wake()) pool.sleep_cv.wait(pool.sleep_mu);
}

bool epoch_moved(PoolState& pool, std::uint64_t seen) {
  return pool.epoch.load(std::memory_order_acquire) != seen;
}

void worker_main(std::shared_ptr<PoolState> pool, std::size_t index) {
  current = {pool.get(), index};
  for (;;) {
    std::uint64_t seen = pool->epoch.load(std::memory_order_acquire);
    if (Job* job = find_work(*pool, index)) {
      job->run(job);
      continue;
    }
    if (pool->terminating.load(std::memory_order_acquire)) break;
    sleep_until(*pool, [&] { return epoch_moved(*pool, seen); });
  }
  current = {};
}

void check_running(PoolState& pool) {
  if (pool.terminating.load(std::memory_order_acquire)) {
    tandel::fatal_invariant("worker pool used after shutdown", pool.invariant_exit_status);
  }
}

}  // namespace

void notify(PoolState* pool) {
  pool->epoch.fetch_add(1, std::memory_order_acq_rel);
  // Taking the lock orders this wake-up after any waiter's check of the epoch.
  { MutexLock lock(pool->sleep_mu); }
  pool->sleep_cv.notify_all();
}

void notify_current() { notify(current.pool); }

}  // namespace internal

using internal::Job;
using internal::PoolState;

tandel::Result<std::unique_ptr<WorkerPool>> WorkerPool::create(std::size_t threads,
                                                               int invariant_exit_status) {
  threads = std::max<std::size_t>(threads, 1);
  auto state = std::make_shared<PoolState>(threads, invariant_exit_status);
  std::vector<std::thread> started;
  started.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      started.emplace_back(internal::worker_main, state, i);
    } catch (const std::system_error& e) {
      state->terminating.store(true, std::memory_order_release);
      internal::notify(state.get());
      for (std::thread& thread : started) thread.join();
      // The same text as the platform's error texts: the system's message and its code.
      return tandel::Error(
          tandel::ErrorCode::kResourceExhausted,
          e.code().message() + " (os error " + std::to_string(e.code().value()) + ")");
    }
  }
  return std::unique_ptr<WorkerPool>(new WorkerPool(std::move(state), std::move(started)));
}

std::size_t WorkerPool::default_size() {
  std::size_t n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n, 1, 65535);
}

WorkerPool::WorkerPool(std::shared_ptr<PoolState> state, std::vector<std::thread> threads)
    : state_(std::move(state)), threads_(std::move(threads)) {}

WorkerPool::~WorkerPool() {
  shutdown();
  for (std::thread& thread : threads_) {
    // A pool ended by one of its own jobs cannot wait for that worker: it
    // ends on its own once the job returns, holding its share of the state.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

std::size_t WorkerPool::size() const { return state_->size; }

void WorkerPool::shutdown() {
  state_->terminating.store(true, std::memory_order_release);
  internal::notify(state_.get());
}

std::optional<std::size_t> WorkerPool::current_thread_index() const {
  if (internal::current.pool == state_.get()) return internal::current.index;
  return std::nullopt;
}

void WorkerPool::inject_and_wait(Job* job, const std::atomic<bool>& done) {
  internal::check_running(*state_);
  {
    MutexLock lock(state_->injected_mu);
    state_->injected.push_back(job);
  }
  internal::notify(state_.get());
  wait_until([&] { return done.load(std::memory_order_acquire); });
}

void WorkerPool::push_local(Job* job) {
  auto& own = state_->queues[internal::current.index];
  {
    MutexLock lock(own.mu);
    own.local.push_back(job);
  }
  internal::notify(state_.get());
}

bool WorkerPool::take_back_local(Job* job) {
  auto& own = state_->queues[internal::current.index];
  MutexLock lock(own.mu);
  auto it = std::find(own.local.rbegin(), own.local.rend(), job);
  if (it == own.local.rend()) return false;
  own.local.erase(std::next(it).base());
  return true;
}

void WorkerPool::push_broadcast(Job* const* jobs) {
  internal::check_running(*state_);
  for (std::size_t i = 0; i < state_->size; ++i) {
    auto& queues = state_->queues[i];
    MutexLock lock(queues.mu);
    queues.broadcasts.push_back(jobs[i]);
  }
  internal::notify(state_.get());
}

void WorkerPool::wait_until_impl(bool (*ready)(const void*), const void* arg) {
  PoolState& pool = *state_;
  if (internal::current.pool != &pool) {
    internal::sleep_until(pool, [&] { return ready(arg); });
    return;
  }
  const std::size_t index = internal::current.index;
  for (;;) {
    std::uint64_t seen = pool.epoch.load(std::memory_order_acquire);
    if (ready(arg)) return;
    if (Job* job = internal::find_work(pool, index)) {
      job->run(job);
      continue;
    }
    internal::sleep_until(pool, [&] { return internal::epoch_moved(pool, seen) || ready(arg); });
  }
}

}  // namespace tandel::base
