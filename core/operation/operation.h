#pragma once

// The operation compiler: the operations of one connector (or of one ad-hoc
// request) compiled into Operation records.
//
//   operation::Loader loader(model);            // once per compiled schema
//   auto [set, errs] = loader.Load(ctx, sources);
//
// Load validates the document (gqlloader), then compiles each operation in
// stages: variables, operation directives and @auth, the walk over the
// selections, constraints. An operation for which anything was reported
// (warnings included) is left out of the set; the others are kept. The
// returned errors carry their options as deferred options, formatted later
// (ev::SplitErrors).
//
// Threads: a Loader is only read after it is made, so one loader serves
// concurrent Load calls; all mutable state lives in a LoadContext per
// operation.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engineapi/metrics/feature/feature.h"
#include "core/engineapi/request/cancel.h"
#include "core/engineapi/request/context.h"
#include "core/engineapi/source/source.h"
#include "core/ev/ev.h"
#include "core/execution/graph/graph.h"
#include "core/operation/node/gql/gql.h"
#include "core/operation/node/value/literal/literal.h"
#include "core/operation/node/value/value.h"
#include "core/operation/traverse/traverse.h"
#include "core/plan/step/step.h"
#include "core/schema/directive/dmap/dmap.h"
#include "core/schema/directive/proto/proto.h"
#include "core/schema/model/template/raw.h"
#include "core/cel/bindings/bindings.h"
#include "lib/graphql/ast.h"
#include "lib/graphql/schema.h"

namespace tessaro::model {
class Model;
class Object;
class Field;
}  // namespace tessaro::model
namespace tessaro::node {
struct Resolver;
struct Clauses;
}  // namespace tessaro::node
namespace tessaro::module {
class Module;
}  // namespace tessaro::module
namespace tessaro::data {
class Data;
}  // namespace tessaro::data
namespace tessaro::fields {
class Static;
}  // namespace tessaro::fields
namespace tessaro::operator_ {
struct VectorSimilarity;
}  // namespace tessaro::operator_
namespace tessaro::search {
struct FullTextSearch;
}  // namespace tessaro::search
namespace tessaro::stepgraph {
class Registry;
}  // namespace tessaro::stepgraph

namespace tessaro::operation {

// Who may run an operation.
struct AuthInfo {
  // The compiled @auth; none without @auth (the checker then applies
  // NO_ACCESS).
  std::optional<step::AuthPolicy> AuthPolicy;
  // A value of the operation stayed unknown in the dry run because it
  // depends on the caller's user id.
  bool UsesUID = false;
};

// The collector of one selection level.
class HasSelectionSet {
 public:
  virtual ~HasSelectionSet() = default;
  virtual void Add(std::shared_ptr<gql::FieldSelect> field) = 0;
  virtual value::DataTypePtr DataType() const = 0;
  // The fields added so far, in order; DataType's object has one entry per
  // field and then StaticEntries.
  virtual const std::vector<std::shared_ptr<gql::FieldSelect>>& Fields() const = 0;
  virtual std::vector<value::ObjectEntry> StaticEntries() const { return {}; }
};

// A nested level's selection set as a collector.
class SelectionSetCollector final : public HasSelectionSet {
 public:
  explicit SelectionSetCollector(std::shared_ptr<gql::SelectionSet> set) : set_(std::move(set)) {}
  void Add(std::shared_ptr<gql::FieldSelect> field) override { set_->Add(std::move(field)); }
  value::DataTypePtr DataType() const override { return set_->DataType(); }
  const std::vector<std::shared_ptr<gql::FieldSelect>>& Fields() const override { return set_->Fields; }
  const std::shared_ptr<gql::SelectionSet>& set() const { return set_; }

 private:
  std::shared_ptr<gql::SelectionSet> set_;
};

// One compiled operation.
struct Operation final : AuthInfo, HasSelectionSet {
  // The operation as parsed; for reference only. The document it belongs to
  // lives as long as the operation.
  const graphql::OperationDefinition* OriginalOperationDefinition = nullptr;
  std::shared_ptr<const graphql::QueryDocument> Document;
  // "query" or "mutation".
  std::string Type;
  graphql::Position Position;
  bool Retired = false;
  // One entry per accepted variable, in document order.
  value::Object VariableDefinitions;
  // Checks run before any statement.
  graph::NodeList PreChecks;
  // Introspection answers computed at compile time, by response key.
  std::map<std::string, base::Value> Literal;
  // The root field selections in the order the walk met them.
  std::vector<std::shared_ptr<gql::FieldSelect>> Root;
  // @transaction, or a query.
  bool Transactional = false;
  // The response paths of redacted fields.
  std::vector<gql::PathPattern> Redact;
  // Feature usage; every key carries the operation type.
  feature::Counters FeatureCounters;

