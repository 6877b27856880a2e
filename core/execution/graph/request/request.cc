/*
 * Keeps request data in the context under a private key. GetNow writes its clock reading into that
 * shared Data, so later calls with the same context repeat it.
 */
#include "core/execution/graph/request/request.h"

#include "absl/time/clock.h"

namespace tessaro::graphrequest {
namespace {

constexpr request::ContextKey<Data> kDataKey;

}  // namespace

request::Context WithData(const request::Context& ctx, std::shared_ptr<Data> data) {
  return ctx.With(kDataKey, std::move(data));
}

std::shared_ptr<Data> dataInCtx(const request::Context& ctx) {
  if (std::shared_ptr<Data> d = ctx.GetShared(kDataKey)) return d;
  auto d = std::make_shared<Data>();
  // Left null, this would make readers of the empty request check for it.
  d->Request = std::make_shared<const request::Request>();
  return d;
}

base::Timestamp GetNow(const request::Context& ctx) {
  std::shared_ptr<Data> d = dataInCtx(ctx);
  if (d->Request != nullptr && d->Request->TestOnlyTimeOverride.has_value()) return *d->Request->TestOnlyTimeOverride;
  if (!d->ServerNow.has_value()) {
    // The round trip through whole microseconds drops the rest: 1.234567891 s becomes 1.234567 s.
    absl::Time now = absl::FromUnixMicros(absl::ToUnixMicros(absl::Now()));
    d->ServerNow = base::Timestamp{.time = now, .offset_seconds = 0};
  }
  return base::Timestamp{.time = d->ServerNow->time, .offset_seconds = 0};
}

}  // namespace tessaro::graphrequest
