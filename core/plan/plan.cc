/*
 * Turns a compiled operation into its plan message: the root fields of a query share one SQL
 * statement, while a mutation gets one statement per root field that has SQL.
 * SQLPlanner::PlanSQLRoot picks a statement planner by the kind of the field's source, and the
 * planners add common table expressions to the shared WithClauses, so the WITH list can be put in
 * front only once the body is complete. AssembleStatement wraps the built SQL in step nodes,
 * PlanOperation adds the resolver, literal and redaction nodes behind them, and ToPlanProto
 * encodes the result. Failures go to a reporter and planning carries on, so diagnostics come back
 * together with a plan.
 */
#include "core/plan/plan.h"

#include <algorithm>
#include <string>

#include "core/execution/graph/graph.h"
#include "core/execution/graph/mem/mem.h"
#include "core/execution/graph/sql/sql.h"
#include "core/execution/graph/step/jq/jq.h"
#include "core/execution/graph/step/step.h"
#include "core/operation/check/check.h"
#include "core/operation/node/variable/variable.h"
#include "core/plan/step/datatype/datatype.h"
#include "core/plan/step/graph/graph.h"
#include "core/resolver/plan/plan.h"
#include "lib/base/error.h"

namespace tessaro::plan {
namespace {

// The kind name of a root field's source as the messages print it.
std::string SourceKind(const gql::FieldSource* source) {
  // Without this test a null source would fail each cast below and be printed as "*node.Unknown".
  if (source == nullptr) return "<nil>";
  if (dynamic_cast<const node::Aggregate*>(source) != nullptr) return "*node.Aggregate";
  if (dynamic_cast<const node::TypeName*>(source) != nullptr) return "*node.TypeName";
  if (dynamic_cast<const node::Embed*>(source) != nullptr) return "*node.Embed";
  if (dynamic_cast<const node::Metadata*>(source) != nullptr) return "*node.Metadata";
  return "*node.Unknown";
}

// A null source gives false, since dynamic_cast of a null pointer yields null.
bool IsMutation(const gql::FieldSource* s) {
  return dynamic_cast<const node::Insert*>(s) != nullptr || dynamic_cast<const node::Upsert*>(s) != nullptr ||
         dynamic_cast<const node::Update*>(s) != nullptr || dynamic_cast<const node::Delete*>(s) != nullptr;
}

// Reports a root field whose fragment carries errors, at [alias].
void ReportFieldError(const ev::Reporter& r, const gql::FieldSelect& field, const plansql::PlannedSQL& s) {
  r({ev::Path({field.Alias}), ev::Message("%s", s.String())});
}

// Call this after the body is planned, because planning is what fills WithClauses. An empty list
// must add nothing, as WITH without an item is a syntax error. With one clause the result reads
// like: WITH "x_temp" AS (SELECT 1) SELECT 'x'.
plansql::PlannedSQL WithFront(const SQLPlanner& p, plansql::PlannedSQL body) {
  if (p.WithClauses.empty()) return body;
  return plansql::Format("WITH $0 $1", plansql::Join(p.WithClauses, ", "), body);
}

// Key/value arguments of one json_build_object call (50 root fields).
constexpr size_t kMaxBatchArguments = 100;

// One root field of a batch read alone: its alias and its own statement's
// body (the batch's WITH list goes in front).
struct AloneField {
  std::string alias;
  plansql::PlannedSQL body;
};

// Builds one object that maps each alias to its field's SQL as a subquery: a and b give SELECT
// json_build_object('a', (...), 'b', (...)). Fields with nothing to run and fields with errors are
// left out, so one bad field does not stop the others from being planned. The WITH list stays in p
// for the caller to add.
plansql::PlannedSQL BatchBody(SQLPlanner& p, const ev::Reporter& r,
                              const std::vector<std::shared_ptr<gql::FieldSelect>>& fields,
                              std::vector<AloneField>* alone = nullptr) {
  std::vector<plansql::PlannedSQL> parts;
  for (const auto& field : fields) {
    plansql::PlannedSQL s = p.PlanSQLRoot(r, *field);
    if (s.IsEmpty()) continue;
    if (s.AsError()) {
      ReportFieldError(r, *field, s);
      continue;
    }
    // Recorded after both tests above, so the list holds just the fields that are part of the
    // batch, in batch order.
    if (alone != nullptr) alone->push_back({field->Alias, s});
    parts.push_back(plansql::StringLiteral(field->Alias));
    parts.push_back(plansql::Format("($0)", s));
  }
  // With no parts the result is the empty fragment, which callers take as "no statement", rather
  // than a SELECT of an empty object.
  if (parts.empty()) return {};
  // Each field adds two parts, so 50 fields make 100 and still fit in one call. With 51 fields
  // there are 102 parts, split into calls of 100 and 2.
  if (parts.size() <= kMaxBatchArguments) {
    return plansql::Format("SELECT json_build_object($0)", plansql::Join(parts, ", "));
  }
  // PostgreSQL functions take at most 100 arguments: a larger batch is built
  // from several objects joined with || (which only jsonb has).
  std::vector<plansql::PlannedSQL> calls;
  // The step is even and parts come in pairs, so a chunk starts at an alias and never separates it
  // from its value. std::min ends the last chunk at the end of the list.
  for (size_t i = 0; i < parts.size(); i += kMaxBatchArguments) {
    std::vector<plansql::PlannedSQL> chunk(parts.begin() + i,
                                           parts.begin() + std::min(parts.size(), i + kMaxBatchArguments));
    calls.push_back(plansql::Format("jsonb_build_object($0)", plansql::Join(chunk, ", ")));
  }
  return plansql::Format("SELECT $0", plansql::Join(calls, " || "));
}

}  // namespace

// Variables are remembered by name and checked values by node address. The addresses carry no
// ownership, so the set is meaningful only while the nodes of op are alive.
NonNullValues::NonNullValues(const operation::Operation& op) {
  for (const value::ObjectEntry& e : op.VariableDefinitions.Entries) {
    if (e.NonNull) variables_.insert(e.Name);
  }
  for (const graph::NodePtr& check : op.PreChecks) AddChecked(check);
}

// Walks nested sequences down to their checks. A check of another kind adds nothing, which merely
// means that no promise is made for its value.
void NonNullValues::AddChecked(const graph::NodePtr& check) {
  if (const auto* all = dynamic_cast<const graph::Sequence*>(check.get())) {
    for (const graph::NodePtr& c : all->Nodes) AddChecked(c);
  } else if (const auto* present = dynamic_cast<const check::GQLNonNull*>(check.get())) {
    nodes_.insert(present->Node.get());
  }
}

// A checked value is recognised by identity: an equal but separate node does not match. A variable
// matches by name, whichever node refers to it. False means "not known to be non-null", so SQL
// built on it must keep its null handling.
bool NonNullValues::Has(const graph::NodePtr& value) const {
  if (value == nullptr) return false;
  if (nodes_.contains(value.get())) return true;
  const auto* var = dynamic_cast<const variable::Variable*>(value.get());
  return var != nullptr && variables_.contains(var->Name);
}

// Statements() is defined in core/plan/statements, which links the statement
// planners (they build on this package).

plansql::PlannedSQL SQLPlanner::PlanSQLRoot(const ev::Reporter& r, const gql::FieldSelect& field) {
  const gql::FieldSource* source = field.Source.get();
  // The nested batch gets an SQLPlanner of its own, so its WITH list ends up inside its own
  // parentheses and not in this planner's WithClauses. An error in field n below q is reported at
  // path q, n.
  if (const auto* set = dynamic_cast<const gql::SelectionSet*>(source)) {
    // A root field that selects the query root again: a batch of its own.
    return PlanRootSQLBatch(env_, *statements_, ev::Then(r, {ev::Path({field.Alias})}), set->Fields, non_null_);
  }
  // Resolver fields have no SQL. The empty fragment makes the callers pass over them, and
  // PlanOperation picks them up through resolverplan::InOneBatch.
  if (dynamic_cast<const node::Resolver*>(source) != nullptr) return {};
  if (const auto* select = dynamic_cast<const node::Select*>(source)) {
    // Calling an empty std::function throws, so a planner that was not set is turned into an error
    // fragment first. The mutation branch does the same.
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
                                const ev::Reporter& r, const gql::FieldSelect& field, const NonNullValues* non_null) {
  SQLPlanner p(env, &statements, non_null);
  plansql::PlannedSQL s = p.PlanSQLRoot(r, field);
  if (s.IsEmpty()) return {};
  // A reported error returns the same empty fragment as "nothing to run", so a caller that needs
  // to tell them apart has to look at the diagnostics.
  if (s.AsError()) {
    ReportFieldError(r, field, s);
    return {};
  }
  return WithFront(p, std::move(s));
}

plansql::PlannedSQL PlanRootSQLBatch(const engineenv::Env* env, const StatementPlanners& statements,
                                     const ev::Reporter& r,
                                     const std::vector<std::shared_ptr<gql::FieldSelect>>& fields,
                                     const NonNullValues* non_null) {
  // One planner serves the whole list, which is what gathers the expressions of all its fields in
  // a single WITH list.
  SQLPlanner p(env, &statements, non_null);
  plansql::PlannedSQL body = BatchBody(p, r, fields);
  if (body.IsEmpty()) return {};
  return WithFront(p, std::move(body));
}

}  // namespace tessaro::plan

namespace tessaro::plan {
namespace {

// The root node's list for the statements of an operation.
struct Assembly {
  graph::NodeList nodes;
  // Counts statements, not nodes: a batch of three table fields adds three nodes but raises this
  // by one. PlanOperation uses it to decide whether a transaction is needed.
  int statements = 0;
};

graph::NodePtr Memorize(plansql::Template t) {
  return std::make_shared<const graphmem::Memorized>(std::make_shared<const plansql::Template>(std::move(t)), 0);
}

// One statement from `fields` (one root field, or a batch of them). Each
// field of a batch also gets a statement of its own, which runs only when
// the batch fails for something one field can cause (graphsql::BatchField):
// the batch's WITH list in front of the field's own part, so nothing is
// planned twice (unread WITH queries cost nothing).
void AssembleStatement(const engineenv::Env* env, const StatementPlanners& statements, const NonNullValues& non_null,
                       const ev::Reporter& r, const std::vector<std::shared_ptr<gql::FieldSelect>>& fields,
                       Assembly& out) {
  // Decided on the field count before resolver fields drop out, so one table field next to one
  // resolver field still becomes a batch with one key. The difference matters below: a single
  // statement's result is the field's value itself, a batch's result is an object to read the
  // alias from.
  const bool single = fields.size() == 1;
  std::vector<AloneField> alone;
  plansql::PlannedSQL s;
  SQLPlanner p(env, &statements, &non_null);
  if (single) {
    s = PlanRootSQL(env, statements, r, *fields[0], &non_null);
  } else {
    plansql::PlannedSQL body = BatchBody(p, r, fields, &alone);
    if (!body.IsEmpty()) s = WithFront(p, std::move(body));
  }
  // Reached when there is nothing to run or when errors, already reported, left nothing. Neither
  // adds a node nor counts as a statement.
  if (s.IsEmpty()) return;
  base::Result<plansql::Template> built = s.Build();
  if (!built.ok()) {
    if (single) {
      r({ev::Message("root SQL failed: %s", s.String())});
    } else {
      r({ev::Message("root batch SQL failed: %s", s.String())});
    }
    return;
  }
  // The batch's fields all point to this one node, so its statement appears once in the plan's
  // memorized list however many fields read it.
  graph::NodePtr memorized = Memorize(std::move(*built));
  if (single) {
    out.nodes.push_back(std::make_shared<const graphstep::At>(fields[0]->Alias, memorized, fields[0]->PostCheck));
  } else {
    // Walks the root fields rather than `alone`, so resolver fields have to be skipped here again.
    // A field whose planning failed still gets a node, but its reported error already rules the
    // plan out.
    for (const auto& field : fields) {
      if (dynamic_cast<const node::Resolver*>(field->Source.get()) != nullptr) continue;
      graph::NodePtr own;
      for (const AloneField& a : alone) {
        if (a.alias != field->Alias) continue;
        // The field's body may refer to expressions in the shared list, so it gets the whole list
        // in front. If the build fails, own stays null and the field simply has no statement to
        // fall back on.
        if (base::Result<plansql::Template> t = WithFront(p, a.body).Build(); t.ok()) own = Memorize(std::move(*t));
        break;
      }
      graph::NodePtr value = graph::Field::Make(memorized, field->Alias);
      if (own != nullptr) value = std::make_shared<const graphsql::BatchField>(std::move(value), std::move(own));
      out.nodes.push_back(std::make_shared<const graphstep::At>(field->Alias, std::move(value), field->PostCheck));
    }
  }
  ++out.statements;
}

// Encodes the parts of the plan one after another. A part that fails is reported and left unset
// and the rest is still encoded, so one call can report several failures.
step::OperationPlan ToPlanProto(const request::Context& ctx, const ev::Reporter& r, const operation::Operation& op,
                                const graph::NodePtr& root) {
  step::OperationPlan plan;
  const stepgraph::Registry& nodes = stepgraph::Default();
  const stepdatatype::Registry& types = stepdatatype::Default();

  base::Result<stepgraph::NodeMessages> checks = nodes.ListToProto(ctx, op.PreChecks);
  if (checks.ok()) {
    *plan.mutable_checks() = std::move(*checks);
  } else {
    r({ev::Message("cannot convert validations to proto: %v", checks.error())});
  }

  // Encoding the root with this context is what fills the collector with the statements, so it may
  // be read only after ToProto has run. Two table fields in a query yield three entries: the batch
  // and one statement for each field.
  auto [collecting, collector] = stepgraph::WithMemorizedCollector(ctx);
  base::Result<std::unique_ptr<step::Node>> encoded_root = nodes.ToProto(collecting, root);
  if (encoded_root.ok()) {
    // set_allocated_root takes ownership of the raw pointer, hence the release().
    if (*encoded_root != nullptr) plan.set_allocated_root(encoded_root->release());
  } else {
    r({ev::Message("cannot convert steps to proto: %v", encoded_root.error())});
  }
  *plan.mutable_memorized() = std::move(collector->Memorized);

  base::Result<step::Object> vars = types.ObjectToProto(ctx, op.VariableDefinitions.Entries);
  if (vars.ok()) {
    *plan.mutable_variable_definitions() = std::move(*vars);
  } else {
    r({ev::Message("cannot convert variable definitions to proto: %v", vars.error())});
  }

  base::Result<std::unique_ptr<step::DataType>> response = types.ToProto(ctx, op.DataType());
  // A conversion failure is reported, but a type that is null or not an object leaves
  // response_type unset without a diagnostic.
  if (!response.ok()) {
    r({ev::Message("cannot convert response type to proto: %v", response.error())});
  } else if (*response != nullptr && (*response)->has_object()) {
    *plan.mutable_response_type() = std::move(*(*response)->mutable_object());
  }

  if (op.Type == "query") {
    plan.set_operation_type(step::QUERY);
  } else if (op.Type == "mutation") {
    plan.set_operation_type(step::MUTATION);
  } else {
    plan.set_operation_type(step::OPERATION_TYPE_UNKNOWN);
  }
  if (op.AuthPolicy.has_value()) *plan.mutable_auth_policy() = *op.AuthPolicy;
  for (auto& usage : op.FeatureCounters.ToProtoList()) *plan.add_feature_counters() = std::move(usage);
  return plan;
}

}  // namespace

std::pair<step::OperationPlan, graphql::ErrorList> Planner::PlanOperation(const request::Context& ctx,
                                                                        const operation::Operation& op) const {
  graphql::ErrorList errs;
  // The reporter holds errs by reference, so it must not be kept beyond this call.
  ev::Reporter r = [&errs](std::vector<ev::ErrorOption> options) { errs.push_back(ev::Deferred(std::move(options))); };

  Assembly a;
  const NonNullValues non_null(op);
  // A query passes its fields together, a mutation one by one. Mutations therefore run as separate
  // statements in root order and never take the batch path. Any other operation type gets no SQL.
  if (op.Type == "query") {
    AssembleStatement(env_, statements_, non_null, r, op.Root, a);
  } else if (op.Type == "mutation") {
    for (const auto& field : op.Root) AssembleStatement(env_, statements_, non_null, r, {field}, a);
  }
  // The order of the nodes from here on matters: statements, resolver batch, literal, and
  // redaction last, behind the nodes that bring in data. InOneBatch returns null when there are no
  // resolver fields.
  if (auto batch = resolverplan::InOneBatch(op)) a.nodes.push_back(std::move(batch));
  if (!op.Literal.empty()) {
    base::Object data;
    for (const auto& [key, value] : op.Literal) data.Set(key, value);
    a.nodes.push_back(std::make_shared<const graph::Literal>(base::Value(std::move(data))));
  }
  if (!op.Redact.empty()) a.nodes.push_back(std::make_shared<const jq::Redact>(op.Redact));

  graph::NodePtr root;
  // Needs two statements, since a single PostgreSQL statement is atomic by itself. An insert next
  // to a resolver field counts one and gets a plain root. The flag true marks the inner root as
  // needing a rollback.
  if (op.Transactional && a.statements > 1) {
    root = std::make_shared<const graphsql::Transaction>(std::make_shared<const graphstep::Root>(a.nodes, true));
  } else {
    root = std::make_shared<const graphstep::Root>(a.nodes, false);
  }
  // Encoding can still add diagnostics through r, so errs may be moved out only after this call.
  step::OperationPlan plan = ToPlanProto(ctx, r, op, root);
  return {std::move(plan), std::move(errs)};
}

}  // namespace tessaro::plan
