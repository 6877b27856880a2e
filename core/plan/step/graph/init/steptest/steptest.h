#pragma once

// The registration set that the compilation pipeline makes at start-up, for
// tests: this layer's own kinds, the scalar layer's real literal kinds, enum
// values and data types (registered by literal::Init), and stand-ins for the
// kinds that are not built yet (the checks of the operation compiler,
// embedding generation, user enums): thirteen kinds with their own case,
// fifteen generic kinds and fifteen literal kinds, plus the seven data-type
// kinds.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/execution/graph/graph.h"
#include "core/operation/node/value/builtin.h"
#include "core/operation/node/value/value.h"
#include "core/plan/step/datatype/datatype.h"
#include "core/plan/step/graph/describe.h"
#include "core/plan/step/graph/graph.h"

namespace tessaro::steptest {

#define TESSARO_STEPTEST_TAG(NAME, TEXT)            \
  struct NAME {                                     \
    static constexpr std::string_view kName = TEXT; \
  };
TESSARO_STEPTEST_TAG(GQLNonNullTag, "*check.GQLNonNull")
TESSARO_STEPTEST_TAG(NotNullTag, "*check.NotNull")
TESSARO_STEPTEST_TAG(NotNegativeTag, "*check.NotNegative")
#undef TESSARO_STEPTEST_TAG

// ---- generic kinds of the layers above ----

// A node over one node (the checks); runs to its node.
template <class Tag>
class StubOver final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = Tag::kName;
  explicit StubOver(graph::NodePtr node) : Node(std::move(node)) {}

  const graph::NodePtr Node;

  graph::RunResult Run(const request::Context& ctx) const override {
    return Node == nullptr ? graph::RunResult(nullptr) : Node->Run(ctx);
  }
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override {
    graph::FormatRecord(p, spec, kGoTypeName, {{"Node", Node}});
  }
};

class Every final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*check.Every";
  Every(std::vector<std::string> path_pattern, graph::NodePtr predicate, bool optional)
      : PathPattern(std::move(path_pattern)), Predicate(std::move(predicate)), Optional(optional) {}

  const std::vector<std::string> PathPattern;
  const graph::NodePtr Predicate;
  const bool Optional;

  graph::RunResult Run(const request::Context&) const override { return nullptr; }
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override {
    graph::FormatRecord(p, spec, kGoTypeName,
                        {{"PathPattern", PathPattern}, {"Predicate", Predicate}, {"Optional", Optional}});
  }
};

class GenerateEmbedding final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*literal.GenerateEmbedding";
  GenerateEmbedding(value::ValuePtr model, value::ValuePtr text) : Model(std::move(model)), Text(std::move(text)) {}

  const value::ValuePtr Model;
  const value::ValuePtr Text;

  graph::RunResult Run(const request::Context&) const override { return nullptr; }
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override {
    graph::FormatRecord(p, spec, kGoTypeName, {{"Model", Model}, {"Text", Text}});
  }
};

using GQLNonNull = StubOver<GQLNonNullTag>;
using NotNull = StubOver<NotNullTag>;
using NotNegative = StubOver<NotNegativeTag>;

// ---- data types of the scalar layer ----

class FakeUserEnum final : public value::UserEnum {
 public:
  static constexpr std::string_view kGoTypeName = "*userenum.Definition";
  FakeUserEnum(std::string name, std::vector<std::string> values, std::optional<ev::Position> position = std::nullopt)
      : name_(std::move(name)), values_(std::move(values)), position_(std::move(position)) {}

  const std::string& Name() const override { return name_; }
  const std::vector<std::string>& SupportedValues() const override { return values_; }
  const std::optional<ev::Position>& Position() const override { return position_; }
  std::optional<::cel::Type> CELType() const override { return std::nullopt; }
  base::Result<base::Value> ParseCELResult(const ::cel::Value&) const override { return base::New("not used"); }
  base::Result<base::Value> ResolveVar(const request::Context&, const base::Value& v) const override { return v; }
  plansql::PlannedSQL OutputSQL(const plansql::PlannedSQL& expr, std::string_view) const override { return expr; }
  value::SQLFormatterFunc SQLFormatter() const override { return nullptr; }
  plansql::PlannedSQL ToSQLDataType() const override { return {}; }
  std::string_view TypeName() const override { return kGoTypeName; }

 private:
  std::string name_;
  std::vector<std::string> values_;
  std::optional<ev::Position> position_;
};

// The real scalars and enums (literal::Init) and the factory of user enums,
// once per process.
void RegisterScalarLayer();

// The start-up registration set, into `nodes` and `types` (which `nodes`
// must use as its data-type registry).
void RegisterAll(stepgraph::Registry& nodes, stepdatatype::Registry& types);

// A node registry over its own data-type registry, filled by RegisterAll.
struct Registries {
  Registries();
  Registries(const Registries&) = delete;
  stepdatatype::Registry types;
  stepgraph::Registry nodes;
};

}  // namespace tessaro::steptest

namespace tessaro::stepgraph {

template <class Tag>
struct Describe<steptest::StubOver<Tag>> {
  static auto Fields() { return std::make_tuple(Field("Node", &steptest::StubOver<Tag>::Node)); }
  static graph::NodePtr Make(graph::NodePtr node) { return std::make_shared<steptest::StubOver<Tag>>(std::move(node)); }
};

template <>
struct Describe<steptest::Every> {
  using E = steptest::Every;
  static auto Fields() {
    return std::make_tuple(Field("PathPattern", &E::PathPattern), Field("Predicate", &E::Predicate),
                           Field("Optional", &E::Optional));
  }
  static graph::NodePtr Make(std::vector<std::string> path_pattern, graph::NodePtr predicate, bool optional) {
    return std::make_shared<E>(std::move(path_pattern), std::move(predicate), optional);
  }
};

template <>
struct Describe<steptest::GenerateEmbedding> {
  using G = steptest::GenerateEmbedding;
  static auto Fields() { return std::make_tuple(Field("Model", &G::Model), Field("Text", &G::Text)); }
  static graph::NodePtr Make(value::ValuePtr model, value::ValuePtr text) {
    return std::make_shared<G>(std::move(model), std::move(text));
  }
};

}  // namespace tessaro::stepgraph
