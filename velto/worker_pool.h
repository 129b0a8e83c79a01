// A fixed-size pool of worker threads shared by every build of a run.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/error.h"

namespace velto {

class WorkerPool {
 public:
  // Starts `threads` workers (at least 1). A thread that cannot be started
  // ends the ones already running and gives the operating system's error.
  static tandel::Result<std::unique_ptr<WorkerPool>> create(std::size_t threads);

  // The default size: logical processors (0 counts as 1), at most 65,535.
  static std::size_t default_size();

  virtual ~WorkerPool() = default;
  virtual std::size_t size() const = 0;
  // Tells every worker to end once idle; does not wait for them.
  virtual void shutdown() = 0;
};

}  // namespace velto
