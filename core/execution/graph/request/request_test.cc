/*
 * Covers the sources of a request's time and data: a clock reading kept in Data, an override, and
 * a context that carries no data.
 */
#include "core/execution/graph/request/request.h"

#include <gtest/gtest.h>

#include "absl/time/clock.h"

namespace tessaro::graphrequest {
namespace {

TEST(GraphRequestTest, NowIsFixedPerRequest) {
  auto data = std::make_shared<Data>();
  data->Request = std::make_shared<request::Request>();
  request::Context ctx = WithData(request::Context(), data);
  base::Timestamp first = GetNow(ctx);
  // The pause is far longer than the microsecond step of the stored time, so a second clock
  // reading would differ from the first.
  absl::SleepFor(absl::Milliseconds(2));
  base::Timestamp second = GetNow(ctx);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.offset_seconds, 0);
  EXPECT_EQ(absl::ToUnixNanos(first.time) % 1000, 0);
  ASSERT_TRUE(data->ServerNow.has_value());

  // Without request data the clock is read anew.
  base::Timestamp a = GetNow(request::Context());
  absl::SleepFor(absl::Milliseconds(2));
  EXPECT_LT(a.time, GetNow(request::Context()).time);
}

TEST(GraphRequestTest, OverrideKeepsItsZone) {
  auto req = std::make_shared<request::Request>();
  // The nanoseconds end in 789 and the offset is -18000 s, so truncation or a change to UTC would
  // show.
  base::Timestamp override{.time = absl::FromUnixNanos(1700000000123456789), .offset_seconds = -5 * 3600};
  req->TestOnlyTimeOverride = override;
  auto data = std::make_shared<Data>();
  data->Request = req;
  request::Context ctx = WithData(request::Context(), data);
  EXPECT_EQ(GetNow(ctx), override);
  EXPECT_EQ(GetNow(ctx), override);
}

TEST(GraphRequestTest, MissingDataIsAnEmptyRequest) {
  std::shared_ptr<Data> d = dataInCtx(request::Context());
  ASSERT_NE(d->Request, nullptr);
  EXPECT_TRUE(d->Request->Variables.empty());
  // d is still held, so the second object cannot share its address.
  EXPECT_NE(dataInCtx(request::Context()), d);
}

}  // namespace
}  // namespace tessaro::graphrequest
