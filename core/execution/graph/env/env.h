#pragma once

// The service environment and the execution phase as nodes find them in the
// request context.

#include <memory>
#include <string>
#include <string_view>

#include "core/engineapi/env/env.h"
#include "core/engineapi/request/context.h"

namespace tessaro::graphenv {

// The stage in which nodes run; readers change behaviour on it (CEL bindings,
// value resolution, the embedding literal).
using Phase = std::string;

// Compile-time dry runs of nodes (the operation compiler).
inline constexpr std::string_view DryRun = "DryRun";
// Resolving request variables, the access check and the pre-checks.
inline constexpr std::string_view Validation = "Validation";
// Running the plan's root graph.
inline constexpr std::string_view Execution = "Execution";
// Shaping the response data.
inline constexpr std::string_view Format = "Format";

// A context that carries `env`.
[[nodiscard]] request::Context With(const request::Context& ctx, std::shared_ptr<const engineenv::Env> env);
// The carried environment, or the process-wide default when there is none, so
// readers always get one.
std::shared_ptr<const engineenv::Env> Env(const request::Context& ctx);

// A context that carries `phase`.
[[nodiscard]] request::Context WithPhase(const request::Context& ctx, std::string_view phase);
// The carried phase; empty when there is none.
std::string_view GetPhase(const request::Context& ctx);

}  // namespace tessaro::graphenv
