#pragma once

// The base CEL environment that every expression of the system extends, and
// the run-time implementations of its one custom function, uuidV4.
//
// The base environment is built once and never changed: cross-type numeric
// ordering, a parser recursion limit of 250 and a size limit of 100,000 code
// points, compile-time checks of duration, timestamp and regular-expression
// literals, a comprehension nesting limit of 2, the strings extension, and the
// declaration of uuidV4() -> string (overload "uuidv4_func") without an
// implementation. Each evaluation binds uuidV4 itself, because what it does
// depends on the request: a fresh random UUID at request time, an unknown in
// the operation compiler's dry run (so such expressions are left to request
// time).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engineapi/request/context.h"
#include "lib/base/error.h"
#include "lib/base/value.h"
#include "lib/cel/env.h"
#include "lib/cel/function.h"

namespace tessaro::celenv {

inline constexpr std::string_view kUUIDV4 = "uuidV4";
inline constexpr std::string_view kUUIDV4OverloadID = "uuidv4_func";

// The base environment, built on first use. A failure to build it is a broken
// invariant (exit 2).
std::shared_ptr<const ::cel::Env> Base();

// Builds the base environment and makes it the CEL environment of engine
// environments that are built without one. Called once at start-up.
void Init();

// A source of random bytes that replaces the operating system's for uuidV4.
// Nothing in the system installs one: it is there to make a run reproducible
// in tests. The nodes of one request run on one thread, so a source is read
// by one thread at a time.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely, or fails.
  virtual base::Error Read(std::span<uint8_t> out) = 0;
};

// A context whose uuidV4 calls read from `source`.
[[nodiscard]] request::Context WithRandomSource(const request::Context& ctx, std::shared_ptr<RandomSource> source);

// An implementation of an overload the base environment declares without one,
// to be bound into the activation of one evaluation.
struct FunctionBinding {
  std::string overload_id;
  std::shared_ptr<const ::cel::Function> impl;
};

// The request-time uuidV4: 16 random bytes (the context's RandomSource when
// it has one, else the operating system's secure source) made a version 4
// UUID, as CanonicalUUIDString. A failing source gives the error value
// "failed to generate UUID: ...".
std::vector<FunctionBinding> FunctionImpls(const request::Context& ctx);
// The dry run's uuidV4: an unknown (expression id 0, a trail without variable
// and the path ["uuidV4"]). The context is not read.
std::vector<FunctionBinding> FunctionImplForDryRun(const request::Context& ctx);

// A version 4 UUID from the context's RandomSource when it has one, else from
// the operating system's secure source; the source's failure otherwise. The
// uuidV4() short-cuts of expression inputs draw from here, as uuidV4 does.
base::Result<base::UUID> NewRandomUUID(const request::Context& ctx);

// The UUID as 32 lower-case hexadecimal digits: the canonical form without
// its hyphens.
std::string CanonicalUUIDString(const base::UUID& id);

}  // namespace tessaro::celenv
