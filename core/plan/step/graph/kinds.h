#pragma once

// The declared fields of the execution graph's own node kinds and of the
// records inside them. Kinds stored field by field also say how to build an
// instance (Make); the others are declared for deep equality.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cel/bindings/bindings.h"
#include "core/execution/graph/cel/cel.h"
#include "core/execution/graph/graph.h"
#include "core/execution/graph/mem/mem.h"
#include "core/execution/graph/resolver/resolver.h"
#include "core/execution/graph/sql/sql.h"
#include "core/execution/graph/step/jq/jq.h"
#include "core/execution/graph/step/step.h"
#include "core/execution/graph/time/time.h"
#include "core/operation/node/value/literal/literal.h"
#include "core/operation/node/value/sql.h"
#include "core/operation/node/variable/coalesce/coalesce.h"
#include "core/operation/node/variable/variable.h"
#include "core/plan/sql/sql.h"
#include "core/plan/step/graph/describe.h"
#include "google/protobuf/util/message_differencer.h"

namespace tessaro::stepgraph {

// ---- stored field by field ----

template <>
struct Describe<jq::ThisIn> {
  static auto Fields() { return std::make_tuple(); }
  static graph::NodePtr Make() { return std::make_shared<jq::ThisIn>(); }
};

template <>
struct Describe<jq::Redact> {
  static auto Fields() { return std::make_tuple(Field("Patterns", &jq::Redact::Patterns)); }
  static graph::NodePtr Make(std::vector<gql::PathPattern> patterns) {
    return std::make_shared<jq::Redact>(std::move(patterns));
  }
};

template <>
struct Describe<graphtime::DurationValue> {
  using D = graphtime::DurationValue;
  static auto Fields() {
    return std::make_tuple(Field("Millisecond", &D::Millisecond), Field("Second", &D::Second),
                           Field("Minute", &D::Minute), Field("Hour", &D::Hour), Field("Day", &D::Day),
                           Field("Week", &D::Week), Field("Month", &D::Month), Field("Year", &D::Year),
                           Field("IsDateOnly", &D::IsDateOnly));
  }
  static D Make(value::ValuePtr millisecond, value::ValuePtr second, value::ValuePtr minute, value::ValuePtr hour,
                value::ValuePtr day, value::ValuePtr week, value::ValuePtr month, value::ValuePtr year,
                bool is_date_only) {
    D d;
    d.Millisecond = std::move(millisecond);
    d.Second = std::move(second);
    d.Minute = std::move(minute);
    d.Hour = std::move(hour);
    d.Day = std::move(day);
    d.Week = std::move(week);
    d.Month = std::move(month);
    d.Year = std::move(year);
    d.IsDateOnly = is_date_only;
    return d;
  }
};

template <>
struct Describe<graphtime::Computed> {
  using C = graphtime::Computed;
  static auto Fields() {
    return std::make_tuple(Field("From", &C::From), Field("Add", &C::Add), Field("Sub", &C::Sub),
                           Field("TruncateTo", &C::TruncateTo), Field("IsDateOnly", &C::IsDateOnly));
  }
  static graph::NodePtr Make(value::ValuePtr from, graphtime::DurationValue add, graphtime::DurationValue sub,
                             value::ValuePtr truncate_to, bool is_date_only) {
    auto c = std::make_shared<C>();
    c->From = std::move(from);
    c->Add = std::move(add);
    c->Sub = std::move(sub);
    c->TruncateTo = std::move(truncate_to);
    c->IsDateOnly = is_date_only;
    return c;
  }
};

// A resolver field's arguments are stored as the map of the object literal
// (absent when the field has none).
template <>
struct Describe<graphresolver::Field> {
  using F = graphresolver::Field;
  using Args = std::optional<std::map<std::string, value::ValuePtr>>;
  static auto Fields() {
    return std::make_tuple(
        FieldAs<std::string, F>("Field", [](const F& f) -> const std::string& { return f.Field; }),
        FieldAs<Args, F>("Args",
                         [](const F& f) -> Args {
                           if (f.Args == nullptr) return std::nullopt;
                           return f.Args->Fields;
                         }),
        Field("Alias", &F::Alias));
  }
  static F Make(std::string field, Args args, std::string alias) {
    F f;
    f.Field = std::move(field);
    if (args.has_value()) f.Args = std::make_shared<const valueliteral::Object>(std::move(*args));
    f.Alias = std::move(alias);
    return f;
  }
};

template <>
struct Describe<graphresolver::Resolver> {
  using R = graphresolver::Resolver;
  static auto Fields() {
    return std::make_tuple(Field("PathPattern", &R::PathPattern), Field("Type", &R::Type), Field("Fields", &R::Fields));
  }
  static R Make(gql::PathPattern path_pattern, std::string type, std::vector<graphresolver::Field> fields) {
    return R{std::move(path_pattern), std::move(type), std::move(fields)};
  }
};

template <>
struct Describe<graphresolver::Batch> {
  static auto Fields() { return std::make_tuple(Field("Resolvers", &graphresolver::Batch::Resolvers)); }
  static graph::NodePtr Make(std::vector<graphresolver::Resolver> resolvers) {
    return std::make_shared<graphresolver::Batch>(std::move(resolvers));
  }
};

template <>
struct Describe<coalesce::IfMissing> {
  static auto Fields() {
    return std::make_tuple(Field("Value", &coalesce::IfMissing::Value),
                           Field("Fallback", &coalesce::IfMissing::Fallback));
  }
  static graph::NodePtr Make(value::ValuePtr v, graph::NodePtr fallback) {
    return std::make_shared<coalesce::IfMissing>(std::move(v), std::move(fallback));
  }
};

template <>
struct Describe<graph::All> {
  static auto Fields() { return std::make_tuple(Field("Nodes", &graph::All::Nodes)); }
  static graph::NodePtr Make(graph::NodeList nodes) { return std::make_shared<graph::All>(std::move(nodes)); }
};

template <>
struct Describe<graphsql::Transaction> {
  static auto Fields() { return std::make_tuple(Field("Node", &graphsql::Transaction::Node)); }
  static graph::NodePtr Make(graph::NodePtr node) { return std::make_shared<graphsql::Transaction>(std::move(node)); }
};

template <>
struct Describe<graphcel::DenyUnlessTrue> {
  static auto Fields() { return std::make_tuple(Field("Node", &graphcel::DenyUnlessTrue::Node)); }
  static graph::NodePtr Make(graph::NodePtr node) { return std::make_shared<graphcel::DenyUnlessTrue>(std::move(node)); }
};

// RedactError and RedactCheckError.
template <class P>
  requires std::is_base_of_v<graphcel::Presentation, P>
struct Describe<P> {
  static auto Fields() {
    return std::make_tuple(Field("Node", &graphcel::Presentation::Node), Field("Subject", &graphcel::Presentation::Subject));
  }
  static graph::NodePtr Make(graph::NodePtr node, std::string subject) {
    return std::make_shared<P>(std::move(node), std::move(subject));
  }
};

// ---- compared deeply only ----

// A message compared by its contents.
template <class M>
struct ProtoContents {
  const M* msg;
  friend bool operator==(const ProtoContents& a, const ProtoContents& b) {
    return google::protobuf::util::MessageDifferencer::Equals(*a.msg, *b.msg);
  }
};

// What an expression may read: objects of variables and response (none when
// absent), the type of `this` and whether it is non-null.
template <>
struct Describe<bindings::Input> {
  using I = bindings::Input;
  static value::DataTypePtr ObjectOr(bool has, const value::Object& o) {
    return has ? std::make_shared<const value::Object>(o) : nullptr;
  }
  static auto Fields() {
    return std::make_tuple(
        FieldAs<value::DataTypePtr, I>("vars", [](const I& i) { return ObjectOr(i.hasVars(), i.vars()); }),
        FieldAs<value::DataTypePtr, I>("this", [](const I& i) { return i.this_(); }),
        FieldAs<bool, I>("thisNonNull", [](const I& i) { return i.thisNonNull(); }),
        FieldAs<value::DataTypePtr, I>("response", [](const I& i) { return ObjectOr(i.hasResponse(), i.response()); }));
  }
};

template <>
struct Describe<graphcel::Expr> {
  using E = graphcel::Expr;
  static auto Fields() {
    return std::make_tuple(
        Field("Original", &E::Original),
        FieldAs<ProtoContents<tessaro::cel::CheckedExpr>, E>("Compiled", [](const E& e) {
          return ProtoContents<tessaro::cel::CheckedExpr>{&e.Compiled};
        }),
        Field("Input", &E::Input), Field("OutputType", &E::OutputType));
  }
};

template <>
struct Describe<graph::AnyExist> {
  static auto Fields() { return std::make_tuple(Field("Nodes", &graph::AnyExist::Nodes)); }
};

template <>
struct Describe<graph::Field> {
  using F = graph::Field;
  static auto Fields() {
    return std::make_tuple(Field("Node", &F::Node),
                           FieldAs<std::string, F>("Field", [](const F& f) -> const std::string& { return f.Field; }));
  }
};

template <>
struct Describe<graph::Literal> {
  static auto Fields() { return std::make_tuple(Field("Data", &graph::Literal::Data)); }
};

template <>
struct Describe<graph::Sequence> {
  static auto Fields() { return std::make_tuple(Field("Nodes", &graph::Sequence::Nodes)); }
};

template <>
struct Describe<value::Of> {
  static auto Fields() { return std::make_tuple(Field("Node", &value::Of::Node), Field("Type", &value::Of::Type)); }
};

template <>
struct Describe<value::FormatParam> {
  static auto Fields() {
    return std::make_tuple(Field("Node", &value::FormatParam::Node), Field("Type", &value::FormatParam::Type));
  }
};

template <>
struct Describe<value::SQLLiteral> {
  using S = value::SQLLiteral;
  static auto Fields() {
    return std::make_tuple(Field("Node", &S::Node),
                           FieldAs<std::string, S>("Raw", [](const S& s) { return s.Raw.String(); }),
                           Field("Type", &S::Type));
  }
};

template <>
struct Describe<value::nullValue> {
  static auto Fields() { return std::make_tuple(); }
};

template <>
struct Describe<variable::Variable> {
  static auto Fields() {
    return std::make_tuple(Field("Name", &variable::Variable::Name), Field("Type", &variable::Variable::Type));
  }
};

template <>
struct Describe<valueliteral::List> {
  static auto Fields() {
    return std::make_tuple(Field("Elements", &valueliteral::List::Elements), Field("Type", &valueliteral::List::Type));
  }
};

template <>
struct Describe<valueliteral::Object> {
  static auto Fields() { return std::make_tuple(Field("Fields", &valueliteral::Object::Fields)); }
};

template <>
struct Describe<plansql::Template> {
  static auto Fields() {
    return std::make_tuple(Field("SQL", &plansql::Template::SQL), Field("Params", &plansql::Template::Params));
  }
};

template <>
struct Describe<graphstep::Root> {
  static auto Fields() {
    return std::make_tuple(Field("Nodes", &graphstep::Root::Nodes),
                           Field("NeedsRollback", &graphstep::Root::NeedsRollback));
  }
};

template <>
struct Describe<graphstep::At> {
  static auto Fields() {
    return std::make_tuple(Field("Path", &graphstep::At::Path), Field("Node", &graphstep::At::Node),
                           Field("PostCheck", &graphstep::At::PostCheck));
  }
};

template <>
struct Describe<graphmem::Memorized> {
  static auto Fields() {
    return std::make_tuple(Field("Node", &graphmem::Memorized::Node), Field("Index", &graphmem::Memorized::Index));
  }
};

template <>
struct Describe<graphsql::Query> {
  static auto Fields() {
    return std::make_tuple(Field("Params", &graphsql::Query::Params), Field("Stmt", &graphsql::Query::Stmt),
                           Field("SQL", &graphsql::Query::SQL));
  }
};

}  // namespace tessaro::stepgraph
