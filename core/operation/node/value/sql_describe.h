#pragma once

// The declared fields of the kinds in sql.h (see core/plan/step/graph/describe.h).
// A field added to a kind is declared here too: plans store and compare only
// declared fields, and a test holds these lists against the kinds' printers.

#include <string>
#include <tuple>

#include "core/operation/node/value/sql.h"
#include "core/plan/step/graph/describe.h"

namespace tessaro::stepgraph {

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
struct Describe<value::NullValue> {
  static auto Fields() { return std::make_tuple(); }
};

}  // namespace tessaro::stepgraph
