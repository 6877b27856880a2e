/*
 * Turns GraphQL query sources into a Set of Operation objects keyed by operation name. Load parses
 * the sources and passes each definition to LoadOperation, which fills one Operation in a fixed
 * order: variables, operation directives, selected fields, then constraints. These steps share a
 * LoadContext, which holds the variable nodes and root handlers and writes into the Operation
 * being built. Problems go to reporters that also raise a flag, so one operation can be abandoned
 * while the others still load. The methods of Operation then derive its data type and a printable
 * form from the finished result.
 */
#include "core/operation/operation.h"

#include <utility>

#include "core/engineapi/request/cancel.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/request/request.h"
#include "core/operation/gqlloader/gqlloader.h"
#include "core/operation/introspection.h"
#include "core/schema/directive/directive.h"
#include "core/schema/model/model.h"
#include "core/schema/model/scalar/scalar.h"
#include "google/protobuf/text_format.h"
#include "lib/base/value_json.h"

namespace tessaro::operation {

namespace {

// An invalid position becomes nullopt, so fields and variables store an absent position rather
// than meaningless line and column numbers.
std::optional<ev::Position> positionOf(const graphql::Position& pos) {
  if (!pos.IsValid()) return std::nullopt;
  return ev::Position{pos.line, pos.column, pos.SourceName()};
}

}  // namespace

// ---- Operation ----

std::string Operation::TypeName() const {
  // An empty type has no first letter to change. Otherwise only that letter is raised, so "query"
  // gives "Query".
  if (Type.empty()) return "";
  std::string out = Type;
  // The cast to unsigned char is required, because std::toupper is undefined for negative values
  // other than EOF.
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The root fields are wrapped in a temporary SelectionSet to get their type, and the literal keys
// are appended after them. The entries go onto a copy, which leaves the type returned by the
// selection unchanged. Without literals, or when that type is not an object, it is returned as it
// is.
value::DataTypePtr Operation::DataType() const {
  auto sel = std::make_shared<gql::SelectionSet>();
  sel->Fields = Root;
  value::DataTypePtr t = sel->DataType();
  const auto* obj = dynamic_cast<const value::Object*>(t.get());
  if (Literal.empty() || obj == nullptr) return t;
  auto out = std::make_shared<value::Object>(*obj);
  for (value::ObjectEntry& e : StaticEntries()) out->Entries.push_back(std::move(e));
  return out;
}

std::vector<value::ObjectEntry> Operation::StaticEntries() const {
  std::vector<value::ObjectEntry> out;
  // std::map iterates its keys in ascending order.
  for (const auto& [key, _] : Literal) out.push_back(value::ObjectEntry{.Name = key, .Type = scalar::Any()});
  return out;
}

// Collects the parts into base objects and prints them as JSON. Keys are sorted on output, so the
// order of the Set calls does not matter, while the Root and VariableDefinitions lists keep their
// own order.
std::string Operation::String() const {
  base::Object policy;
  // Without a policy both policy keys are still printed, with this level and an empty expression.
  std::string level = "ACCESS_LEVEL_UNSPECIFIED";
  std::string expression;
  if (AuthPolicy) {
    level = step::AuthPolicy::AccessLevel_Name(AuthPolicy->access_level());
    if (AuthPolicy->has_expression()) {
      google::protobuf::TextFormat::PrintToString(AuthPolicy->expression(), &expression);
    }
  }
  policy.Set("AccessLevel", base::Value(level));
  policy.Set("Expression", base::Value(expression));

  base::Object literal;
  for (const auto& [key, v] : Literal) literal.Set(key, v);

  auto root = std::make_shared<base::List>();
  for (const auto& f : Root) {
    base::Object field;
    field.Set("Alias", base::Value(f->Alias));
    field.Set("Name", base::Value(f->Name));
    field.Set("NonNull", base::Value(f->NonNull));
    field.Set("Redact", base::Value(f->Redact));
    std::string source = SourceTypeName(f->Source.get());
    // The Source key is present for each root field, with <nil> for an empty type name, whereas
    // LeafDataType is left out when it is null.
    field.Set("Source", base::Value(source.empty() ? std::string("<nil>") : source));
    if (f->LeafDataType) field.Set("LeafDataType", base::Value(base::Sprintf("%v", f->LeafDataType)));
    root->push_back(base::Value(std::make_shared<base::Object>(std::move(field))));
  }

  auto vars = std::make_shared<base::List>();
  for (const value::ObjectEntry& e : VariableDefinitions.Entries) {
    base::Object var;
    var.Set("Name", base::Value(e.Name));
    var.Set("Type", base::Value(base::Sprintf("%v", e.Type)));
    var.Set("NonNull", base::Value(e.NonNull));
    var.Set("Retired", base::Value(e.Retired));
    if (e.DefaultValue) var.Set("DefaultValue", base::Value(base::Sprintf("%v", e.DefaultValue)));
    vars->push_back(base::Value(std::make_shared<base::Object>(std::move(var))));
  }

  base::Object out;
  out.Set("AuthPolicy", base::Value(std::make_shared<base::Object>(std::move(policy))));
  out.Set("Literal", base::Value(std::make_shared<base::Object>(std::move(literal))));
  out.Set("Root", base::Value(root));
  out.Set("VariableDefinitions", base::Value(vars));
  // Encoding failures are left out of a debugging text.
  base::Result<std::string> text =
      base::ToJSON(base::Value(std::make_shared<base::Object>(std::move(out))), {.sort_keys = true, .indent = "  "});
  return text.ok() ? *text : "";
}

std::vector<std::string> Set::OperationNames() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : *this) names.push_back(name);
  return names;
}

