#include "core/execution/variables/variables.h"

#include "core/cel/util/errors.h"
#include "core/ev/ev.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/request/request.h"
#include "lib/base/format.h"

namespace tessaro::variables {
namespace {

// Variable errors are reported by name ("$id.x must be …"), not by response
// path: the path belongs to the variables, not to the data.
graphql::ErrorList variableErrors(const base::Error& err) {
  graphql::ErrorList out = ev::FinalErrors(err);
  for (graphql::GQLErrorPtr& e : out) {
    if (e->path.empty()) continue;
    auto copy = std::make_shared<graphql::GQLError>(*e);
    copy->message = base::Sprintf("$%s %s", graphql::PathString(copy->path), copy->message);
    copy->path.clear();
    e = std::move(copy);
  }
  return out;
}

}  // namespace

std::pair<request::Context, std::optional<result::Result>> Before::PrepareContext(
    const request::Context& ctx, const std::shared_ptr<request::Request>& req) const {
  auto data = std::make_shared<graphrequest::Data>();
  data->Request = req;
  request::Context base = graphenv::With(graphrequest::WithData(ctx, data), Env);
  request::Context validation = graphenv::WithPhase(base, graphenv::Validation);
  request::Context execution = graphenv::WithPhase(base, graphenv::Execution);

  if (Variables != nullptr) {
    base::Result<base::Value> vars = Variables->ResolveMap(validation, req->Variables);
    if (!vars.ok()) {
      result::Result r;
      r.Errors = variableErrors(vars.error());
      return {execution, std::move(r)};
    }
    // Requests run on one thread until here; later readers (the request log
    // too) see the resolved values.
    req->Variables = vars->is_object() && vars->object() != nullptr ? *vars->object() : base::Object();
  }

  if (Auth != nullptr) {
    if (std::optional<result::Result> refused = Auth->Check(validation)) return {execution, std::move(refused)};
  }

  graphql::ErrorList failures;
  for (const graph::NodePtr& check : Checks) {
    graph::RunResult r = check->Run(validation);
    if (r.ok()) continue;
    // A check that depends on what only execution knows cannot be decided now.
    if (base::As<celutil::UnknownError>(r.error()) != nullptr) continue;
    graphql::ErrorList errs = ev::FinalErrors(r.error());
    failures.insert(failures.end(), errs.begin(), errs.end());
  }
  if (!failures.empty()) {
    result::Result r;
    r.Errors = std::move(failures);
    return {execution, std::move(r)};
  }
  return {execution, std::nullopt};
}

}  // namespace tessaro::variables
