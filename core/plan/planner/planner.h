#pragma once

// The SQL planner of reads: one SELECT yielding one JSON value per read of
// the operation tree (root field, nested relation, lookup, ordering link),
// the WHERE and HAVING conditions, ORDER BY and GROUP BY, the
// optional-variable branches and the SET list of updates.
//
// A ReadPlanner works on the state of one root statement (plan::SQLPlanner):
// the common table expressions it collects (views of tables declared with
// raw SQL, "_view0", "_view1", …) go in front of that statement. Errors never stop planning; they ride
// inside the returned fragments and surface when the statement is built.
//
// Planning never changes the operation tree it reads, so one tree planned
// twice gives the same text.
//
//   plan::SQLPlanner state(&env, &plan::Statements());
//   plan::ReadPlanner p(state);
//   plan::TableID t = p.TableIDOf(*select.From);
//   plansql::PlannedSQL body = p.PlanSelect(plan::TableID{}, t, select);
//   plansql::PlannedSQL stmt = p.WithCTEs(body);

#include <map>
#include <set>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/engineapi/env/env.h"
#include "core/execution/graph/time/time.h"
#include "core/operation/node/node.h"
#include "core/operation/node/operator/operator.h"
#include "core/operation/node/search/search.h"
#include "core/operation/node/value/sql.h"
#include "core/plan/plan.h"
#include "core/plan/sql/sql.h"

namespace tessaro::plan {

// The name under which one table's rows are referenced in a statement.
struct TableID {
  // The table's SQL name, its view name or an alias; empty for the parent of
  // a root read.
  std::string name;
  // The table is the only FROM item and referenced by its own name: its
  // columns are written unqualified.
  bool canOmit = false;
  // How many reads down from the statement's root read the table is read:
  // 0 for the root read (and its empty parent).
  int depth = 0;
  // The name of the root read's table, which no alias below it may take.
  std::string root;
  // The table read, when known: its primary-key columns are never null.
  const erm::Table* table = nullptr;
  // When set, every column referenced through this name is added: the
  // columns that rows picked in a derived table must carry.
  std::set<std::string>* used = nullptr;

  // Records a column referenced through this name (see `used`).
  void Use(const std::string& column) const;

  // The quoted column name, qualified with `name` unless it is empty or
  // canOmit is set.
  plansql::PlannedSQL ColumnID(const erm::Column& column) const;
  // The alias of a table read one level below this one (a nested relation,
  // the related row of an ordering key or of a relation filter): "_", the
  // depth, "_", then `table` cut to 40 bytes. The depth keeps it apart from
  // every alias above it, whatever the names, and the cut keeps it short of
  // the 63 bytes PostgreSQL keeps of a name.
  TableID Child(const std::string& table) const;
  // `column` is a primary-key column of a table (not a view): never null.
  bool NeverNull(const erm::Column& column) const;
};

// Records which values a piece of SQL rests on that a request may leave out,
// so that the SQL drops out at run time when none of them is given.
class SQLBranch {
 public:
  // A root branch knows the operation's values that are never missing (none
  // when `non_null` is null); a child asks its root.
  explicit SQLBranch(SQLBranch* parent = nullptr, const NonNullValues* non_null = nullptr)
      : parent_(parent), non_null_(parent != nullptr ? parent->non_null_ : non_null) {}

  // Records a value rendered into this branch's SQL: one that can be missing
  // is listed here and in every ancestor up to the first concrete one; any
  // other, or one the operation guarantees, makes this branch and its
  // ancestors concrete.
  void RecordArgument(const graph::NodePtr& value);
  // `sql`, or "CASE WHEN (<any given>) THEN (sql) ELSE (fallback) END" when
  // everything it rests on may be missing and no non-root ancestor already
  // switches on the same values.
  plansql::PlannedSQL IfNotProvided(const plansql::PlannedSQL& sql, const plansql::PlannedSQL& fallback) const;

  bool concrete() const { return concrete_; }
  const graph::NodeList& optionalVars() const { return optional_vars_; }

 private:
  void AddOptionalVar(const graph::NodePtr& value);
  void MarkConcrete();
  bool HasIdenticalBranch(const graph::NodeList& values) const;

  SQLBranch* parent_;
  const NonNullValues* non_null_;
  bool concrete_ = false;
  graph::NodeList optional_vars_;
};

class ReadPlanner {
 public:
  // Without an environment in the state, the default one (schema "public").
  explicit ReadPlanner(SQLPlanner& state);

