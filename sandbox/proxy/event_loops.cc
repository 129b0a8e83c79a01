#include "sandbox/proxy/event_loops.h"

#include <algorithm>
#include <thread>

namespace tandel::sandbox::proxy {

namespace asio = boost::asio;

EventLoops::EventLoops(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  for (std::size_t i = 0; i < count; ++i) {
    // One thread runs each loop: the hint lets the loop skip waking others.
    loops_.push_back(std::make_unique<asio::io_context>(1));
    keep_running_.push_back(asio::make_work_guard(*loops_.back()));
  }
}

asio::any_io_executor EventLoops::next() {
  const std::size_t turn = turn_.fetch_add(1, std::memory_order_relaxed);
  return loops_[turn % loops_.size()]->get_executor();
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
