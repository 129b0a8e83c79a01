#include "sandbox/proxy/event_loops.h"

#include <algorithm>
#include <thread>

namespace tandel::sandbox::proxy {

namespace asio = boost::asio;

EventLoops::EventLoops(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  connections_ = std::make_unique<std::atomic<std::size_t>[]>(count);
  for (std::size_t i = 0; i < count; ++i) {
    // One thread runs each loop: the hint lets the loop skip waking others.
    loops_.push_back(std::make_unique<asio::io_context>(1));
    keep_running_.push_back(asio::make_work_guard(*loops_.back()));
  }
}

EventLoops::Placement EventLoops::place() {
  // Connections are placed from the accepting loop only, so the counts can
  // only have fallen since they were read.
  std::size_t least = 0;
  std::size_t fewest = connections_[0].load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < loops_.size() && fewest > 0; ++i) {
    const std::size_t count = connections_[i].load(std::memory_order_relaxed);
    if (count < fewest) {
      least = i;
      fewest = count;
    }
  }
  // The accepting loop keeps the connection unless it holds more than
  // kAcceptingLoopSlack more than the least busy loop: handing a connection to
  // another thread costs that thread's wake-up, and when connections come one
  // after another the last one or two are still closing as the next arrives.
  const std::size_t chosen =
      connections_[0].load(std::memory_order_relaxed) <= fewest + kAcceptingLoopSlack ? 0 : least;
  connections_[chosen].fetch_add(1, std::memory_order_relaxed);
  return Placement{loops_[chosen]->get_executor(), Lease(&connections_[chosen])};
}

void EventLoops::run() {
  std::vector<std::thread> threads;
  // Joins what was started, also when a later thread fails to start.
  struct Joiner {
    EventLoops& loops;
    std::vector<std::thread>& threads;
    ~Joiner() {
      if (std::uncaught_exceptions() > 0) loops.stop();
      for (auto& thread : threads) thread.join();
    }
  } joiner{*this, threads};
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
  }
  loops_.front()->run();
  stop();
}

void EventLoops::stop() {
  for (auto& loop : loops_) loop->stop();
}

}  // namespace tandel::sandbox::proxy
