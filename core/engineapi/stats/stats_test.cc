/*
 * Checks that a timer's entry is there from the start, is reset by a restart and holds the last
 * measurement, and that null stats are accepted.
 */
#include "core/engineapi/stats/stats.h"

#include <gtest/gtest.h>

#include "tests/testutil/log_capture.h"

namespace tessaro::stats {
namespace {

TEST(ExecutionStatsTest, TimerKeepsTheLastMeasurement) {
  ExecutionStats stats;
  StopFn stop = Start(&stats, kPostgreSQL);
  ASSERT_EQ(stats.count("postgresql"), 1u);
  EXPECT_EQ(stats["postgresql"].Duration, absl::ZeroDuration());
  stop();
  absl::Duration first = stats["postgresql"].Duration;
  // Zero is allowed, since the clock may not advance between two calls.
  EXPECT_GE(first, absl::ZeroDuration());

  // Starting again resets the entry until the new timer stops.
  stats["postgresql"].Duration = absl::Hours(1);
  StopFn again = Start(&stats, kPostgreSQL);
  EXPECT_EQ(stats["postgresql"].Duration, absl::ZeroDuration());
  again();
  // The planted hour would still be there if the restart had not replaced it.
  EXPECT_LT(stats["postgresql"].Duration, absl::Hours(1));
  EXPECT_EQ(stats.size(), 1u);
}

TEST(ExecutionStatsTest, WithoutStatsNothingIsTimed) {
  testutil::LogCapture logs;
  Start(nullptr, kPostgreSQL)();
  EXPECT_TRUE(logs.messages(google::GLOG_INFO).empty());

  testutil::ScopedVerbosity v(1);
  // The message is logged by Start alone; calling the returned function adds no second one.
  Start(nullptr, kPostgreSQL)();
  EXPECT_EQ(
      logs.messages(google::GLOG_INFO),
      std::vector<std::string>{"Failed to track execution stats because the context does not have execution stats."});
}

}  // namespace
}  // namespace tessaro::stats
