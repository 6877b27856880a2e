#pragma once

// Operators over columns that are field sources of their own.

#include <memory>

#include "core/operation/node/gql/gql.h"
#include "core/operation/node/value/value.h"
#include "core/schema/migrate/erm/erm.h"

// The package name is a C++ keyword.
namespace tessaro::operator_ {

// The distance by Method (a vector similarity method value, which renders
// itself as SQL) between the vector column Column and the vector Compare.
struct VectorSimilarity final : gql::FieldSource {
  VectorSimilarity(erm::ColumnPtr column, value::SQLValuePtr method, value::ValuePtr compare)
      : Column(std::move(column)), Method(std::move(method)), Compare(std::move(compare)) {}

  erm::ColumnPtr Column;
  value::SQLValuePtr Method;
  value::ValuePtr Compare;

  std::shared_ptr<gql::SelectionSet> Nested() const override { return nullptr; }
};

}  // namespace tessaro::operator_
