/*
 * Nests one emulator context in another and checks that the inner one has its own ids and timers.
 */
#include "emulator/server/context/context.h"

#include <gtest/gtest.h>

namespace tessaro::emulatorcontext {
namespace {

TEST(EmulatorContextTest, CarriesTheRequestIdsAndFreshTimers) {
  request::Context base;
  EXPECT_EQ(From(base), Info{});

  // The timer entry put into outer would show up in inner if both shared one ExecutionStats.
  auto outer = New(base, "p", "l", "s");
  (*outer.Stats())["x"] = {};
  auto inner = New(outer, "p2", "l2", "s2");
  Info info = From(inner);
  EXPECT_EQ(info.Project, "p2");
  EXPECT_EQ(info.Location, "l2");
  EXPECT_EQ(info.Service, "s2");
  ASSERT_NE(inner.Stats(), nullptr);
  EXPECT_TRUE(inner.Stats()->empty());  // not the outer request's timers
  EXPECT_EQ(From(outer).Service, "s");
}

}  // namespace
}  // namespace tessaro::emulatorcontext