// ---- Loader ----

Loader::Loader(std::shared_ptr<const model::Model> model) : model_(std::move(model)) {}

Loader::Loader(std::shared_ptr<const model::Model> model, std::shared_ptr<const module::Module> input_module)
    : model_(std::move(model)), input_module_(std::move(input_module)) {}

const graphql::Schema& Loader::Schema() const { return model_->Tree().Schema(); }

// The two halves of the result must be read together. Parse errors or a stop give nullopt with
// errors, and a missing document gives nullopt with an empty list. Otherwise a set is returned
// along with the reported errors, so a caller that gets a set must still look at the list.
std::pair<std::optional<Set>, graphql::ErrorList> Loader::Load(const request::Context& ctx,
                                                               const source::Sources& sources) const {
  // A caller that left stops the load at its next look (the parse, then
  // each operation and each long list of arguments): what was loaded so far
  // is dropped and the stop is the one error.
  std::function<base::Error()> stopped;
  // The callback holds ctx by reference and must not be kept beyond this call. It stays empty when
  // ctx carries no cancellation.
  if (request::CancellationOf(ctx) != nullptr) stopped = [&ctx] { return request::Stopped(ctx); };
  gqlloader::Loaded loaded = gqlloader::LoadQuery(Schema(), sources, stopped);
  if (!loaded.Errors.empty()) return {std::nullopt, std::move(loaded.Errors)};
  if (loaded.Document == nullptr) return {std::nullopt, {}};
  std::shared_ptr<const graphql::QueryDocument> doc(std::move(loaded.Document));

  // The list is held by shared pointer so that copies of the reporter append to the same list.
  auto errs = std::make_shared<graphql::ErrorList>();
  ev::Reporter r = [errs](std::vector<ev::ErrorOption> options) {
    errs->push_back(ev::Deferred(std::move(options)));
  };
  Set set;
  for (const auto& def : doc->operations) {
    // Each operation gets its own flag, so an error keeps only that operation out of the set. If A
    // loads and B reports an error, the result holds A together with the errors of B.
    auto [reported, tracked] = ev::TrackHasError(r);
    std::shared_ptr<const Operation> op = LoadOperation(ctx, tracked, doc, *def);
    if (base::Error err = request::Stopped(ctx)) return {std::nullopt, ev::FromError(err)};
    if (op != nullptr && !reported->load()) set[def->name] = std::move(op);
  }
  return {std::move(set), std::move(*errs)};
}

// Wraps ctx in three layers: the environment, the DryRun phase, then request data in which only
// the operation name is filled in.
request::Context buildDryRunCtx(const request::Context& ctx, std::shared_ptr<const engineenv::Env> env,
                                std::string_view operation_name) {
  auto data = std::make_shared<graphrequest::Data>();
  data->Request = std::make_shared<const request::Request>(request::Request{.OperationName = std::string(operation_name)});
  return graphrequest::WithData(graphenv::WithPhase(graphenv::With(ctx, std::move(env)), graphenv::DryRun), data);
}

