#pragma once

// The declared fields of the kinds in resolver.h (see core/plan/step/graph/describe.h).
// A field added to a kind is declared here too: plans store and compare only
// declared fields, and a test holds these lists against the kinds' printers.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/execution/graph/resolver/resolver.h"
#include "core/operation/node/value/literal/literal.h"
#include "core/plan/step/graph/describe.h"

namespace tessaro::stepgraph {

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

}  // namespace tessaro::stepgraph
