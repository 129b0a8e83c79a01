// A fixed-size pool of worker threads shared by every build of a run.
//
// Each worker has a local job queue that the others steal from, plus a queue of
// broadcast jobs meant for it alone; jobs from outside the pool go through a
// shared injection queue. A worker that must wait for a job it handed out keeps
// running other pool jobs meanwhile, so nested fork-join never idles a thread.
//
// Jobs must not throw: an exception leaving a job ends the process.
//
// Threading: every member may be called from any thread, the pool's own
// workers included. Each queue sits behind a lock of its own, never held while
// a job runs; waiting threads sleep on one further lock and condition
// variable, woken through an atomic epoch that every event bumps.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tandel::base {

namespace internal {

// What a job hands back: void becomes std::monostate so results can be stored.
template <typename F, typename... Args>
using ResultOf = std::conditional_t<std::is_void_v<std::invoke_result_t<F, Args...>>,
                                    std::monostate, std::invoke_result_t<F, Args...>>;

template <typename F, typename... Args>
ResultOf<F, Args...> call(F& f, Args... args) {
  if constexpr (std::is_void_v<std::invoke_result_t<F, Args...>>) {
    f(args...);
    return {};
  } else {
    return f(args...);
  }
}

struct PoolState;
// Wakes every sleeping worker and every thread waiting on a pool condition.
void notify(PoolState* pool);
// notify() for the pool of the calling worker.
void notify_current();

// A unit of work queued in the pool; `run` is called exactly once.
struct Job {
  void (*run)(Job*) noexcept;
};

// A job that lives on its owner's stack and signals `done` when it has run.
template <typename F>
struct StackJob : Job {
  explicit StackJob(F& f) : Job{&StackJob::execute}, fn(f) {}
  static void execute(Job* base) noexcept;
  F& fn;
  std::optional<ResultOf<F>> result;
  std::atomic<bool> done{false};
};

// One job of a broadcast: runs the shared function with its worker's index.
template <typename F>
struct BroadcastJob : Job {
  BroadcastJob() : Job{&BroadcastJob::execute} {}
  static void execute(Job* base) noexcept;
  F* fn = nullptr;
  std::size_t index = 0;
  std::optional<ResultOf<F, std::size_t>>* slot = nullptr;
  std::atomic<std::size_t>* remaining = nullptr;
  PoolState* pool = nullptr;
};

template <typename F>
void StackJob<F>::execute(Job* base) noexcept {
  auto* self = static_cast<StackJob*>(base);
  self->result.emplace(call(self->fn));
  // Jobs run on workers only; the owner may free this job once `done` is set.
  self->done.store(true, std::memory_order_release);
  notify_current();
}

template <typename F>
void BroadcastJob<F>::execute(Job* base) noexcept {
  auto* self = static_cast<BroadcastJob*>(base);
  PoolState* pool = self->pool;
  self->slot->emplace(call(*self->fn, self->index));
  // The owner may free this job as soon as the count reaches zero.
  if (self->remaining->fetch_sub(1, std::memory_order_acq_rel) == 1) notify(pool);
}

}  // namespace internal

class WorkerPool {
 public:
  // Starts `threads` workers (at least 1). A thread that cannot be started
  // ends the ones already running and gives the operating system's error.
  // Using the pool after shutdown is a broken invariant that ends the process
  // with `invariant_exit_status`, the program's own.
  static tandel::Result<std::unique_ptr<WorkerPool>> create(std::size_t threads,
                                                            int invariant_exit_status);

  // The default size: logical processors (0 counts as 1), at most 65,535.
  static std::size_t default_size();

  // Shuts the pool down and waits until every worker thread has ended: a
  // thread still on its way out when the process exits can hold up the exit
  // (the Windows threads library takes one lock in a thread's exit and
  // another in the process's, in the opposite order).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const;
  // Tells every worker to end once idle; does not wait for them. The pool
  // must not be given work afterwards.
  void shutdown();

