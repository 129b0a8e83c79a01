// A bounded first-in first-out channel between threads, for any number of
// senders and receivers.
//
// `make_channel(capacity)` gives one Sender and one Receiver; either may be
// copied to add another endpoint of the same side. Once every Sender is gone,
// receivers take what is still queued and then see the end. Once every
// Receiver is gone, sends fail. Sending blocks while `capacity` values are
// queued, and once blocked resumes when receivers have taken the queue down to
// half of that; receiving blocks while nothing is queued. Neither wait has a
// time limit.
//
// Threading: the queue and the endpoint counts live behind one lock, which is
// not held while the other side is woken or while a dropped channel's values
// are destroyed. One endpoint may send (or receive) from many threads at once;
// closing, copying or assigning it needs it to oneself.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace tandel::base {

enum class TrySend { kSent, kFull, kDisconnected };

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

namespace internal {

template <typename T>
class Shared {
 public:
  explicit Shared(std::size_t capacity) : slots_(capacity < 1 ? 1 : capacity) {}

  bool send(T& value) ABSL_LOCKS_EXCLUDED(mu_) {
    bool wake = false;
    {
      MutexLock lock(mu_);
      if (count_ == slots_.size() && receivers_ > 0) {
        ++waiting_senders_;
        while (count_ == slots_.size() && receivers_ > 0) not_full_.wait(mu_);
        --waiting_senders_;
      }
      if (receivers_ == 0) return false;
      wake = push(value);
    }
    if (wake) not_empty_.notify_one();
    return true;
  }

  TrySend try_send(T& value) ABSL_LOCKS_EXCLUDED(mu_) {
    bool wake = false;
    {
      MutexLock lock(mu_);
      if (receivers_ == 0) return TrySend::kDisconnected;
      if (count_ == slots_.size()) return TrySend::kFull;
      wake = push(value);
    }
    if (wake) not_empty_.notify_one();
    return TrySend::kSent;
  }

  std::optional<T> receive() ABSL_LOCKS_EXCLUDED(mu_) {
    std::optional<T> value;
    bool wake = false;
    {
      MutexLock lock(mu_);
      if (count_ == 0 && senders_ > 0) {
        ++waiting_receivers_;
        while (count_ == 0 && senders_ > 0) not_empty_.wait(mu_);
        --waiting_receivers_;
      }
      value = pop(wake);
    }
    if (wake) not_full_.notify_all();
    return value;
  }

  std::optional<T> try_receive() ABSL_LOCKS_EXCLUDED(mu_) {
    std::optional<T> value;
    bool wake = false;
    {
      MutexLock lock(mu_);
      value = pop(wake);
    }
    if (wake) not_full_.notify_all();
    return value;
  }

  void add_sender() ABSL_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    ++senders_;
  }
  void add_receiver() ABSL_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    ++receivers_;
  }
  void drop_sender() ABSL_LOCKS_EXCLUDED(mu_) {
    {
      MutexLock lock(mu_);
      if (--senders_ > 0) return;
    }
    not_empty_.notify_all();
  }
  void drop_receiver() ABSL_LOCKS_EXCLUDED(mu_) {
    // Nobody will take these any more; free them now rather than with the
    // last endpoint, once the lock is let go.
    std::vector<std::optional<T>> dropped;
    {
      MutexLock lock(mu_);
      if (--receivers_ > 0) return;
      dropped.resize(slots_.size());
      dropped.swap(slots_);
      count_ = 0;
    }
    not_full_.notify_all();
  }

 private:
  // Both return whether to wake the other side once the lock is let go. The
  // wake-ups are skipped when nobody waits, and a waiting sender is only woken
  // once the queue is down to half: a producer that outpaces its consumers
  // then refills in bursts instead of waking for every value.
  bool push(T& value) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
    ++count_;
    return waiting_receivers_ > 0;
  }

  std::optional<T> pop(bool& wake) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (count_ == 0) return std::nullopt;
    std::optional<T> value = std::move(slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    wake = waiting_senders_ > 0 && count_ <= slots_.size() / 2;
    return value;
  }

  Mutex mu_;
  CondVar not_full_;
  CondVar not_empty_;
  std::vector<std::optional<T>> slots_ ABSL_GUARDED_BY(mu_);  // a ring of `capacity` slots
  std::size_t head_ ABSL_GUARDED_BY(mu_) = 0;
  std::size_t count_ ABSL_GUARDED_BY(mu_) = 0;
  std::size_t senders_ ABSL_GUARDED_BY(mu_) = 1;
  std::size_t receivers_ ABSL_GUARDED_BY(mu_) = 1;
  std::size_t waiting_senders_ ABSL_GUARDED_BY(mu_) = 0;
  std::size_t waiting_receivers_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace internal

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) shared_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { close(); }

  // Queues `value`, waiting while the channel is full. False when every
  // receiver is gone; `value` is then dropped.
  bool send(T value) { return shared_ && shared_->send(value); }

  // Queues `value` if there is room now. Unless the result is kSent, `value`
  // is left as it was.
  TrySend try_send(T& value) { return shared_ ? shared_->try_send(value) : TrySend::kDisconnected; }

  // Gives up this endpoint, as destruction does.
  void close() {
    if (shared_) std::exchange(shared_, nullptr)->drop_sender();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t capacity);
  explicit Sender(std::shared_ptr<internal::Shared<T>> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<internal::Shared<T>> shared_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& other) : shared_(other.shared_) {
    if (shared_) shared_->add_receiver();
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next value, waiting while the channel is empty; nothing once every
  // sender is gone and the queue is drained. Safe to call from many threads.
  std::optional<T> receive() { return shared_ ? shared_->receive() : std::nullopt; }

  // The next value if one is queued now.
  std::optional<T> try_receive() { return shared_ ? shared_->try_receive() : std::nullopt; }

  // Gives up this endpoint, as destruction does.
  void close() {
    if (shared_) std::exchange(shared_, nullptr)->drop_receiver();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t capacity);
  explicit Receiver(std::shared_ptr<internal::Shared<T>> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<internal::Shared<T>> shared_;
};

// A channel that holds at most `capacity` values (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto shared = std::make_shared<internal::Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace tandel::base
