#pragma once

// List and object literals written in an operation (argument lists, the rows
// of a many-row insert, input objects, a resolver's arguments). Their elements
// are any values; an element that is missing in a request (an absent
// variable) is left out instead of failing the literal.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/operation/node/value/value.h"

namespace tessaro::valueliteral {

// A list literal: its elements and their data type (which may be absent).
class List final : public value::SQLValue {
 public:
  static constexpr std::string_view kGoTypeName = "valueliteral.List";
  List(std::vector<value::ValuePtr> elements, value::DataTypePtr type)
      : Elements(std::move(elements)), Type(std::move(type)) {}

  const std::vector<value::ValuePtr> Elements;
  const value::DataTypePtr Type;

  // A new list data type of Type.
  value::DataTypePtr DataType() const override;
  // The elements that exist, in order; failures of elements are collected
  // (every element runs). A non-empty literal whose elements are all missing
  // is itself missing.
  graph::RunResult Run(const request::Context& ctx) const override;
  // "array_remove(ARRAY [e1,e2], NULL)", the elements inline or as
  // parameters; an empty literal is "ARRAY[]::<element type>[]". Missing
  // elements bind as NULL and are removed by the database with the nulls.
  plansql::PlannedSQL ToSQL(const engineenv::Env& env) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// An object literal: field name to value; a name mapped to no value is
// absent.
class Object final : public value::SQLValue {
 public:
  static constexpr std::string_view kGoTypeName = "valueliteral.Object";
  explicit Object(std::map<std::string, value::ValuePtr> fields) : Fields(std::move(fields)) {}

  const std::map<std::string, value::ValuePtr> Fields;

  // An object type with one entry per name that holds a value (name and the
  // value's data type), sorted by name.
  value::DataTypePtr DataType() const override;
  // The names in ascending order; missing values are left out, failures are
  // collected (every name runs).
  graph::RunResult Run(const request::Context& ctx) const override;
  // Object literals have no SQL form: a fragment carrying an error.
  plansql::PlannedSQL ToSQL(const engineenv::Env& env) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

}  // namespace tessaro::valueliteral
