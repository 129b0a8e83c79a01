// Reusable lists of glob indices, shared by every thread that matches, so that
// a match allocates nothing once the pool has warmed up.
#pragma once

#include <utility>
#include <vector>

#include "base/mutex.h"

namespace tandel::filetypes {

class ScratchPool {
 public:
  using List = std::vector<int>;

  // A list of the pool's, handed back when the lease ends.
  class Lease {
   public:
    explicit Lease(ScratchPool& pool) : pool_(pool), list_(pool.take()) {}
    ~Lease() { pool_.give(std::move(list_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    List& list() { return list_; }

   private:
    ScratchPool& pool_;
    List list_;
  };

  // An empty list: a free one when there is one, else a new one.
  List take() {
    base::MutexLock lock(mutex_);
    if (free_.empty()) return List();
    List list = std::move(free_.back());
    free_.pop_back();
    return list;
  }

  void give(List list) {
    list.clear();
    base::MutexLock lock(mutex_);
    free_.push_back(std::move(list));
  }

 private:
  base::Mutex mutex_;
  std::vector<List> free_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace tandel::filetypes
