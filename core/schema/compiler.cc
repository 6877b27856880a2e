/*
 * Compiles schema sources in stages and then compiles connectors against the result. Parse fills
 * one Schema record step by step and returns early once a stage leaves errors or no output.
 * LoadConnector and PlanConnector read that record, run its Loader and return a Connector that
 * shares ownership of the schema. Diagnostics are split into errors and warnings before they are
 * stored.
 */
#include "core/schema/compiler.h"

#include <utility>
#include <vector>

#include "core/engineapi/request/cancel.h"
#include "core/schema/model/generate.h"
#include "core/schema/model/module/genfield/genfield.h"
#include "core/schema/model/module/module.h"
#include "core/schema/model/module/perenum/perenum.h"
#include "core/schema/model/module/pertable/pertable.h"
#include "core/schema/prelude/prelude.h"
#include "core/schema/tree/tree.h"

namespace tessaro::compiler {
namespace {

ev::ErrorsAndWarnings Split(const graphql::ErrorList& errs) {
  auto [errors, warnings] = ev::SplitErrors(errs);
  ev::ErrorsAndWarnings out;
  out.Errors = std::move(errors);
  out.Warnings = std::move(warnings);
  return out;
}

// A connector of a schema with errors: the schema's diagnostics, no
// operations.
std::optional<Connector> BrokenSchema(const Schema& s) {
  // Callers ask this before they use Loader, which is still null when Parse stopped early on
  // errors.
  if (!s.HasErrors()) return std::nullopt;
  Connector c;
  // shared_from_this needs the Schema to be owned by a shared_ptr, as the one made by Parse is.
  c.Schema = s.shared_from_this();
  c.Errors = s.Errors;
  c.Warnings = s.Warnings;
  return c;
}

}  // namespace

std::shared_ptr<Schema> Parse(std::shared_ptr<const engineenv::Env> env, const source::Sources& sources) {
  auto out = std::make_shared<Schema>();
  out->Env = env;
  base::Result<std::unique_ptr<graphql::Schema>> loaded = prelude::LoadSchema(*env, sources);
  if (!loaded.ok()) {
    // Only the diagnostics base is assigned, so Env, set above, survives.
    static_cast<ev::ErrorsAndWarnings&>(*out) = Split(ev::FromError(loaded.error()));
    return out;
  }

  ev::ErrorsAndWarnings& diags = *out;
  // The reporter writes into the Schema being built, which is why out->HasErrors() after a stage
  // reflects what that stage reported.
  ev::Reporter r = [&diags](std::vector<ev::ErrorOption> options) {
    graphql::GQLErrorPtr err = ev::BuildError(std::move(options));
    if (ev::IsWarning(*err)) {
      diags.Warnings.push_back(std::move(err));
    } else {
      diags.Errors.push_back(std::move(err));
    }
  };

  std::shared_ptr<tree::Tree> tree = tree::BuildTree(r, std::move(loaded).value(), env);
  if (out->HasErrors() || tree == nullptr) return out;

  out->Model = model::Normalize(r, tree, sources);
  if (out->HasErrors() || out->Model == nullptr) return out;

  model::AddGenerateLabels(*out->Model);
  module::ModulePtr mod =
      module::New(out->Model, pertable::All(*env), perenum::All(*env), genfield::All(*env));
  // Errors reported from here on do not stop Parse, so Loader is still set; BrokenSchema then
  // keeps connectors from using it.
  out->Model->Tree().ExpandGeneratedLabels(r, *mod);
  out->Model->Tree().BuildEngineSchema();

  out->Loader = std::make_shared<operation::Loader>(out->Model, mod);
  return out;
}

Connector Schema::LoadConnector(const request::Context& ctx, const source::Sources& sources) const {
  if (std::optional<Connector> broken = BrokenSchema(*this)) return std::move(*broken);
  Connector c;
  c.Schema = shared_from_this();
  auto [set, errs] = Loader->Load(ctx, sources);
  c.Set = std::move(set);
  static_cast<ev::ErrorsAndWarnings&>(c) = Split(errs);
  return c;
}

Connector Schema::PlanConnector(const request::Context& ctx, const source::Sources& sources) const {
  return PlanConnector(ctx, sources, plan::Statements());
}

Connector Schema::PlanConnector(const request::Context& ctx, const source::Sources& sources,
                                const plan::StatementPlanners& statements) const {
  if (std::optional<Connector> broken = BrokenSchema(*this)) return std::move(*broken);
  Connector c;
  c.Schema = shared_from_this();
  auto [set, errs] = Loader->Load(ctx, sources);
  c.Set = std::move(set);
  if (c.Set.has_value()) {
    // One planner serves all operations of the connector.
    plan::Planner planner(Env.get(), statements);
    // In sorted name order, so diagnostics come in a stable order.
    base::Error stopped;
    // The stop is checked before each operation, so one that arrives during the last operation is
    // not noticed by this loop.
    for (const auto& [name, op] : *c.Set) {
      // A caller that left plans no more: the stop is the one error.
      if ((stopped = request::Stopped(ctx))) break;
      auto [p, plan_errs] = planner.PlanOperation(ctx, *op);
      if (!plan_errs.empty()) {
        errs.insert(errs.end(), plan_errs.begin(), plan_errs.end());
        continue;
      }
      c.Plans.emplace(name, std::move(p));
    }
    if (stopped) {
      // A stop discards the operations, the plans made so far and the diagnostics gathered from
      // loading and planning, so callers never get a partly planned connector.
      c.Set = std::nullopt;
      c.Plans.clear();
      errs = ev::FromError(stopped);
    }
  }
  static_cast<ev::ErrorsAndWarnings&>(c) = Split(errs);
  return c;
}

std::vector<std::string> Connector::OperationNames() const {
  if (!Set.has_value()) return {};
  return Set->OperationNames();
}

feature::Counters Connector::FeatureCounters() const {
  feature::Counters out;
  if (!Set.has_value()) return out;
  for (const auto& [name, op] : *Set) {
    // Counts under the same key add up: 2 in one operation and 3 in another give 5.
    for (const auto& [key, n] : op->FeatureCounters.counts()) out.Inc(key, n);
  }
  return out;
}

}  // namespace tessaro::compiler
