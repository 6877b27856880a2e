/*
 * Builds the texts of suggested fixes by filling fixed sentences with names and, for variables,
 * with a type printed as GraphQL. GraphQLNotation prints the type for the variable builders, and
 * defaultLiteral reuses its output to pick a zero value by name. Only DefaultNonNullVariable can
 * decline, when that lookup finds no literal. Nothing here keeps state, so the builders may be
 * called in any order.
 */
#include "core/ev/workaround/workaround.h"

#include <string_view>

#include "core/operation/node/value/builtin.h"
#include "lib/base/format.h"

namespace tessaro::workaround {

namespace {

// The default literal of a variable of the type, as GraphQL value text;
// nothing for types without a natural zero (UUID, enums, objects). Built-in
// scalars are recognised by their names.
std::optional<std::string> defaultLiteral(const value::DataType& type) {
  // The list test comes first because a list prints in brackets, as "[Int]", and would match none
  // of the names below. The element is not looked at, so a list of UUID gets "[]" although UUID
  // alone has no default.
  if (dynamic_cast<const value::List*>(&type) != nullptr) return "[]";
  // A sized scalar prints as its bare scalar name, so a sized Vector matches "Vector" below
  // without a case of its own.
  std::string name = GraphQLNotation(type);
  if (name == "String" || name == "Any") return "\"\"";
  if (name == "Date") return "\"1970-01-01\"";
  if (name == "Timestamp") return "\"1970-01-01T00:00:00.000000Z\"";
  if (name == "Int" || name == "Int64" || name == "Float") return "0";
  if (name == "Boolean") return "false";
  if (name == "Vector") return "[]";
  return std::nullopt;
}

}  // namespace

// Each list level adds one pair of brackets by recursion: a list of lists of the enum Color gives
// "[[Color]]". Nullability is not printed, so a caller that wants a non-null type adds the "!"
// itself.
std::string GraphQLNotation(const value::DataType& type) {
  if (const auto* list = dynamic_cast<const value::List*>(&type)) {
    return list->Elem ? "[" + GraphQLNotation(*list->Elem) + "]" : "[]";
  }
  if (const auto* sized = dynamic_cast<const value::WithSize*>(&type)) {
    if (sized->Scalar()) return sized->Scalar()->String();
  }
  if (const auto* e = dynamic_cast<const value::UserEnum*>(&type)) return e->Name();
  return type.String();
}

ev::Workaround RetiredOperation(std::string_view operation) {
  return {
      .Description = base::Sprintf("Add @retired to the operation \"%s\".", operation),
      .Reason =
          "@retired operations are supported in the backend but omitted from generated SDKs. This allows "
          "existing apps time to upgrade.",
      .ReplaceWith = base::Sprintf("%s(...) @retired", operation),
  };
}

ev::Workaround RetiredNonNullField(std::string_view field) {
  return {
      .Description = base::Sprintf("Add @retired to the field \"%s\".", field),
      .Reason =
          "@retired fields are supported in the backend but omitted from generated SDKs. This allows existing "
          "apps time to upgrade.",
      .ReplaceWith = base::Sprintf("%s(...) @retired", field),
  };
}

// No "!" follows the type in the replacement, which is what makes the variable nullable as the
// description asks.
ev::Workaround RetiredVariable(std::string_view variable, const value::DataType& type) {
  return {
      .Description =
          base::Sprintf("Add @retired to the variable \"%s\" and make nullable, if not already so.", variable),
      .Reason =
          "@retired variables are supported in the backend but omitted from generated SDKs. This allows "
          "existing apps time to upgrade.",
      .ReplaceWith = base::Sprintf("$%s: %s @retired", variable, GraphQLNotation(type)),
  };
}

std::optional<ev::Workaround> DefaultNonNullVariable(std::string_view variable, const value::DataType& type) {
  std::optional<std::string> literal = defaultLiteral(type);
  if (!literal) return std::nullopt;
  // The "!" stays because the default, not nullability, is what lets a request omit the variable.
  return ev::Workaround{
      .Description = base::Sprintf("Add a default value to the variable \"%s\".", variable),
      .Reason = "Existing apps might not set this value, so a default value allows these apps to continue to work.",
      .ReplaceWith = base::Sprintf("$%s: %s! = %s", variable, GraphQLNotation(type), *literal),
  };
}

ev::Workaround NonNullToNullableVariable(std::string_view variable, const value::DataType& type) {
  return {
      .Description = base::Sprintf("Change non-null variable \"%s\" to be nullable.", variable),
      .Reason = "Existing apps might not set this value, so making it nullable allows these apps to continue to work.",
      .ReplaceWith = base::Sprintf("$%s: %s", variable, GraphQLNotation(type)),
  };
}

// The key lists the names in argument order: "post" and "tag" give @table(key: ["post", "tag"]).
ev::Workaround AddJoinTableKey(std::string_view first, std::string_view second) {
  return {
      .Description = base::Sprintf("Add `@table(key: [%q, %q])` to the type.", first, second),
      .Reason = "A join table must have a composite primary key that consists of two foreign keys.",
      .ReplaceWith = base::Sprintf("@table(key: [%q, %q])", first, second),
  };
}

}  // namespace tessaro::workaround