  // "Query", "Mutation"; empty when Type is.
  std::string TypeName() const;
  // Appends to Root.
  void Add(std::shared_ptr<gql::FieldSelect> field) override { Root.push_back(std::move(field)); }
  const std::vector<std::shared_ptr<gql::FieldSelect>>& Fields() const override { return Root; }
  std::vector<value::ObjectEntry> StaticEntries() const override;
  // The object of the root fields, with each Literal key (sorted) appended as
  // a nullable Any.
  value::DataTypePtr DataType() const override;
  // Indented JSON of AuthPolicy (level name and the expression node in text
  // form), Literal, Root and VariableDefinitions, for debugging.
  std::string String() const;
};

// The compiled operations of one connector by name (an anonymous operation
// under the empty name).
struct Set : std::map<std::string, std::shared_ptr<const Operation>> {
  // The names in byte order.
  std::vector<std::string> OperationNames() const;
};

class LoadContext;

// What stands for a variable where arguments use it: a variable reference
// (value::Value), or the payload (data::Data) of a key variable.
using VarNode = std::shared_ptr<const value::HasDataType>;

// The handlers of the root fields of one operation.
struct RootTraversers {
  traverse::TraverserPtr introspect;
  traverse::TraverserPtr query;
  traverse::TraverserPtr mutation;
};

// Makes the root handlers of an operation being compiled.
using RootTraverserFactory = std::function<RootTraversers(LoadContext& lc)>;

// The root resolvers of the query and mutation roots, without an
// introspection handler: a factory that adds one starts from these.
RootTraversers DefaultRootTraversers(LoadContext& lc);

class Loader {
 public:
  // `model` must outlive the loader and is only read.
  explicit Loader(std::shared_ptr<const model::Model> model);
  // With the generated API module that parses the arguments of generated
  // fields; without one, generated fields are reported as unhandled.
  Loader(std::shared_ptr<const model::Model> model, std::shared_ptr<const module::Module> input_module);

  // The set and the errors of every operation; no set (and the document's
  // errors) when the document does not load; neither for no sources.
  std::pair<std::optional<Set>, graphql::ErrorList> Load(const request::Context& ctx,
                                                         const source::Sources& sources) const;

  const graphql::Schema& Schema() const;
  const model::Model& Model() const { return *model_; }
  const module::Module* InputModule() const { return input_module_.get(); }

  // Replaces the makers of the root handlers (DefaultRootTraversers unless
  // set; the introspection compiler and tests plug in here). Before any Load
  // only.
  void SetRootTraversers(RootTraverserFactory factory) { roots_ = std::move(factory); }
  // The registry that @auth(expr) policies are stored through; the
  // process-wide one unless set (before any Load).
  void SetNodeRegistry(const stepgraph::Registry* nodes) { nodes_ = nodes; }
  const stepgraph::Registry& NodeRegistry() const;

  // The node of a variable: a variable reference, or a key payload for a
  // `X_Key` variable; null when the declaration is refused (reported).
  VarNode parseVar(const ev::Reporter& r, const graphql::VariableDefinition& def) const;

 private:
  friend class LoadContext;
  std::shared_ptr<const Operation> LoadOperation(const request::Context& ctx, const ev::Reporter& r,
                                                 const std::shared_ptr<const graphql::QueryDocument>& doc,
                                                 const graphql::OperationDefinition& def) const;

  std::shared_ptr<const model::Model> model_;
  std::shared_ptr<const module::Module> input_module_;
  RootTraverserFactory roots_ = DefaultRootTraversers;
  const stepgraph::Registry* nodes_ = nullptr;
};

// The pre-checks of one value: found again by the value's structure.
struct PreCheckSeq {
  graph::NodePtr val;
  graph::NodeList checks;
};

// A response path and its @check post-checks while a root field is visited.
struct ConstraintsContext {
  // The pre-check groups of the operation, in creation order.
  std::vector<PreCheckSeq> preChecksBuf;
  // The checks added to any group so far.
  int numPreChecks = 0;
  // The post-checks of the root field being visited.
  graph::NodeList postChecksBuf;
  // A field of the root field being visited writes data or calls a custom
  // resolver.
  bool hasSideEffect = false;
};

// The compile state of one operation.
class LoadContext final : public traverse::Traverser, public ConstraintsContext {
 public:
  LoadContext(const Loader& loader, const graphql::OperationDefinition& def, request::Context dry_run_ctx,
              std::shared_ptr<Operation> result);

  const Loader& loader() const { return loader_; }
  const model::Model& Model() const { return loader_.Model(); }
  const graphql::OperationDefinition& Definition() const { return def_; }
  const request::Context& dryRunCtx() const { return dry_run_ctx_; }
  Operation& result() const { return *result_; }
  // The node of each accepted variable by name.
  std::map<std::string, VarNode, std::less<>> varValues;
  RootTraversers roots;

  // traverse::Traverser: the root dispatch.
  void Inc(const feature::Metric& metric) override;
  traverse::TraverserPtr Visit(const ev::Reporter& r, const graphql::Field& field, bool redact) override;

  // Adds a selected field to `collector`: its directives (only @check,
  // @retired and @redact) and the given source and leaf type.
  void addField(const ev::Reporter& r, HasSelectionSet& collector, const graphql::Field& field,
                gql::FieldSourcePtr source, value::DataTypePtr leaf_type, bool redact);

