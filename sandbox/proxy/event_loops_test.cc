#include "sandbox/proxy/event_loops.h"

#include <gtest/gtest.h>

namespace tandel::sandbox::proxy {
namespace {

TEST(EventLoops, NewConnectionsGoToTheLeastBusyLoopTheFirstOnATie) {
  EventLoops loops(3);
  boost::asio::any_io_executor first = loops.first().get_executor();

  // A lone connection stays on the accepting loop, one after another.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(loops.place().executor == first);

  EventLoops::Placement a = loops.place();
  EventLoops::Placement b = loops.place();
  EventLoops::Placement c = loops.place();
  EXPECT_TRUE(a.executor == first);
  EXPECT_FALSE(b.executor == first);
  EXPECT_FALSE(c.executor == first);
  EXPECT_FALSE(b.executor == c.executor);

  // Every loop holds one; the next goes to the first again, and a loop whose
  // connection ended is the one to fill.
  EventLoops::Placement d = loops.place();
  EXPECT_TRUE(d.executor == first);
  const boost::asio::any_io_executor freed = b.executor;
  b = EventLoops::Placement{};
  EXPECT_TRUE(loops.place().executor == freed);
}

}  // namespace
}  // namespace tandel::sandbox::proxy
