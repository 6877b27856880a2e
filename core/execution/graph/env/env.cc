/*
 * Stores the service environment and the phase in a request context under two private keys and
 * reads them back, with the default environment or an empty phase when nothing is stored.
 */
#include "core/execution/graph/env/env.h"

namespace tessaro::graphenv {
namespace {

constexpr request::ContextKey<const engineenv::Env> kEnvKey;
constexpr request::ContextKey<const Phase> kPhaseKey;

}  // namespace

request::Context With(const request::Context& ctx, std::shared_ptr<const engineenv::Env> env) {
  return ctx.With(kEnvKey, std::move(env));
}

std::shared_ptr<const engineenv::Env> Env(const request::Context& ctx) {
  if (std::shared_ptr<const engineenv::Env> env = ctx.GetShared(kEnvKey)) return env;
  return engineenv::DefaultEnv();
}

request::Context WithPhase(const request::Context& ctx, std::string_view phase) {
  return ctx.With(kPhaseKey, std::make_shared<const Phase>(phase));
}

std::string_view GetPhase(const request::Context& ctx) {
  const Phase* phase = ctx.Get(kPhaseKey);
  // The view points into the string held by the context, so it must not outlive it.
  return phase == nullptr ? std::string_view() : std::string_view(*phase);
}

}  // namespace tessaro::graphenv
