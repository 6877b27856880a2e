#pragma once

// The fixed fixes the system suggests with some warnings. Each builder is a
// pure function of names (and a variable's data type) to one ev::Workaround;
// the caller decides when to attach it and at which warning level.
//
//   r({ev::Message("..."), ev::Level(ev::WarningLevel::INTERACTIVE_ACK, ev::ErrorTag::MISSING_JOIN_TABLE_KEY),
//      ev::Workarounds({workaround::AddJoinTableKey("post", "tag")})});
//
// Data types are printed in GraphQL notation (Int, [String], [[Int]]): the
// replaceWith text is GraphQL that may replace the variable's declaration.
// Types without a GraphQL name of their own (objects) print as the value
// model prints them.

#include <optional>
#include <string>
#include <string_view>

#include "core/ev/ev.h"
#include "core/operation/node/value/value.h"

namespace tessaro::workaround {

// For a deployed operation that disappeared.
ev::Workaround RetiredOperation(std::string_view operation);
// For a selected non-null field that disappeared (its response name).
ev::Workaround RetiredNonNullField(std::string_view field);
// For a variable that disappeared.
ev::Workaround RetiredVariable(std::string_view variable, const value::DataType& type);
// For a non-null variable without a default that was added, or a nullable
// variable that became non-null: "$limit: Int! = 0". Nothing when the type has
// no default literal (UUID, user enums, objects).
std::optional<ev::Workaround> DefaultNonNullVariable(std::string_view variable, const value::DataType& type);
// For a non-null variable that was added.
ev::Workaround NonNullToNullableVariable(std::string_view variable, const value::DataType& type);
// For a table that looks like a join table but has no key of its two
// references.
ev::Workaround AddJoinTableKey(std::string_view first, std::string_view second);

// The type in GraphQL notation: a list is "[%s]" of its element, a sized
// scalar its scalar's name, a user enum its name, any other type its printed
// form.
std::string GraphQLNotation(const value::DataType& type);

}  // namespace tessaro::workaround
