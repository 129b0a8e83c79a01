/*
 * Derives the pool's default thread count from the logical processors, clamped to 1..65535.
 */
#include "velto/worker_pool.h"

#include <algorithm>
#include <thread>

namespace velto {

std::size_t WorkerPool::default_size() {
  std::size_t n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n, 1, 65535);
}

}  // namespace velto
