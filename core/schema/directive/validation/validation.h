#pragma once

// Preparation of the directive uses written on schema elements, before their
// arguments are read into messages (directive::ParseDMap).
//
// The schema loader checks that a use names a defined directive at an allowed
// location, writes only defined arguments and gives the required ones, but
// not that the values fit their types. PrepareDirective does that, with the
// messages of GraphQL's rule for values of correct type, and removes every
// argument whose value failed, so that parsing sees only arguments it can
// read (a removed argument falls back to its definition's default).
// Operation documents are checked by the standard validation instead.

#include "core/ev/ev.h"
#include "lib/graphql/ast.h"
#include "lib/graphql/schema.h"

namespace tessaro::validation {

// Prepares `use` (bound to its definition) in place, for each argument in
// written order:
//   * an argument that its definition does not have is dropped silently (the
//     loader has reported it);
//   * the value gets its expected type (the argument's type) and type
//     definition (looked up in `schema`);
//   * a value that is not a list literal where a list is expected (null
//     included) is wrapped in a one-element list;
//   * the value is checked; problems are reported through `r` with the model
//     location of the directive and argument (and the element index inside a
//     list) and the positions of the value and of the use, and the argument
//     is removed.
void PrepareDirective(const ev::Reporter& r, const graphql::Schema& schema, graphql::Directive& use);

}  // namespace tessaro::validation
