#include "sandbox/proxy/event_loops.h"

#include <vector>

#include <gtest/gtest.h>

namespace tandel::sandbox::proxy {
namespace {

TEST(EventLoops, TheAcceptingLoopKeepsConnectionsUntilItIsBusierThanTheRest) {
  EventLoops loops(3);
  const boost::asio::any_io_executor first = loops.first().get_executor();

  // Up to the slack, new connections stay on the accepting loop.
  std::vector<EventLoops::Placement> held;
  for (std::size_t i = 0; i <= kAcceptingLoopSlack; ++i) {
    held.push_back(loops.place());
    EXPECT_TRUE(held.back().executor == first) << i;
  }
  // Beyond it they go to the least busy loops, one each, then back to the
  // first once the others have caught up.
  EventLoops::Placement b = loops.place();
  EventLoops::Placement c = loops.place();
  EXPECT_FALSE(b.executor == first);
  EXPECT_FALSE(c.executor == first);
  EXPECT_FALSE(b.executor == c.executor);

  // A connection that ends makes its loop the one to fill.
  const boost::asio::any_io_executor freed = b.executor;
  b = EventLoops::Placement{};
  EXPECT_TRUE(loops.place().executor == freed);
  // Connections that end on the accepting loop bring new ones back to it.
  held.clear();
  EXPECT_TRUE(loops.place().executor == first);
}

}  // namespace
}  // namespace tandel::sandbox::proxy