  // The index (0 .. size()-1) of the calling thread in this pool, if it is one
  // of this pool's workers.
  std::optional<std::size_t> current_thread_index() const;

  // Runs `f` on a worker and returns its result; the caller blocks meanwhile.
  // Called on one of this pool's workers, it runs `f` right there.
  template <typename F>
  auto install(F&& f) -> std::invoke_result_t<F&>;

  // Runs `a` on the calling worker while `b` is offered to the other workers;
  // when `a` is done, runs `b` itself unless another worker took it, in which
  // case it works on other pool jobs until `b` has finished. Called from
  // outside the pool, the whole join runs on a worker.
  template <typename A, typename B>
  std::pair<internal::ResultOf<A>, internal::ResultOf<B>> join(A&& a, B&& b);

  // Runs `f(index)` once on every worker and returns the results in worker
  // order. A calling worker takes part and runs other jobs while it waits.
  template <typename F>
  std::vector<internal::ResultOf<F, std::size_t>> broadcast(F&& f);

 private:
  WorkerPool(std::shared_ptr<internal::PoolState> state, std::vector<std::thread> threads);

  // Queues `job` from outside the pool and blocks until `done` is set.
  void inject_and_wait(internal::Job* job, const std::atomic<bool>& done);
  // Pushes `job` on the calling worker's own queue, where others may steal it.
  void push_local(internal::Job* job);
  // Takes `job` back from the calling worker's queue; false when stolen.
  bool take_back_local(internal::Job* job);
  // Queues jobs[i] for worker i alone.
  void push_broadcast(internal::Job* const* jobs);
  // Blocks until `ready()` holds. A worker runs pool jobs while it waits.
  template <typename Ready>
  void wait_until(Ready ready);
  void wait_until_impl(bool (*ready)(const void*), const void* arg);

  std::shared_ptr<internal::PoolState> state_;
  std::vector<std::thread> threads_;
};

template <typename F>
auto WorkerPool::install(F&& f) -> std::invoke_result_t<F&> {
  if (current_thread_index()) return f();
  internal::StackJob<std::remove_reference_t<F>> job(f);
  inject_and_wait(&job, job.done);
  if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) return std::move(*job.result);
}

template <typename A, typename B>
std::pair<internal::ResultOf<A>, internal::ResultOf<B>> WorkerPool::join(A&& a, B&& b) {
  if (!current_thread_index()) {
    return install([&] { return join(a, b); });
  }
  internal::StackJob<std::remove_reference_t<B>> job_b(b);
  push_local(&job_b);
  auto result_a = internal::call(a);
  if (take_back_local(&job_b)) {
    job_b.result.emplace(internal::call(b));
  } else {
    wait_until([&] { return job_b.done.load(std::memory_order_acquire); });
  }
  return {std::move(result_a), std::move(*job_b.result)};
}

template <typename F>
std::vector<internal::ResultOf<F, std::size_t>> WorkerPool::broadcast(F&& f) {
  using R = internal::ResultOf<F, std::size_t>;
  using Fn = std::remove_reference_t<F>;
  const std::size_t n = size();
  std::vector<std::optional<R>> slots(n);
  std::vector<internal::BroadcastJob<Fn>> jobs(n);
  std::vector<internal::Job*> refs(n);
  std::atomic<std::size_t> remaining{n};
  for (std::size_t i = 0; i < n; ++i) {
    jobs[i].fn = &f;
    jobs[i].index = i;
    jobs[i].slot = &slots[i];
    jobs[i].remaining = &remaining;
    jobs[i].pool = state_.get();
    refs[i] = &jobs[i];
  }
  push_broadcast(refs.data());
  wait_until([&] { return remaining.load(std::memory_order_acquire) == 0; });
  std::vector<R> results;
  results.reserve(n);
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

template <typename Ready>
void WorkerPool::wait_until(Ready ready) {
  wait_until_impl([](const void* arg) { return (*static_cast<const Ready*>(arg))(); }, &ready);
}

}  // namespace tandel::base
