// ORDER BY and GROUP BY.

#include <string>
#include <vector>

#include "core/operation/node/operator/operator.h"
#include "core/operation/node/search/search.h"
#include "core/plan/planner/kinds.h"
#include "core/plan/planner/planner.h"
#include "core/schema/model/enum/enum.h"
#include "lib/base/format.h"

namespace tessaro::plan {

// Builds the ORDER BY list without the keyword, keeping the order of `orders`, so earlier keys
// take precedence.
plansql::PlannedSQL ReadPlanner::PlanOrderBy(const TableID& table, const std::vector<order::Order>& orders) {
  if (orders.empty()) return plansql::FromError(base::New("planOrderBy must specify > 0 orderings, got none."));
  std::vector<plansql::PlannedSQL> terms;
  for (const auto& o : orders) {
    plansql::PlannedSQL key = PlanOrderByField(table, o.FieldSources());
    plansql::PlannedSQL dir = ToSQL(o.Direction);
    // A direction fixed in the operation can be written straight after its key. Any other is known
    // only at run time, and SQL takes no parameter in place of ASC or DESC.
    if (dynamic_cast<const enum_::Direction*>(o.Direction.get()) != nullptr) {
      terms.push_back(plansql::Format("$0 $1", key, dir));
      continue;
    }
    // Both terms are emitted and the one that does not apply is NULL for every row, so it sorts
    // nothing. With 'DESC' the first term ties all rows and the second orders them. A null
    // direction matches neither, and the key has no effect.
    terms.push_back(plansql::Format("(CASE WHEN $0::text IS NOT DISTINCT FROM 'ASC' THEN $1 END) ASC", dir, key));
    terms.push_back(plansql::Format("(CASE WHEN $0::text IS NOT DISTINCT FROM 'DESC' THEN $1 END) DESC", dir, key));
  }
  return plansql::Join(terms, ", ");
}

plansql::PlannedSQL ReadPlanner::PlanOrderByField(const TableID& table, std::span<const gql::FieldSourcePtr> path) {
  if (path.empty()) {
    return plansql::FromError(base::New(
        "planOrderByField got an empty list of field sources. Order.FieldSources() must end with a leaf selection."));
  }
  // Keys order by their values: the output forms of some kinds are text
  // (Int64, timestamps), whose order is not the values' order.
  const gql::FieldSource* first = path[0].get();
  if (auto* col = dynamic_cast<const erm::Column*>(first)) return table.ColumnID(*col);
  if (auto* agg = dynamic_cast<const node::Aggregate*>(first)) return FormatAggregate(table, *agg);
  if (auto* fts = dynamic_cast<const search::FullTextSearch*>(first)) return PlanFullTextSearchRank(*fts);
  if (auto* vs = dynamic_cast<const operator_::VectorSimilarity*>(first)) return PlanVectorSimilarity(table, *vs);
  if (dynamic_cast<const node::Embed*>(first)) {
    return plansql::FromError(base::Errorf("TODO: Unsupported order by field type %s", "*node.Embed"));
  }
  if (auto* link = dynamic_cast<const node::Select*>(first)) {
    // A to-one relation: the rest of the path on its row, one scalar
    // sub-select per link, each correlated by the link's join condition.
    if (link->From == nullptr) return plansql::FromError(base::New("table is invalid (*erm.Table)(nil)"));
    // For the path author, team, name this gives (SELECT (SELECT name FROM team …) FROM author …),
    // each level one alias deeper.
    TableID child = ChildOf(table, *link);
    plansql::PlannedSQL from =
        plansql::Format("$0 AS $1", TableInSchema(*link->From), plansql::Identifiers({child.name}));
    plansql::PlannedSQL clauses = PlanClauses(table, child, *link);
    // Each step drops the leading link, so a path that ends on a relation reaches the empty-path
    // error above. No related row makes the key NULL. No space stands between $1 and $2: the
    // clauses must bring their own.
    return plansql::Format("(SELECT $0 FROM $1$2)", PlanOrderByField(child, path.subspan(1)), from, clauses);
  }
  return plansql::FromError(base::Errorf("Unsupported order by field type %s", internal::KindOf(first)));
}

plansql::PlannedSQL ReadPlanner::PlanGroupBy(const TableID& table, const std::vector<erm::ColumnPtr>& columns) const {
  if (columns.empty()) return plansql::FromError(base::New("planGroupBy must specify > 0 columns, got none"));
  std::vector<plansql::PlannedSQL> refs;
  // Grouping uses the plain column references, not their response form.
  for (const auto& c : columns) refs.push_back(table.ColumnID(*c));
  return plansql::Join(refs, ", ");
}

}  // namespace tessaro::plan
