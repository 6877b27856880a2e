#pragma once

// The declared fields of the kinds in sql.h (see core/plan/step/graph/describe.h).
// A field added to a kind is declared here too: plans store and compare only
// declared fields, and a test holds these lists against the kinds' printers.

#include <memory>
#include <tuple>
#include <utility>

#include "core/execution/graph/sql/sql.h"
#include "core/plan/step/graph/describe.h"

namespace tessaro::stepgraph {

template <>
struct Describe<graphsql::Transaction> {
  static auto Fields() { return std::make_tuple(Field("Node", &graphsql::Transaction::Node)); }
  static graph::NodePtr Make(graph::NodePtr node) { return std::make_shared<graphsql::Transaction>(std::move(node)); }
};

template <>
struct Describe<graphsql::BatchField> {
  static auto Fields() {
    return std::make_tuple(Field("Batch", &graphsql::BatchField::Batch), Field("Alone", &graphsql::BatchField::Alone));
  }
  static graph::NodePtr Make(graph::NodePtr batch, graph::NodePtr alone) {
    return std::make_shared<graphsql::BatchField>(std::move(batch), std::move(alone));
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
