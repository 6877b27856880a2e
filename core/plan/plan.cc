#include "core/plan/plan.h"

#include <string>

#include "lib/base/error.h"

namespace tessaro::plan {
namespace {

// The kind name of a root field's source as the messages print it.
std::string SourceKind(const gql::FieldSource* source) {
  if (source == nullptr) return "<nil>";
  if (dynamic_cast<const node::Aggregate*>(source) != nullptr) return "*node.Aggregate";
  if (dynamic_cast<const node::TypeName*>(source) != nullptr) return "*node.TypeName";
  if (dynamic_cast<const node::Embed*>(source) != nullptr) return "*node.Embed";
  if (dynamic_cast<const node::Metadata*>(source) != nullptr) return "*node.Metadata";
  return "*node.Unknown";
}

bool IsMutation(const gql::FieldSource* s) {
  return dynamic_cast<const node::Insert*>(s) != nullptr || dynamic_cast<const node::Upsert*>(s) != nullptr ||
         dynamic_cast<const node::Update*>(s) != nullptr || dynamic_cast<const node::Delete*>(s) != nullptr;
}

// Reports a root field whose fragment carries errors, at [alias].
void ReportFieldError(const ev::Reporter& r, const gql::FieldSelect& field, const plansql::PlannedSQL& s) {
  r({ev::Path({field.Alias}), ev::Message("%s", s.String())});
}

plansql::PlannedSQL WithFront(const SQLPlanner& p, plansql::PlannedSQL body) {
  if (p.WithClauses.empty()) return body;
  return plansql::Format("WITH $0 $1", plansql::Join(p.WithClauses, ", "), body);
}

plansql::PlannedSQL BatchBody(SQLPlanner& p, const ev::Reporter& r,
                              const std::vector<std::shared_ptr<gql::FieldSelect>>& fields) {
  std::vector<plansql::PlannedSQL> parts;
  for (const auto& field : fields) {
    plansql::PlannedSQL s = p.PlanSQLRoot(r, *field);
    if (s.IsEmpty()) continue;
    if (s.AsError()) {
      ReportFieldError(r, *field, s);
      continue;
    }
    parts.push_back(plansql::StringLiteral(field->Alias));
    parts.push_back(plansql::Format("($0)", s));
  }
  if (parts.empty()) return {};
  return plansql::Format("SELECT json_build_object($0)", plansql::Join(parts, ", "));
}

}  // namespace

plansql::PlannedSQL SQLPlanner::PlanSQLRoot(const ev::Reporter& r, const gql::FieldSelect& field) {
  const gql::FieldSource* source = field.Source.get();
  if (const auto* set = dynamic_cast<const gql::SelectionSet*>(source)) {
    // A root field that selects the query root again: a batch of its own.
    return PlanRootSQLBatch(env_, *statements_, ev::Then(r, {ev::Path({field.Alias})}), set->Fields);
  }
  if (dynamic_cast<const node::Resolver*>(source) != nullptr) return {};
  if (const auto* select = dynamic_cast<const node::Select*>(source)) {
    if (!statements_->Select) return plansql::FromError(base::Errorf("no SELECT planner"));
    return statements_->Select(*this, field, *select);
  }
  if (IsMutation(source)) {
    if (!statements_->Mutation) return plansql::FromError(base::Errorf("no mutation planner"));
    return statements_->Mutation(*this, field);
  }
  return plansql::FromError(
      base::Errorf("unsupported root gql.FieldSource: %s %s", SourceKind(source), field.Name));
}

plansql::PlannedSQL PlanRootSQL(const engineenv::Env* env, const StatementPlanners& statements,
                                const ev::Reporter& r, const gql::FieldSelect& field) {
  SQLPlanner p(env, &statements);
  plansql::PlannedSQL s = p.PlanSQLRoot(r, field);
  if (s.IsEmpty()) return {};
  if (s.AsError()) {
    ReportFieldError(r, field, s);
    return {};
  }
  return WithFront(p, std::move(s));
}

plansql::PlannedSQL PlanRootSQLBatch(const engineenv::Env* env, const StatementPlanners& statements,
                                     const ev::Reporter& r,
                                     const std::vector<std::shared_ptr<gql::FieldSelect>>& fields) {
  SQLPlanner p(env, &statements);
  plansql::PlannedSQL body = BatchBody(p, r, fields);
  if (body.IsEmpty()) return {};
  return WithFront(p, std::move(body));
}

}  // namespace tessaro::plan
