/*
 * Tests the bounded channel from one thread and from many threads. They check that try_send leaves
 * a refused value with its caller, that values come out in sending order, that receivers drain
 * what is queued and then get nothing once every sender closes, and that sends fail once every
 * receiver closes, which also frees the queued values. The blocking cases start a thread that may
 * wait, then close the last endpoint on the other side to wake it. The last test runs four
 * producers against four consumers over an eight-slot ring and checks that each value arrives
 * exactly once.
 */
#include "base/channel.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tandel::base {
namespace {

TEST(Channel, HoldsAtMostItsCapacityInOrder) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(3);
  for (int i = 0; i < 3; ++i) {
    auto value = std::make_unique<int>(i);
    EXPECT_EQ(tx.try_send(value), TrySend::kSent);
    EXPECT_EQ(value, nullptr);
  }
  auto extra = std::make_unique<int>(3);
  // With three values queued, the ring of capacity 3 is full, so try_send returns kFull and does
  // not move from `extra`.
  EXPECT_EQ(tx.try_send(extra), TrySend::kFull);
  ASSERT_NE(extra, nullptr);  // left with the caller
  // Taking value 0 frees one slot, so the retried send fits and the queue then holds 1, 2, 3.
  EXPECT_EQ(**rx.try_receive(), 0);
  EXPECT_EQ(tx.try_send(extra), TrySend::kSent);
  for (int expected : {1, 2, 3}) EXPECT_EQ(**rx.receive(), expected);
  EXPECT_FALSE(rx.try_receive());
}

TEST(Channel, ReceiversDrainThenSeeTheEndOnceEverySenderIsGone) {
  auto [tx, rx] = make_channel<std::string>(4);
  // Copying tx registers a second sender, so closing tx below does not end the channel and
  // `second` can still send.
  Sender<std::string> second = tx;
  EXPECT_TRUE(tx.send("a"));
  tx.close();
  EXPECT_TRUE(second.send("b"));
  EXPECT_EQ(*rx.receive(), "a");
  EXPECT_EQ(*rx.receive(), "b");
  EXPECT_FALSE(rx.try_receive());

  // A receiver waiting on an empty channel wakes when the last sender goes.
  std::optional<std::string> seen = "unset";
  // The thread may call receive before or after `second` closes: if it is already waiting, the
  // last sender's close wakes it; if not, it finds no sender and an empty queue and returns
  // nullopt at once.
  std::thread waiter([&rx = rx, &seen] { seen = rx.receive(); });
  second.close();
  waiter.join();
  EXPECT_FALSE(seen);
}

TEST(Channel, SendsFailOnceEveryReceiverIsGone) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(1);
  auto queued = std::make_shared<int>(1);
  EXPECT_TRUE(tx.send(queued));
  // One reference is held by `queued` and one by the copy moved into the channel's only slot.
  EXPECT_EQ(queued.use_count(), 2);

  // A sender waiting on a full channel wakes when the last receiver goes.
  Receiver<std::shared_ptr<int>> second = rx;
  rx.close();
  bool sent = true;
  // The capacity-1 channel is full, so this send either waits until the last receiver closes or,
  // if it starts later, finds no receiver and fails without waiting.
  std::thread blocked([&tx = tx, &sent] { sent = tx.send(std::make_shared<int>(2)); });
  second.close();
  blocked.join();
  EXPECT_FALSE(sent);
  EXPECT_EQ(queued.use_count(), 1);  // the queued copy was freed with the last receiver

  auto value = std::make_shared<int>(3);
  EXPECT_EQ(tx.try_send(value), TrySend::kDisconnected);
  EXPECT_NE(value, nullptr);
}

TEST(Channel, ManyProducersAndConsumers) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 20000;
  auto [tx, rx] = make_channel<std::pair<int, int>>(8);

  std::mutex mu;
  std::vector<std::vector<int>> received(kProducers);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    // Each consumer owns a copied Receiver, so rx can be closed right away while the channel stays
    // open for the consumers.
    threads.emplace_back([&mu, &received, own = rx]() mutable {
      std::vector<std::vector<int>> mine(kProducers);
      while (auto message = own.receive()) mine[message->first].push_back(message->second);
      std::lock_guard lock(mu);
      for (int p = 0; p < kProducers; ++p) {
        // Each consumer sees every producer's values in sending order.
        EXPECT_TRUE(std::is_sorted(mine[p].begin(), mine[p].end()));
        received[p].insert(received[p].end(), mine[p].begin(), mine[p].end());
      }
    });
  }
  rx.close();
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([p, sender = tx]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(sender.send({p, i}));
    });
  }
  // After this only the producers' copies keep senders alive; when the last producer thread ends,
  // the consumers drain the queue and their receive loops end.
  tx.close();
  for (auto& thread : threads) thread.join();

  for (auto& values : received) {
    // Sorting each producer's merged values and comparing them with 0 to 19999 shows that no value
    // was lost or received twice.
    std::sort(values.begin(), values.end());
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kPerProducer));
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(values[i], i);
  }
}

}  // namespace
}  // namespace tandel::base