  // The default of a variable as a literal node; none without a default or
  // when it is refused (reported).
  graph::NodePtr parseVarDefault(const ev::Reporter& r, const graphql::VariableDefinition& def,
                                 const value::DataTypePtr& type);
  // The access policy of @auth; none without @auth or when refused.
  std::optional<step::AuthPolicy> parseAuth(const ev::Reporter& r, const dmap::DMap& dm);
  // A field served by a custom resolver: its node (arguments parsed; a
  // selection set named after the field's type when that is a model object)
  // and the traverser that only validates the sub-selection (none for other
  // types). The caller adds the field with the node as source and Any as its
  // leaf type.
  std::pair<std::shared_ptr<node::Resolver>, traverse::TraverserPtr> resolverAndTraverser(
      const ev::Reporter& r, const model::Field& field, template_::Raw::Map args);

  // Compiles one @check of a selected field at `path` into a post-check of
  // the current root field.
  void parseCheck(const ev::Reporter& r, const gql::PathPattern& path, const directive::proto::Check& check,
                  const gql::FieldSelect& field, const bindings::Input& input);

  // The arguments of a selected field: each argument written (variables
  // replaced by their nodes) or defaulted by its definition. A key
  // variable's payload (data::Data) cannot be a raw value: it is returned
  // under its argument's name beside the map, for `parseGenerated`.
  std::pair<template_::Raw::Map, std::map<std::string, VarNode>> argumentMap(const graphql::Field& field) const;
  // The arguments of a generated field parsed by the input module; none when
  // anything was reported.
  std::optional<fields::Static> parseGenerated(const ev::Reporter& r, const graphql::Field& field,
                                               const model::Field& mfield, const bindings::Input& input);
  // The clauses of a single-row lookup: "first", else the "id" or "key"
  // payload as equalities in column order, else empty.
  node::Clauses lookupClauses(const ev::Reporter& r, const fields::Static& args);

  // After the walk, when nothing was reported: the pre-checks, the
  // post-checks of each root field, the redacted paths and UsesUID.
  void addConstraints(const ev::Reporter& r);
  // Dry-runs `val` and keeps the pre-checks its outcome calls for; reports
  // a data type other than `expected` or a failing dry run.
  void expectDataType(const ev::Reporter& r, const value::ValuePtr& val, const value::DataTypePtr& expected,
                      graph::NodeList checks);

 private:
  const Loader& loader_;
  const graphql::OperationDefinition& def_;
  request::Context dry_run_ctx_;
  std::shared_ptr<Operation> result_;
};

// The arguments of a custom-resolver field: each argument of a built-in
// scalar type (or a list of one) that is given; any other given argument is
// reported ("unknown key %s"). A long list given stops, reported, once
// `stop` says its caller left.
std::shared_ptr<const valueliteral::Object> parseResolverArgs(std::shared_ptr<const engineenv::Env> env,
                                                             const bindings::Input& input, const ev::Reporter& r,
                                                             const graphql::FieldDefinition& def,
                                                             template_::Raw::Map args,
                                                             const request::Cancellation* stop = nullptr);

// What the fields of one nested level know of the read that produced it.
struct TreeContext {
  // The similarity of a vector search; null outside one.
  std::shared_ptr<const operator_::VectorSimilarity> VectorSimilarity;
  // The search of a full-text search; null outside one.
  std::shared_ptr<const search::FullTextSearch> FullTextSearch;
  // The level is one row found by its key.
  bool IsSingularLookup = false;
  // The ordering is the one the compiler supplied (by relevance).
  bool HasDefaultOrderBy = false;
};

// The fields below `_metadata`: distance under a vector search, relevance
// under a full-text search, both Float; nothing below them.
class MetadataResolver final : public traverse::Traverser {
 public:
  MetadataResolver(LoadContext& lc, std::shared_ptr<HasSelectionSet> sels, TreeContext metadata_context)
      : lc_(lc), sels_(std::move(sels)), metadataContext_(std::move(metadata_context)) {}

  void Inc(const feature::Metric& metric) override;
  traverse::TraverserPtr Visit(const ev::Reporter& r, const graphql::Field& field, bool redact) override;

 private:
  LoadContext& lc_;
  std::shared_ptr<HasSelectionSet> sels_;
  TreeContext metadataContext_;
};

// The Go-style type name of a field source ("*node.Select", "*erm.Column",
// ...); empty for a kind of no known name.
std::string SourceTypeName(const gql::FieldSource* source);

// Whether the rows of `payload` can be mapped one by one: one row (an object
// literal or variable), or a list literal of object literals; reports any
// other shape.
bool RowsMappable(const ev::Reporter& r, const data::Data& payload);

// The names no variable may take.
bool IsReservedVariableName(std::string_view name);

// The context of the compile-time dry run: the model's Env, the phase
// "DryRun" and request data holding only the operation name.
request::Context buildDryRunCtx(const request::Context& ctx, std::shared_ptr<const engineenv::Env> env,
                                std::string_view operation_name);

}  // namespace tessaro::operation
