/*
 * Attaches a request's project, location and service to its context under a key private to this
 * file, along with new timers, and hands them back by copy.
 */
#include "emulator/server/context/context.h"

#include <memory>
#include <utility>

namespace tessaro::emulatorcontext {

namespace {
constexpr request::ContextKey<const Info> kInfoKey;
}  // namespace

request::Context New(const request::Context& ctx, std::string project, std::string location, std::string service) {
  auto info = std::make_shared<Info>();
  info->Project = std::move(project);
  info->Location = std::move(location);
  info->Service = std::move(service);
  // With and WithStats return new contexts, so ctx keeps its own ids and timers.
  return ctx.With(kInfoKey, std::shared_ptr<const Info>(std::move(info)))
      .WithStats(std::make_shared<stats::ExecutionStats>());
}

Info From(const request::Context& ctx) {
  const Info* info = ctx.Get(kInfoKey);
  return info ? *info : Info{};
}

}  // namespace tessaro::emulatorcontext
