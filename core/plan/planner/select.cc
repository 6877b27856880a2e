// Reads: FROM items, clauses, projections, aggregates and _metadata.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/operation/node/operator/operator.h"
#include "core/operation/node/search/search.h"
#include "core/plan/planner/kinds.h"
#include "core/plan/planner/planner.h"
#include "lib/base/format.h"

namespace tessaro::plan {

namespace {

// PostgreSQL functions take at most 100 arguments: objects are built from at
// most this many key/value pairs per call.
constexpr size_t kMaxPairsPerObject = 50;

// json_build_object, which writes its arguments as they are; only jsonb can
// join the calls of a larger object (||), and only jsonb values compare
// (`comparable`, for DISTINCT).
plansql::PlannedSQL BuildObject(const std::vector<plansql::PlannedSQL>& pairs, bool comparable = false) {
  // Fifty pairs make exactly 100 arguments, so they still fit one call.
  if (pairs.size() <= kMaxPairsPerObject) {
    if (comparable) return plansql::Format("jsonb_build_object($0)", plansql::Join(pairs, ", "));
    return plansql::Format("json_build_object($0)", plansql::Join(pairs, ", "));
  }
  // With 120 pairs the loop makes calls of 50, 50 and 20 pairs; std::min keeps the last chunk
  // inside the vector. The parentheses around the joined calls keep the || chain one operand
  // wherever it is embedded.
  std::vector<plansql::PlannedSQL> calls;
  for (size_t i = 0; i < pairs.size(); i += kMaxPairsPerObject) {
    std::vector<plansql::PlannedSQL> chunk(pairs.begin() + i, pairs.begin() + std::min(pairs.size(), i + kMaxPairsPerObject));
    calls.push_back(plansql::Format("jsonb_build_object($0)", plansql::Join(chunk, ", ")));
  }
  return plansql::Format("($0)", plansql::Join(calls, " || "));
}

// The columns a derived table of picked rows hands on, in name order; a
// constant when the objects read none.
plansql::PlannedSQL ColumnList(const std::set<std::string>& used) {
  // The constant keeps one row per picked row, so json_agg still builds the right number of
  // objects. The set also removes duplicates, which would make a column name in the derived table
  // ambiguous.
  if (used.empty()) return plansql::Format("1");
  std::vector<plansql::PlannedSQL> columns;
  for (const std::string& c : used) columns.push_back(plansql::Identifiers({c}));
  return plansql::Join(columns, ", ");
}

// Whether a read below `selection` returns a list.
bool HasNestedList(const gql::SelectionSet& selection) {
  // Single reads are searched too, since a list may sit further down: movie to director to movies
  // gives true, movie to director alone gives false.
  for (const auto& field : selection.Fields) {
    const auto* sel = dynamic_cast<const node::Select*>(field->Source.get());
    if (sel == nullptr || sel->SelectionSet == nullptr) continue;
    if (sel->SelectionSet->Mode == gql::ModeList || HasNestedList(*sel->SelectionSet)) return true;
  }
  return false;
}

}  // namespace

ReadPlanner::ReadPlanner(SQLPlanner& state)
    : state_(state), env_(state.Env() != nullptr ? *state.Env() : *engineenv::DefaultEnv()) {}

plansql::PlannedSQL PlanSelectStatement(SQLPlanner& state, const gql::FieldSelect&, const node::Select& select) {
  ReadPlanner p(state);
  // Checked before the call below, because TableIDOf takes the dereferenced table. The empty
  // TableID stands for the parent a root read does not have. Views met while planning are left in
  // `state`; the returned text has no WITH clause.
  if (select.From == nullptr) return plansql::FromError(base::New("table is invalid (*erm.Table)(nil)"));
  return p.PlanSelect(TableID{}, p.TableIDOf(*select.From), select);
}

// Const although it records: the set belongs to the caller and is reached through a pointer, so
// copies of a TableID write to the same set. Null means nobody is collecting columns.
void TableID::Use(const std::string& column) const {
  if (used != nullptr) used->insert(column);
}

// Recording happens here so that callers cannot forget it. A root table gives title, a nested one
// _1_director.name.
plansql::PlannedSQL TableID::ColumnID(const erm::Column& column) const {
  Use(column.Column);
  if (name.empty() || canOmit) return plansql::Identifiers({column.Column});
  return plansql::Identifiers({name, column.Column});
}

// The depth in the name keeps a nested read apart from its ancestors even when they read the same
// table: movie, then _1_director, then _2_movie. The child starts without a column set and without
// a table pointer, which ChildOf fills in.
TableID TableID::Child(const std::string& table) const {
  constexpr size_t kMaxTablePart = 40;
  // Forty bytes plus the depth prefix stay below PostgreSQL's 63-byte identifier limit, past which
  // names are cut silently. If a three-byte character fills bytes 39 to 41, the cut moves from 40
  // back to 39 and drops it whole.
  size_t cut = std::min(table.size(), kMaxTablePart);
  // Never inside a UTF-8 sequence.
  while (cut > 0 && cut < table.size() && (static_cast<unsigned char>(table[cut]) & 0xC0) == 0x80) --cut;
  TableID child{.name = base::Sprintf("_%d_%s", depth + 1, table.substr(0, cut)), .depth = depth + 1, .root = root};
  // A root table may itself be called _1_director. The extra underscore stops the nested alias
  // from hiding it, which would make references to the root resolve to the child.
  if (child.name == root) child.name = base::Sprintf("_%d__%s", depth + 1, table.substr(0, cut));
  return child;
}

// Registers a view at most once per SQL text. The number is the count of views so far, giving
// _view0, then _view1, so it must be read before the new entry is added.
void ReadPlanner::IncludeIfRawSQL(const erm::Table& table) {
  if (table.RawSQL.empty() || state_.RawSQLViews.contains(table.RawSQL)) return;
  std::string name = base::Sprintf("_view%d", state_.RawSQLViews.size());
  state_.WithClauses.push_back(plansql::Format("$0 AS ($1)", plansql::Identifiers({name}), plansql::SchemaSQL(table.RawSQL)));
  state_.RawSQLViews.emplace(table.RawSQL, std::move(name));
}

// Identifies a table as the root of a read. A table with neither name nor SQL gets an empty name
// here, and TableInSchema later turns it into an error. The table is kept by address, so it must
// outlive the TableID.
TableID ReadPlanner::TableIDOf(const erm::Table& table) {
  IncludeIfRawSQL(table);
  std::string name = table.Name;
  if (name.empty()) {
    auto it = state_.RawSQLViews.find(table.RawSQL);
    if (it != state_.RawSQLViews.end()) name = it->second;
  }
  return TableID{.name = name, .canOmit = true, .root = name, .table = &table};
}

// Only the name of the inner TableIDOf result is used, but the call also registers a view if the
// table needs one. A read of _view0 at depth 1 becomes _1__view0. Without a table a name is still
// made, and PlanSelect reports the error.
TableID ReadPlanner::ChildOf(const TableID& table, const node::Select& select) {
  if (select.From == nullptr) return table.Child(std::string());
  TableID child = table.Child(TableIDOf(*select.From).name);
  child.table = select.From.get();
  return child;
}

// Primary key columns are NOT NULL in PostgreSQL, but a view gives no such guarantee, so anything
// with raw SQL answers false. Keys are matched by column name, not by object identity.
bool TableID::NeverNull(const erm::Column& column) const {
  if (table == nullptr || table->Name.empty() || !table->RawSQL.empty()) return false;
  return std::any_of(table->PKColumns.begin(), table->PKColumns.end(),
                     [&](const erm::ColumnPtr& pk) { return pk != nullptr && pk->Column == column.Column; });
}

// A WITH name belongs to no schema, so views are written bare while named tables get the prefix.
// The at() lookup cannot miss, as the first line has just registered the text. A table having both
// a name and SQL is read by its name.
plansql::PlannedSQL ReadPlanner::TableInSchema(const erm::Table& table) {
  IncludeIfRawSQL(table);
  if (!table.Name.empty()) return plansql::Identifiers({env_.SchemaName, table.Name});
  if (!table.RawSQL.empty()) return plansql::Identifiers({state_.RawSQLViews.at(table.RawSQL)});
  return plansql::FromError(base::Errorf("table is invalid %s", base::Sprintf("&erm.Table{Name:%q, RawSQL:%q}", table.Name, table.RawSQL)));
}

// Going through ColumnID records the column as used before the type wraps it for output.
plansql::PlannedSQL ReadPlanner::FormatColumn(const TableID& table, const erm::Column& column) const {
  plansql::PlannedSQL ref = table.ColumnID(column);
  if (column.DataType == nullptr) return ref;
  return column.DataType->OutputSQL(ref, column.DBDataType);
}

plansql::PlannedSQL ReadPlanner::ToSQL(const value::ValuePtr& v) const { return value::ToSQL(env_, v); }

// Call this once planning is finished: clauses are added as tables are met, and a view registered
// later would be missing from the text.
plansql::PlannedSQL ReadPlanner::WithCTEs(const plansql::PlannedSQL& body) const {
  if (state_.WithClauses.empty()) return body;
  return plansql::Format("WITH $0 $1", plansql::Join(state_.WithClauses, ", "), body);
}

// Yields one JSON value: an object for a single read, an array for a list. `parent` serves the
// filters, which may compare with columns of the enclosing read, and `table` names this read's own
// rows. Nested reads return here through PlanField, one depth further down.
plansql::PlannedSQL ReadPlanner::PlanSelect(const TableID& parent, const TableID& table, const node::Select& select) {
  const gql::Mode mode = select.SelectionSet->Mode;
  if (mode != gql::ModeSingle && mode != gql::ModeList) {
    return plansql::FromError(base::Errorf("unexpected select gql.Mode %v", static_cast<int>(mode)));
  }
  // Work order FROM, clauses, fields: it fixes the numbering of views.
  plansql::PlannedSQL from = select.From ? TableInSchema(*select.From)
                                         : plansql::FromError(base::New("table is invalid (*erm.Table)(nil)"));
  // Nested reads need the alias because their columns are qualified with it; the root's are
  // written bare.
  if (!table.canOmit) from = plansql::Format("$0 AS $1", from, plansql::Identifiers({table.name}));
  // Clauses run where the whole table is visible, so the columns they mention must not be added to
  // a set of columns to hand on.
  TableID rows = table;
  rows.used = nullptr;
  // The root read's LIMIT count from a variable is written into the text at
  // run time (graphsql::CountedForms) when no list is read below it: its
  // answer then holds at most that many objects, a short one for the counts
  // written. Nested lists multiply the rows of an answer, and with a count
  // written in, the nested read's statement ran at half its rate with the
  // counts bound (PostgreSQL 15 returned and faulted in its working memory
  // on every execution), so a read with nested lists, and every nested
  // read, keeps its counts bound.
  const bool count_slot = table.depth == 0 && !HasNestedList(*select.SelectionSet);
  plansql::PlannedSQL clauses = PlanClauses(parent, rows, select, count_slot);
  const bool distinct = mode == gql::ModeList && select.Distinct;
  const bool picked = select.OrderBy.has_value() || select.Limit != nullptr || select.Offset != nullptr;
  if (select.ShouldGroupBy || distinct) {
    // Objects of groups, or objects compared by DISTINCT: built in the query
    // that groups or compares them.
    plansql::PlannedSQL object = PlanFields(rows, *select.SelectionSet, distinct);
    if (mode == gql::ModeSingle) return plansql::Format("SELECT $0 FROM $1$2", object, from, clauses);
    plansql::PlannedSQL head = distinct ? plansql::Format("SELECT $0", plansql::SQLDistinct()) : plansql::Format("SELECT");
    // json_agg over no rows gives null, hence the '[]'. LIMIT and OFFSET sit in the inner query,
    // where they count objects; beside json_agg they would act on its single result row.
    return plansql::Format("SELECT coalesce(json_agg(j), '[]') FROM ($0 $1 AS j FROM $2$3) AS x", head, object, from,
                           clauses);
  }
  if (!picked) {
    plansql::PlannedSQL object = PlanFields(rows, *select.SelectionSet);
    if (mode == gql::ModeSingle) return plansql::Format("SELECT $0 FROM $1$2", object, from, clauses);
    // Aggregating straight over the table is possible because nothing here orders or cuts the
    // rows.
    return plansql::Format("SELECT coalesce(json_agg($0), '[]') FROM $1$2", object, from, clauses);
  }
  // The rows are ordered and limited first, carrying only the columns the
  // objects read; the objects are built from the rows kept. The derived
  // table takes the table's name, so the objects and the reads nested in
  // them refer to its columns as they would to the table's.
  std::set<std::string> used;
  // A movie read of title and year, ordered by rating with a limit of 5, gives (SELECT title, year
  // FROM movie ORDER BY rating LIMIT 5) AS movie. The rating is not handed on, as only the
  // ordering needs it.
  TableID kept = rows;
  kept.used = &used;
  // Must come before ColumnList: planning the fields is what fills `used`.
  plansql::PlannedSQL object = PlanFields(kept, *select.SelectionSet);
  plansql::PlannedSQL derived = plansql::Format("(SELECT $0 FROM $1$2) AS $3", ColumnList(used), from, clauses,
                                                plansql::Identifiers({table.name}));
  if (mode == gql::ModeSingle) return plansql::Format("SELECT $0 FROM $1", object, derived);
  return plansql::Format("SELECT coalesce(json_agg($0), '[]') FROM $1", object, derived);
}

plansql::PlannedSQL ReadPlanner::PlanClauses(const TableID& parent, const TableID& table, const node::Clauses& clauses,
                                             bool count_slot) {
  // Parts are added in the order SQL demands, and each starts with its own space, so they join
  // without a separator and attach directly to the FROM item.
  std::vector<plansql::PlannedSQL> parts;
  if (clauses.Where) parts.push_back(plansql::Format(" WHERE $0", PlanTableFilter(parent, table, clauses.Where)));
  // Without group columns, aggregates take all rows as one group and no GROUP BY is needed.
  if (clauses.ShouldGroupBy && !clauses.Columns.empty()) {
    parts.push_back(plansql::Format(" GROUP BY $0", PlanGroupBy(table, clauses.Columns)));
    if (clauses.Having) parts.push_back(plansql::Format(" HAVING $0", PlanTableFilter(parent, table, clauses.Having)));
  }
  if (clauses.OrderBy) parts.push_back(plansql::Format(" ORDER BY $0", PlanOrderBy(table, *clauses.OrderBy)));
  if (clauses.Limit) {
    plansql::PlannedSQL count = ToSQL(clauses.Limit);
    // Count marks the value as one that may be written into the text at run time; otherwise it
    // stays as ToSQL gave it.
    parts.push_back(plansql::Format(" LIMIT $0", count_slot ? plansql::Count(count) : count));
  }
  if (clauses.Offset) parts.push_back(plansql::Format(" OFFSET $0", ToSQL(clauses.Offset)));
  if (parts.empty()) return plansql::PlannedSQL();
  return plansql::Join(parts, "");
}

plansql::PlannedSQL ReadPlanner::PlanFields(const TableID& table, const gql::SelectionSet& selection, bool comparable) {
  // A lone field without an alias has no key to be stored under, so its value is returned bare
  // rather than inside an object.
  if (selection.Fields.size() == 1 && selection.Fields[0]->Alias.empty()) {
    return PlanField(table, selection.Fields[0]->Source);
  }
  std::vector<plansql::PlannedSQL> pairs;
  for (const auto& field : selection.Fields) {
    plansql::PlannedSQL sql = PlanField(table, field->Source);
    // Some sources produce no SQL, such as a resolver or an empty _metadata; their keys are left
    // out of the object.
    if (sql.IsEmpty()) continue;
    pairs.push_back(plansql::Format("$0, $1", plansql::StringLiteral(field->Alias), sql));
  }
  return BuildObject(pairs, comparable);
}

plansql::PlannedSQL ReadPlanner::PlanField(const TableID& table, const gql::FieldSourcePtr& source) {
  const gql::FieldSource* s = source.get();
  if (auto* sel = dynamic_cast<const node::Select*>(s)) {
    // The parentheses make the nested read a scalar subquery, so a to-one read that finds no row
    // gives NULL. The current table becomes its parent, which lets its filter refer to this row.
    return plansql::Format("($0)", PlanSelect(table, ChildOf(table, *sel), *sel));
  }
  if (auto* md = dynamic_cast<const node::Metadata*>(s)) return PlanMetadata(table, *md);
  if (auto* col = dynamic_cast<const erm::Column*>(s)) return FormatColumn(table, *col);
  // Nothing is read from the database for a resolver; the empty SQL tells PlanFields to skip it.
  if (dynamic_cast<const node::Resolver*>(s)) return plansql::PlannedSQL();
  if (dynamic_cast<const node::Embed*>(s)) {
    return plansql::FromError(base::New("Selecting from embedded fields is not supported yet."));
  }
  if (auto* agg = dynamic_cast<const node::Aggregate*>(s)) return FormatAggregateForOutput(table, *agg);
  if (auto* tn = dynamic_cast<const node::TypeName*>(s)) return plansql::StringLiteral(tn->Type);
  if (auto* vs = dynamic_cast<const operator_::VectorSimilarity*>(s)) return PlanVectorSimilarity(table, *vs);
  if (auto* fts = dynamic_cast<const search::FullTextSearch*>(s)) {
    // The rank is planned without the table, so ColumnID never sees this column. Unless it is
    // recorded here, a derived table of picked rows would not hand it on.
    table.Use(fts->ColName);
    return PlanFullTextSearchRank(*fts);
  }
  return plansql::FromError(base::Errorf("unexpected field source %s: %s", internal::KindOf(s), internal::KindOf(s)));
}

plansql::PlannedSQL ReadPlanner::PlanMetadata(const TableID& table, const node::Metadata& metadata) {
  std::vector<plansql::PlannedSQL> pairs;
  // Only similarity and text search rank are accepted; one field of another kind turns the whole
  // object into an error.
  for (const auto& field : metadata.SelectionSet->Fields) {
    const gql::FieldSource* s = field->Source.get();
    plansql::PlannedSQL sql;
    if (auto* vs = dynamic_cast<const operator_::VectorSimilarity*>(s)) {
      sql = PlanVectorSimilarity(table, *vs);
    } else if (auto* fts = dynamic_cast<const search::FullTextSearch*>(s)) {
      table.Use(fts->ColName);
      sql = PlanFullTextSearchRank(*fts);
    } else {
      return plansql::FromError(base::Errorf("unexpected field source on _metadata %s: %s",
                                             internal::KindOf(s), internal::KindOf(s)));
    }
    pairs.push_back(plansql::Format("$0, $1", plansql::StringLiteral(field->Alias), sql));
  }
  if (pairs.empty()) return plansql::PlannedSQL();
  return BuildObject(pairs);
}

plansql::PlannedSQL ReadPlanner::PlanVectorSimilarity(const TableID& table, const operator_::VectorSimilarity& similarity) {
  // The operator needs the column's stored value, so ColumnID is used rather than FormatColumn,
  // which would apply the output form.
  return plansql::Format("$0 $1 $2", table.ColumnID(*similarity.Column),
                         similarity.Method ? similarity.Method->ToSQL(env_) : plansql::SQLNull(), ToSQL(similarity.Compare));
}

// Gives the plain aggregate, such as count(*) with no column or count(DISTINCT director_id) with
// one. Output casts are left to FormatAggregateForOutput.
plansql::PlannedSQL ReadPlanner::FormatAggregate(const TableID& table, const node::Aggregate& aggregate) const {
  plansql::PlannedSQL arg = aggregate.Of ? table.ColumnID(*aggregate.Of) : plansql::SQLStar();
  if (aggregate.Distinct) arg = plansql::Format("$0 $1", plansql::SQLDistinct(), arg);
  return plansql::Format("$0($1)", plansql::Aggregate(aggregate.Function), arg);
}

plansql::PlannedSQL ReadPlanner::FormatAggregateForOutput(const TableID& table, const node::Aggregate& aggregate) const {
  // DataType is asked only for these functions. An unlisted function, or a result type that is not
  // an SQL type, leaves `type` null and ends in the error below.
  bool known = aggregate.Function == aggregate::Count || aggregate.Function == aggregate::Sum ||
               aggregate.Function == aggregate::Avg || aggregate.Function == aggregate::Min ||
               aggregate.Function == aggregate::Max;
  auto type = known ? std::dynamic_pointer_cast<const value::SQLDataType>(aggregate.DataType()) : nullptr;
  if (type == nullptr) return plansql::FromError(base::Errorf("unexpected aggregate function type: %v", aggregate.Function));
  plansql::PlannedSQL sql = FormatAggregate(table, aggregate);
  // PostgreSQL counts in bigint. The cast brings the result to a 32-bit integer, and a count above
  // 2147483647 would raise an error.
  if (aggregate.Function == aggregate::Count) sql = plansql::Format("$0::int", sql);
  // No column supplies a database type here, so it is derived from the aggregate's own result
  // type.
  return type->OutputSQL(sql, type->ToSQLDataType().String());
}

}  // namespace tessaro::plan
