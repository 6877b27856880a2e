#pragma once

// The declared fields of the kinds in bindings.h (see core/plan/step/graph/describe.h).
// A field added to a kind is declared here too: plans store and compare only
// declared fields, and a test holds these lists against the kinds' printers.

#include <memory>
#include <tuple>

#include "core/cel/bindings/bindings.h"
#include "core/plan/step/graph/describe.h"

namespace tessaro::stepgraph {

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

}  // namespace tessaro::stepgraph
