/*
 * Resolves custom-resolver fields in two phases. Batch::Run walks the response along each
 * resolver's path and hands the objects found there to an invoker, then a single Flush lets the
 * provider produce the values. The provider travels in the context under a private key, while the
 * response comes from the graph step state.
 */
#include "core/execution/graph/resolver/resolver.h"

#include "core/execution/graph/as.h"
#include "core/execution/graph/step/jq/jq.h"
#include "core/execution/graph/step/step.h"

namespace tessaro::graphresolver {

namespace {

constexpr request::ContextKey<resolver::Provider> kProviderKey;

}  // namespace

void GoFormat(base::Printer& p, const Field& f, const base::FormatSpec& spec) {
  graph::FormatRecord(p, spec, "graphresolver.Field", {{"Field", f.Field}, {"Args", f.Args}, {"Alias", f.Alias}});
}

void GoFormat(base::Printer& p, const Resolver& r, const base::FormatSpec& spec) {
  graph::FormatRecord(p, spec, "graphresolver.Resolver",
                      {{"PathPattern", static_cast<const std::vector<std::string>&>(r.PathPattern)},
                       {"Type", r.Type},
                       {"Fields", r.Fields}});
}

graph::RunResult Batch::Run(const request::Context& outer) const {
  std::shared_ptr<resolver::Provider> provider = GetProvider(outer);
  if (provider == nullptr) return base::New("no customized resolver provider configured");
  request::Context ctx = outer;
  std::shared_ptr<base::Object> response = graphstep::RootData(ctx);
  // Without root data a new state is made, and response is read again from it so that the walk and
  // the result share one object.
  if (response == nullptr) {
    ctx = graphstep::WithNewState(ctx);
    response = graphstep::RootData(ctx);
  }

  for (const Resolver& r : Resolvers) {
    std::vector<resolver::ResolveField> fields;
    fields.reserve(r.Fields.size());
    for (const Field& f : r.Fields) {
      // Arguments are evaluated once per field, before the walk, so the objects at one path share
      // them.
      base::Result<graph::ObjectRef> args = graph::As<graph::ObjectRef>(ctx, f.Args);
      if (!args.ok()) return base::Errorf("args of %s.%s: %w", r.Type, f.Field, args.error());
      fields.push_back(resolver::ResolveField{f.Field, **args, f.Alias});
    }
    std::shared_ptr<resolver::Invoker> invoker = provider->NewInvoker(r.Type, std::move(fields));
    const bool root = r.PathPattern.empty();
    // The capture by reference holds because the walk finishes before invoker goes out of scope.
    auto announce = std::make_shared<graph::Func>([&invoker, root](const request::Context& ctx) -> graph::RunResult {
      BASE_ASSIGN_OR_RETURN(jq::SubNode match, jq::Each(ctx));
      if (!match.Value.is_object()) {
        return base::Errorf("resolver expect parent to be map, but got %T %v", match.Value, match.Value);
      }
      // Root fields are written into the response itself: a copy would be
      // merged into the response before the flush fills it, and the resolved
      // values would never reach the caller.
      if (root) {
        invoker->Add(ctx, match.Path, nullptr, match.Value.object());
        return match.Value;
      }
      // The copy takes the object's place in the response and receives the resolved fields, while
      // the provider sees the original, without them, as the parent.
      auto result = std::make_shared<base::Object>(*match.Value.object());
      invoker->Add(ctx, match.Path, match.Value.object(), result);
      return base::Value(std::move(result));
    });
    graph::RunResult walked = jq::Transform{r.PathPattern, nullptr, announce}.Run(ctx);
    if (!walked.ok()) return walked.error();
  }

  // Values written this late still reach the caller, because the walk has already put the copies
  // into the response.
  graphql::ErrorList errs = provider->Flush(ctx);
  if (!errs.empty()) return base::Errorf("batch resolver failed: %w", graphql::ListAsError(errs));
  return base::Value(response);
}

void Batch::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {{"Resolvers", Resolvers}});
}

request::Context WithProvider(const request::Context& ctx, std::shared_ptr<resolver::Provider> provider) {
  return ctx.With(kProviderKey, std::move(provider));
}

std::shared_ptr<resolver::Provider> GetProvider(const request::Context& ctx) { return ctx.GetShared(kProviderKey); }

}  // namespace tessaro::graphresolver