// Returns null once a group of steps has reported an error, so later steps can rely on earlier
// ones: fields are visited only after variables and directives passed, and constraints are added
// only to a selection without errors.
std::shared_ptr<const Operation> Loader::LoadOperation(const request::Context& ctx, const ev::Reporter& r,
                                                       const std::shared_ptr<const graphql::QueryDocument>& doc,
                                                       const graphql::OperationDefinition& def) const {
  const std::string type(graphql::OperationTypeName(def.operation));
  // Errors sent through opr carry the position and a path of type and name, and raise the reported
  // flag. Reporters derived from it, such as vr below, raise the same flag.
  auto [reported, opr] =
      ev::TrackHasError(ev::Then(r, {traverse::At(def.position), ev::Path({type, def.name})}));

  auto result = std::make_shared<Operation>();
  // This is a raw pointer into doc, so the Document stored next to it is what keeps the definition
  // alive.
  result->OriginalOperationDefinition = &def;
  result->Document = doc;
  result->Position = def.position;
  result->Type = type;
  LoadContext lc(*this, def, buildDryRunCtx(ctx, model_->Tree().Env, def.name), result);

  // Every variable is examined, so that all their problems are reported.
  for (const auto& var : def.variable_definitions) {
    // For a variable named id, errors are reported on $id.
    ev::Reporter vr = ev::Then(opr, {ev::On({.Object = "$" + var->variable})});
    dmap::DMap dm = directive::ParseDMap(vr, var->directives, &lc);
    if (var->type.non_null) {
      static const std::map<std::string, std::string, std::less<>> kNonNull = {
          {"retired", "Directive is not supported on non-null variables"}};
      dm.ExpectOnlyCustomMessage(vr, kNonNull, {});
    } else {
      dm.ExpectOnly(vr, {"retired"});
    }
    VarNode node = parseVar(vr, *var);
    // A variable without a node is skipped alone, and the loop goes on with the next one.
    if (node == nullptr) continue;
    value::DataTypePtr var_type = node->DataType();
    // The node is registered before the operation directives are parsed and the selection is
    // visited, as both receive lc and may need the variable.
    lc.varValues[var->variable] = node;
    graph::NodePtr default_value = lc.parseVarDefault(vr, *var, var_type);
    result->VariableDefinitions.Entries.push_back(value::ObjectEntry{.Name = var->variable,
                                                                     .Type = var_type,
                                                                     .Position = positionOf(var->position),
                                                                     .NonNull = var->type.non_null,
                                                                     .DefaultValue = default_value,
                                                                     .Retired = dm.Retired()});
  }

  dmap::DMap dm = directive::ParseDMap(opr, def.directives, &lc);
  dm.ExpectOnly(opr, {"auth", "transaction", "retired"});
  result->AuthPolicy = lc.parseAuth(opr, dm);
  result->Retired = dm.Retired();
  // The check waits until here so that variable, directive and auth errors are reported in one
  // pass.
  if (reported->load()) return nullptr;

  // Queries are transactional without asking for it; other operations need the transaction
  // directive.
  result->Transactional = dm.Has("transaction") || def.operation == graphql::OperationType::kQuery;
  // The roots are built only now because roots_ receives lc with its variables in place. The
  // assignment replaces all handlers at once, so the introspection fallback has to follow it.
  if (roots_) lc.roots = roots_(lc);
  if (lc.roots.introspect == nullptr) lc.roots.introspect = NewIntrospection(lc);
  traverse::VisitAll(opr, lc, def.selection_set);
  if (reported->load()) return nullptr;
  // Constraints need the complete selection and can report errors of their own, hence another
  // check afterwards.
  lc.addConstraints(opr);
  if (reported->load()) return nullptr;
  return result;
}

// ---- LoadContext ----

LoadContext::LoadContext(const Loader& loader, const graphql::OperationDefinition& def, request::Context dry_run_ctx,
                         std::shared_ptr<Operation> result)
    : loader_(loader), def_(def), dry_run_ctx_(std::move(dry_run_ctx)), result_(std::move(result)) {}

// The metric's key is copied and stamped with the operation type before counting, so the caller
// need not know which kind of operation is being loaded.
void LoadContext::Inc(const feature::Metric& metric) {
  feature::Key key = metric.Key();
  key.OperationType = result_->Type;
  result_->FeatureCounters.Inc(key, 1);
}

// Chooses the root handler for a top-level field. In a query a leading underscore selects
// introspection: __schema goes to roots.introspect and users to roots.query. In a mutation the
// name is not examined, so __typename goes to roots.mutation.
traverse::TraverserPtr LoadContext::Visit(const ev::Reporter& r, const graphql::Field& field, bool redact) {
  traverse::TraverserPtr handler;
  switch (def_.operation) {
    case graphql::OperationType::kQuery:
      handler = !field.name.empty() && field.name[0] == '_' ? roots.introspect : roots.query;
      break;
    case graphql::OperationType::kMutation:
      handler = roots.mutation;
      break;
    default:
      r({ev::Message("does not support operation %s", result_->Type)});
      return nullptr;
  }
  // A handler can be empty when roots_ is unset or does not provide one. The message then names
  // type and field, as in "cannot handle Mutation.addUser".
  if (handler == nullptr) {
    r({ev::Message("cannot handle %s.%s", result_->TypeName(), field.name)});
    return nullptr;
  }
  return handler->Visit(r, field, redact);
}

void LoadContext::addField(const ev::Reporter& r, HasSelectionSet& collector, const graphql::Field& field,
                           gql::FieldSourcePtr source, value::DataTypePtr leaf_type, bool redact) {
  dmap::DMap dm = directive::ParseDMap(r, field.directives, this);
  // A directive outside this list is reported, but the field is still added; the reporter's flag
  // later decides whether the operation is kept.
  dm.ExpectOnly(r, {"check", "retired", "redact"});
  auto sel = std::make_shared<gql::FieldSelect>();
  sel->Alias = field.ResponseKey();
  sel->Name = field.name;
  sel->Source = std::move(source);
  sel->Position = positionOf(field.position);
  // A field without a schema definition counts as nullable.
  sel->NonNull = field.definition != nullptr && field.definition->type.non_null;
  sel->LeafDataType = std::move(leaf_type);
  sel->DMap = std::make_shared<const dmap::DMap>(dm);
  // The flag comes from the caller's argument, not from the redact directive parsed above.
  sel->Redact = redact;
  collector.Add(std::move(sel));
}

}  // namespace tessaro::operation
