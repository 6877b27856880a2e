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

plansql::PlannedSQL ReadPlanner::PlanOrderBy(const TableID& table, const std::vector<order::Order>& orders) {
  if (orders.empty()) return plansql::FromError(base::New("planOrderBy must specify > 0 orderings, got none."));
  std::vector<plansql::PlannedSQL> terms;
  for (const auto& o : orders) {
    plansql::PlannedSQL key = PlanOrderByField(table, o.FieldSources());
    plansql::PlannedSQL dir = ToSQL(o.Direction);
    if (dynamic_cast<const enum_::Direction*>(o.Direction.get()) != nullptr) {
      terms.push_back(plansql::Format("$0 $1", key, dir));
      continue;
    }
    terms.push_back(plansql::Format("(CASE WHEN $0::text IS NOT DISTINCT FROM 'ASC' THEN $1 END) ASC", dir, key));
    terms.push_back(plansql::Format("(CASE WHEN $0::text IS NOT DISTINCT FROM 'DESC' THEN $1 END) DESC", dir, key));
  }
  return plansql::Join(terms, ", ");
}

plansql::PlannedSQL ReadPlanner::PlanOrderByField(const TableID& table, const std::vector<gql::FieldSourcePtr>& path) {
  if (path.empty()) {
    return plansql::FromError(base::New(
        "planOrderByField got an empty list of field sources. Order.FieldSources() must end with a leaf selection."));
  }
  const gql::FieldSource* first = path[0].get();
  if (auto* col = dynamic_cast<const erm::Column*>(first)) return table.ColumnID(*col);
  if (dynamic_cast<const node::Aggregate*>(first)) return PlanField(table, path[0]);
  if (auto* fts = dynamic_cast<const search::FullTextSearch*>(first)) return PlanFullTextSearchRank(*fts);
  if (auto* vs = dynamic_cast<const operator_::VectorSimilarity*>(first)) return PlanVectorSimilarity(table, *vs);
  if (dynamic_cast<const node::Embed*>(first)) {
    return plansql::FromError(base::Errorf("TODO: Unsupported order by field type %s", "*node.Embed"));
  }
  if (auto* sel = dynamic_cast<const node::Select*>(first)) {
    // The chain of links, each selecting the next one as its only unaliased
    // field. The links are copies: the operation tree stays as compiled.
    gql::FieldSourcePtr next = path.back();
    for (size_t i = path.size() - 1; i-- > 0;) {
      auto* link = dynamic_cast<const node::Select*>(path[i].get());
      if (link == nullptr) return plansql::FromError(base::Errorf("Unsupported order by field type %s", planner_internal::KindOf(path[i].get())));
      auto copy = std::make_shared<node::Select>(*link);
      copy->SelectionSet = std::make_shared<gql::SelectionSet>();
      copy->SelectionSet->TypeName = link->SelectionSet->TypeName;
      copy->SelectionSet->Mode = link->SelectionSet->Mode;
      copy->SelectionSet->Fields = link->SelectionSet->Fields;
      auto field = std::make_shared<gql::FieldSelect>();
      field->Source = next;
      copy->SelectionSet->Add(std::move(field));
      next = copy;
    }
    const auto& top = static_cast<const node::Select&>(*next);
    TableID child{table.Child("_", sel->From ? TableIDOf(*sel->From).name : std::string()), false};
    return plansql::Format("($0)", PlanSelect(table, child, top));
  }
  return plansql::FromError(base::Errorf("Unsupported order by field type %s", planner_internal::KindOf(first)));
}

plansql::PlannedSQL ReadPlanner::PlanGroupBy(const TableID& table, const std::vector<erm::ColumnPtr>& columns) const {
  if (columns.empty()) return plansql::FromError(base::New("planGroupBy must specify > 0 columns, got none"));
  std::vector<plansql::PlannedSQL> refs;
  for (const auto& c : columns) refs.push_back(table.ColumnID(*c));
  return plansql::Join(refs, ", ");
}

}  // namespace tessaro::plan
