/*
 * Turns a field source or a filter into a printable kind name, which the planner puts into its
 * error messages for constructs it cannot plan. Both overloads work alike: a null pointer gives
 * "<nil>", then the dynamic type is tried against a list of known types, and a type not on the
 * list falls back to a general name. Nothing here affects the SQL that is planned.
 */
#include "core/plan/planner/kinds.h"

#include "core/operation/node/node.h"
#include "core/operation/node/operator/operator.h"
#include "core/operation/node/search/search.h"

namespace tessaro::plan::internal {

namespace {

template <class T, class B>
bool Is(const B* p) {
  // dynamic_cast also accepts classes derived from T, so a derived type must be tested before its
  // base to get its own name.
  return dynamic_cast<const T*>(p) != nullptr;
}

}  // namespace

std::string KindOf(const gql::FieldSource* s) {
  if (s == nullptr) return "<nil>";
  if (Is<node::Select>(s)) return "*node.Select";
  if (Is<node::Insert>(s)) return "*node.Insert";
  if (Is<node::Upsert>(s)) return "*node.Upsert";
  if (Is<node::Update>(s)) return "*node.Update";
  if (Is<node::Delete>(s)) return "*node.Delete";
  if (Is<node::Embed>(s)) return "*node.Embed";
  if (Is<node::Metadata>(s)) return "*node.Metadata";
  if (Is<node::Resolver>(s)) return "*node.Resolver";
  if (Is<node::Aggregate>(s)) return "*node.Aggregate";
  if (Is<node::TypeName>(s)) return "*node.TypeName";
  if (Is<erm::Column>(s)) return "*erm.Column";
  if (Is<operator_::VectorSimilarity>(s)) return "*operator.VectorSimilarity";
  if (Is<search::FullTextSearch>(s)) return "*search.FullTextSearch";
  if (Is<gql::SelectionSet>(s)) return "*gql.SelectionSet";
  return "gql.FieldSource";
}

std::string KindOf(const filter::Filter* f) {
  if (f == nullptr) return "<nil>";
  // Some names carry a leading * and others do not; the difference is part of the printed text.
  if (Is<filter::And>(f)) return "filter.And";
  if (Is<filter::Or>(f)) return "filter.Or";
  if (Is<filter::Not>(f)) return "*filter.Not";
  if (Is<filter::Field>(f)) return "*filter.Field";
  if (Is<filter::Cmp>(f)) return "*filter.Cmp";
  if (Is<filter::StringPattern>(f)) return "*filter.StringPattern";
  if (Is<filter::IsNull>(f)) return "*filter.IsNull";
  if (Is<filter::In>(f)) return "filter.In";
  if (Is<filter::NotIn>(f)) return "filter.NotIn";
  if (Is<filter::Includes>(f)) return "filter.Includes";
  if (Is<filter::Excludes>(f)) return "filter.Excludes";
  if (Is<filter::Exist>(f)) return "*filter.Exist";
  if (Is<filter::ColumnEq>(f)) return "*filter.ColumnEq";
  if (Is<filter::FullTextSearchFilter>(f)) return "*filter.FullTextSearchFilter";
  return "filter.Filter";
}

}  // namespace tessaro::plan::internal
