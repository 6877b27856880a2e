#pragma once

// Values that may be missing at run time: an operation variable the request
// does not give is missing, not null, and so is a value built from it.

#include <string>
#include <string_view>

#include "core/operation/node/value/value.h"

namespace tessaro::coalesce {

// Whether `node` may end with graph::ErrMissing() at run time: a variable;
// a field, Of, SQL literal or computed time over a node that can; a non-empty list literal
// all of whose elements can.
bool CanBeMissing(const graph::NodePtr& node);

// Value, or Fallback's result when Value is missing; both in the process and
// in SQL.
class IfMissing final : public value::SQLValue {
 public:
  static constexpr std::string_view kGoTypeName = "*coalesce.IfMissing";
  IfMissing(value::ValuePtr value, graph::NodePtr fallback) : Value(std::move(value)), Fallback(std::move(fallback)) {}

  const value::ValuePtr Value;
  const graph::NodePtr Fallback;

  value::DataTypePtr DataType() const override;
  // The fallback is taken only for exactly graph::ErrMissing(), not for an
  // error that wraps it.
  graph::RunResult Run(const request::Context& ctx) const override;
  // "CASE WHEN ($0)::boolean THEN ($1) ELSE ($2) END": a parameter that tells
  // whether Value exists (it fails with Value's other errors), Value's SQL,
  // the fallback's SQL.
  plansql::PlannedSQL ToSQL(const engineenv::Env& env) const override;
  // "coalesce(%v, %v)"
  std::string String() const;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

}  // namespace tessaro::coalesce
