/*
 * Evaluates the run-time checks of an operation. The pre-checks share one helper that runs the
 * wrapped node and sorts the outcome into value, absence, null or other failure; they differ in
 * whether absence passes and whether the sign is looked at. The post-check instead walks the
 * response along its path, runs its predicate at each match and counts the visits, so that
 * reaching nothing can be told from passing.
 */
#include "core/operation/check/check.h"

#include <glog/logging.h>

#include <memory>

#include "core/execution/graph/as.h"
#include "core/execution/graph/step/jq/jq.h"

namespace tessaro::check {

namespace {

// The value of `node`, or nothing when it is absent; fails for a null and for
// any other error (also an absent value unless `missing_ok`).
graph::RunResult present(const request::Context& ctx, const graph::NodePtr& node, bool missing_ok) {
  // A null node pointer is handled like a node whose value is absent.
  graph::RunResult r = node == nullptr ? graph::RunResult(graph::ErrMissing()) : node->Run(ctx);
  if (!r.ok()) {
    // A successful null result always means "absent" here, since a node that yields null fails
    // below; NotNegative relies on this to skip the sign test.
    if (missing_ok && base::Is(r.error(), graph::ErrMissing())) return nullptr;
    // %w keeps the cause in the chain, so base::Is still finds it behind the node's text.
    return base::Errorf("%v %w", node, r.error());
  }
  if (r->is_null()) return base::Errorf("%v %w", node, graph::ErrNull());
  return r;
}

}  // namespace

graph::RunResult NotNull::Run(const request::Context& ctx) const { return present(ctx, Node, true); }

void NotNull::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {{"Node", Node}});
}

graph::RunResult GQLNonNull::Run(const request::Context& ctx) const { return present(ctx, Node, false); }

void GQLNonNull::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {{"Node", Node}});
}

graph::RunResult NotNegative::Run(const request::Context& ctx) const {
  graph::RunResult r = present(ctx, Node, true);
  if (!r.ok() || r->is_null()) return r;
  int64_t n = 0;
  if (r->is_int()) {
    n = r->int_value();
  } else if (r->is_int64()) {
    n = r->int64_value();
  } else {
    // Cast supplies the wording of the type error: the string x gives "should be int64 got string
    // x".
    return base::Errorf("%v %w", Node, graph::Cast<int64_t>(*r).error());
  }
  if (n < 0) return base::Errorf("%v is negative: %d", Node, n);
  return r;
}

void NotNegative::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {{"Node", Node}});
}

const base::Error& ErrNoInvocation() {
  static const base::Error err = base::New("denied due to no invocation");
  return err;
}

graph::RunResult Every::Run(const request::Context& ctx) const {
  // The counter is local, so concurrent runs of one shared Every do not mix their counts.
  int runs = 0;
  const graph::NodePtr predicate = Predicate;
  auto visit = std::make_shared<graph::Func>([&runs, predicate](const request::Context& at) -> graph::RunResult {
    ++runs;
    BASE_ASSIGN_OR_RETURN(jq::SubNode match, jq::Each(at));
    // Without a predicate each match passes, and only the count can still fail the check.
    if (predicate != nullptr) {
      graph::RunResult r = predicate->Run(at);
      if (!r.ok()) return r.error();
    }
    // Handing back the matched value makes the transform put in place what was already there.
    return match.Value;
  });
  graph::RunResult r = jq::Transform{PathPattern, visit, visit}.Run(ctx);
  if (!r.ok()) return r.error();
  if (runs == 0 && !Optional) return ErrNoInvocation();
  VLOG(2) << base::Sprintf("@check passed after running %d checks", runs);
  return nullptr;
}

std::string Every::String() const {
  return base::Sprintf(Optional ? "EveryOrEmpty(path: %v, %v)" : "Every(path: %v, %v)", PathPattern.String(),
                       Predicate);
}

void Every::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatStringer(p, spec, String(), kGoTypeName,
                        {{"PathPattern", PathPattern}, {"Predicate", Predicate}, {"Optional", Optional}});
}

}  // namespace tessaro::check
