/*
 * Builds the shared CEL base environment and makes the implementations of uuidV4 that evaluations
 * bind to it. The environment only declares the overload; FunctionImpls and FunctionImplForDryRun
 * return bindings under the same overload id, and the caller must put one into the activation
 * before the call can run. A request-time call goes through NewUUID to RandomUUID, which reads the
 * context's RandomSource or, without one, the operating system.
 */
#include "core/cel/env/env.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/engineapi/env/env.h"
#include "lib/base/exit.h"
#include "lib/base/format.h"

namespace tessaro::celenv {

namespace {

// Private to this file, so a source gets into a context through WithRandomSource alone.
constexpr request::ContextKey<RandomSource> kRandomSourceKey;

std::shared_ptr<const ::cel::Env> BuildBase() {
  ::cel::EnvOptions options = ::cel::SystemEnvOptions();
  options.cross_type_numeric_comparisons = true;
  options.max_recursion_depth = 250;
  options.max_expression_size = 100000;
  options.validate_duration_literals = true;
  options.validate_timestamp_literals = true;
  options.validate_regex_literals = true;
  options.comprehension_nesting_limit = 2;
  options.strings_extension = true;
  auto root = ::cel::EnvBuilder(options).Build();
  if (!root.ok()) base::BrokenInvariant("Failed to create CEL environment: %v", root.error());
  // The implementation is bound per evaluation (see FunctionImpls).
  auto env = ::cel::EnvBuilder(*root)
                 .AddFunction({std::string(kUUIDV4),
                               {::cel::GlobalOverload(std::string(kUUIDV4OverloadID), {}, ::cel::Type::String())}})
                 .Build();
  // `env` is dereferenced right below, so the failure has to end the process here.
  if (!env.ok()) base::BrokenInvariant("Failed to create CEL environment function declarations: %v", env.error());
  return *env;
}

base::Error ReadOSRandom(std::span<uint8_t> out) {
  size_t done = 0;
  // getrandom may deliver fewer bytes than asked, so the loop goes on behind those already filled:
  // after 10 of 16 bytes the next call asks for 6 at offset 10. A signal that interrupts the call
  // before any byte arrives is no failure, and the same request is repeated.
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("getrandom: %s", std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return base::Error();
}

base::Result<base::UUID> RandomUUID(RandomSource* source) {
  base::UUID id;
  base::Error err = source ? source->Read(id.bytes) : ReadOSRandom(id.bytes);
  if (err) return err;
  // The masks keep the low bits of the random byte and force the high ones: 0xf6 becomes 0x46
  // here, and 0xf8 becomes 0xb8 below. The other 122 bits stay random.
  id.bytes[6] = (id.bytes[6] & 0x0f) | 0x40;  // version 4
  id.bytes[8] = (id.bytes[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return id;
}

::cel::Value NewUUID(RandomSource* source) {
  // A CEL function can answer only with a value, so a failed read becomes an error value, which
  // then fails the evaluation.
  base::Result<base::UUID> id = RandomUUID(source);
  if (!id.ok()) return ::cel::Value::Error(base::Errorf("failed to generate UUID: %v", id.error()));
  return ::cel::Value::String(CanonicalUUIDString(*id));
}

}  // namespace

std::shared_ptr<const ::cel::Env> Base() {
  // The initialisation of a local static is thread-safe and happens once, so callers can compare
  // the returned pointers for identity.
  static const std::shared_ptr<const ::cel::Env> env = BuildBase();
  return env;
}

void Init() { engineenv::SetDefaultCELEnv(Base()); }

request::Context WithRandomSource(const request::Context& ctx, std::shared_ptr<RandomSource> source) {
  return ctx.With(kRandomSourceKey, std::move(source));
}

std::vector<FunctionBinding> FunctionImpls(const request::Context& ctx) {
  std::shared_ptr<RandomSource> source = ctx.GetShared(kRandomSourceKey);
  if (source == nullptr) {
    // Without a source of its own the implementation needs nothing of the
    // request, so every evaluation shares one.
    static const std::shared_ptr<const ::cel::Function> os_impl =
        ::cel::MakeFunction([](std::span<const ::cel::Value>, const ::cel::CallContext&) { return NewUUID(nullptr); });
    return {{std::string(kUUIDV4OverloadID), os_impl}};
  }
  // The function shares ownership of the source, which therefore outlives the context if the
  // binding does.
  return {{std::string(kUUIDV4OverloadID),
           ::cel::MakeFunction([source = std::move(source)](std::span<const ::cel::Value>, const ::cel::CallContext&) {
             return NewUUID(source.get());
           })}};
}

std::vector<FunctionBinding> FunctionImplForDryRun(const request::Context&) {
  static const std::shared_ptr<const ::cel::Function> impl =
      ::cel::MakeFunction([](std::span<const ::cel::Value>, const ::cel::CallContext&) {
        // The trail carries the function's name as a qualifier under an empty variable name, so
        // the unknown is not taken for one that depends on a request variable.
        return ::cel::Value::Unknown(0, ::cel::AttributeTrail{"", {::cel::Qualifier::String(std::string(kUUIDV4))}});
      });
  return {{std::string(kUUIDV4OverloadID), impl}};
}

// Unlike the CEL function, this hands back the source's error without the "failed to generate
// UUID" prefix.
base::Result<base::UUID> NewRandomUUID(const request::Context& ctx) {
  std::shared_ptr<RandomSource> source = ctx.GetShared(kRandomSourceKey);
  return RandomUUID(source.get());
}

std::string CanonicalUUIDString(const base::UUID& id) { return id.Hex(); }

}  // namespace tessaro::celenv