  // ---- tables and columns ----
  TableID TableIDOf(const erm::Table& table);
  plansql::PlannedSQL TableInSchema(const erm::Table& table);
  // The column in its response form.
  plansql::PlannedSQL FormatColumn(const TableID& table, const erm::Column& column) const;

  // ---- reads ----
  plansql::PlannedSQL PlanSelect(const TableID& parent, const TableID& table, const node::Select& select);
  // WHERE … OFFSET; with `count_slot` a LIMIT count from a variable is a
  // count slot (plansql::Count).
  plansql::PlannedSQL PlanClauses(const TableID& parent, const TableID& table, const node::Clauses& clauses,
                                  bool count_slot = false);
  // The projection: one object (jsonb when `comparable`, for DISTINCT), or
  // the bare value of a single unaliased field.
  plansql::PlannedSQL PlanFields(const TableID& table, const gql::SelectionSet& selection, bool comparable = false);
  plansql::PlannedSQL PlanField(const TableID& table, const gql::FieldSourcePtr& source);
  plansql::PlannedSQL PlanVectorSimilarity(const TableID& table, const operator_::VectorSimilarity& similarity);
  plansql::PlannedSQL FormatAggregateForOutput(const TableID& table, const node::Aggregate& aggregate) const;
  plansql::PlannedSQL FormatAggregate(const TableID& table, const node::Aggregate& aggregate) const;

  // ---- conditions ----
  plansql::PlannedSQL PlanTableFilter(const TableID& parent, const TableID& table, const filter::FilterPtr& filter);
  plansql::PlannedSQL PlanFullTextSearchQuery(const search::FullTextSearch& search);
  plansql::PlannedSQL PlanFullTextSearchRank(const search::FullTextSearch& search);
  plansql::PlannedSQL PlanFullTextSearchFilter(const filter::FullTextSearchFilter& f);

  // ---- ordering and grouping ----
  plansql::PlannedSQL PlanOrderBy(const TableID& table, const std::vector<order::Order>& orders);
  // One ordering key in its value form, never its output text: a column, an
  // aggregate, a rank or a distance, possibly on a row reached through the
  // to-one relations that lead the path.
  plansql::PlannedSQL PlanOrderByField(const TableID& table, std::span<const gql::FieldSourcePtr> path);
  plansql::PlannedSQL PlanGroupBy(const TableID& table, const std::vector<erm::ColumnPtr>& columns) const;

  // ---- updates ----
  // The assignments joined by "," ("col"= expr); the empty fragment for none.
  plansql::PlannedSQL PlanTableUpdate(const data::TableUpdate& updates, const std::string& table, bool can_omit);
  plansql::PlannedSQL PlanColumnUpdate(const data::ColumnUpdate& update, const std::string& table, bool can_omit);
  plansql::PlannedSQL PlanTransform(SQLBranch& branch, const data::Transform& transform,
                                    const plansql::PlannedSQL& current);
  plansql::PlannedSQL PlanDuration(const graphtime::DurationValue& duration) const;

  // ---- the statement ----
  // `body` behind "WITH <ctes> " when there are common table expressions.
  plansql::PlannedSQL WithCTEs(const plansql::PlannedSQL& body) const;
  // The value's SQL under the planner's environment.
  plansql::PlannedSQL ToSQL(const value::ValuePtr& v) const;
  // A root branch over the operation's guaranteed values.
  SQLBranch RootBranch() const { return SQLBranch(nullptr, state_.NonNull()); }
  // The operation guarantees `v` present and not null when the statement runs.
  bool NeverNull(const value::ValuePtr& v) const { return state_.NonNull() != nullptr && state_.NonNull()->Has(v); }
  const engineenv::Env& env() const { return env_; }

 private:
  friend class FilterOnTable;
  friend class FilterOnColumn;

  void IncludeIfRawSQL(const erm::Table& table);
  // The alias of a read of `select`'s table one level below `table`.
  TableID ChildOf(const TableID& table, const node::Select& select);

  plansql::PlannedSQL PlanMetadata(const TableID& table, const node::Metadata& metadata);

  SQLPlanner& state_;
  const engineenv::Env& env_;
};

// The statement of a root field whose source is a Select (the SELECT entry of
// plan::StatementPlanners).
plansql::PlannedSQL PlanSelectStatement(SQLPlanner& state, const gql::FieldSelect& field, const node::Select& select);

}  // namespace tessaro::plan
