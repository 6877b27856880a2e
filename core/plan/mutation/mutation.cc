/*
 * Turns a data-changing root field into SQL by wrapping its statement in a CTE and reading the
 * result back from there. PlanRoot drives this: PlanMutation picks the planner for the source's
 * kind, that planner builds its statement from the shared helpers for payload, row choice and
 * RETURNING, and PlanRoot then adds the read-back. All of them append to one WITH list, and a
 * plain WITH entry in PostgreSQL sees only the entries before it, so helper CTEs must be appended
 * before the statement that reads them. Failures travel as SQL fragments carrying an error, which
 * PlanRoot checks before it appends the statement.
 */
#include "core/plan/mutation/mutation.h"

#include <vector>

#include "core/execution/graph/time/time.h"
#include "core/operation/node/value/sql.h"
#include "lib/base/error.h"
#include "lib/base/format.h"

namespace tessaro::planmutation {
namespace {

using plansql::Format;
using plansql::Identifiers;
using plansql::Join;
using plansql::PlannedSQL;

// The names of the columns, quoted, joined with "," (no blank).
PlannedSQL ColumnList(const std::vector<erm::ColumnPtr>& columns) {
  std::vector<PlannedSQL> names;
  names.reserve(columns.size());
  for (const erm::ColumnPtr& c : columns) names.push_back(Identifiers({c->Column}));
  return Join(names, ",");
}

// The kind name of a field source for messages.
std::string KindName(const gql::FieldSource& source) {
  // A source outside the listed kinds falls through to the general name at the end, so a new kind
  // needs its own line to be told apart in messages.
  if (dynamic_cast<const node::Select*>(&source)) return "*node.Select";
  if (dynamic_cast<const node::Embed*>(&source)) return "*node.Embed";
  if (dynamic_cast<const node::Metadata*>(&source)) return "*node.Metadata";
  if (dynamic_cast<const node::Resolver*>(&source)) return "*node.Resolver";
  if (dynamic_cast<const node::Aggregate*>(&source)) return "*node.Aggregate";
  if (dynamic_cast<const node::TypeName*>(&source)) return "*node.TypeName";
  if (dynamic_cast<const erm::Column*>(&source)) return "*erm.Column";
  if (dynamic_cast<const gql::SelectionSet*>(&source)) return "*gql.SelectionSet";
  return "gql.FieldSource";
}

PlannedSQL PlanInsert(StatementPlanner& p, const node::Insert& ins) {
  if (ins.Into == nullptr || ins.Values == nullptr) return plansql::FromError(base::New("insert without table or payload"));
  // The names come from the payload's column set and PlanData walks each row's column set, so the
  // two must agree in order for values to land in the right columns.
  PlannedSQL columns = ColumnList(ins.Values->Set->Columns);
  PlannedSQL values = PlanData(p, *ins.Values);
  PlannedSQL returning = PlanReturning(p, ins.SelectionSet.get());
  PlannedSQL table = p.TableInSchema(*ins.Into);
  return Format("INSERT INTO $0 ($1) VALUES $2 RETURNING $3", table, columns, values, returning);
}

// Rows are planned one by one because each carries its own update, and a single INSERT has room
// for just one DO UPDATE SET list.
PlannedSQL PlanUpsert(StatementPlanner& p, const std::string& alias, const node::Upsert& ups) {
  if (ups.Table == nullptr) return plansql::FromError(base::New("upsert without table"));
  std::vector<PlannedSQL> statements;
  for (const node::UpsertData& row : ups.Rows) {
    if (row.Value == nullptr) return plansql::FromError(base::New("upsert row without payload"));
    PlannedSQL columns = ColumnList(row.Value->Set->Columns);
    PlannedSQL conflict = ColumnList(ups.OnConflict);
    PlannedSQL values = PlanData(p, *row.Value);
    // The table is passed because inside DO UPDATE a bare column could mean either the stored row
    // or the proposed one, which PostgreSQL rejects as ambiguous.
    PlannedSQL set = p.PlanTableUpdate(ups.Table.get(), row.Update);
    PlannedSQL returning = PlanReturning(p, ups.SelectionSet.get());
    PlannedSQL table = p.TableInSchema(*ups.Table);
    statements.push_back(Format("INSERT INTO $0 ($1) VALUES $2 ON CONFLICT ($3) DO UPDATE SET $4 RETURNING $5", table,
                                columns, values, conflict, set, returning));
  }
  // A single row needs no CTE of its own; PlanRoot wraps the statement as it is.
  if (statements.size() == 1) return statements[0];
  std::vector<PlannedSQL> reads;
  for (size_t k = 0; k < statements.size(); ++k) {
    PlannedSQL name = Identifiers({base::Sprintf("%s_%d", alias, k)});
    // PostgreSQL takes data-modifying statements in WITH but not as an arm of a UNION. With alias
    // "movie" and two rows, the inserts become "movie_0" and "movie_1", and the union only selects
    // from them.
    p.AddWith(Format("$0 AS ($1)", name, statements[k]));
    reads.push_back(Format("SELECT * FROM $0", name));
  }
  // ALL keeps rows whose returned objects are equal; a plain UNION would merge them and make the
  // list and the count too short.
  return Join(reads, " UNION ALL ");
}

PlannedSQL PlanUpdate(StatementPlanner& p, const std::string& alias, const node::Update& upd) {
  if (upd.Table == nullptr) return plansql::FromError(base::New("update without table"));
  // No table is needed here: in a plain UPDATE a bare column name can only mean the row being
  // changed.
  PlannedSQL set = p.PlanTableUpdate(nullptr, upd.Set);
  PlannedSQL where = LookupClausesIfNecessary(p, alias, *upd.Table, upd);
  PlannedSQL returning = PlanReturning(p, upd.SelectionSet.get());
  PlannedSQL table = p.TableInSchema(*upd.Table);
  // The tail brings its own leading blank, so $1 and $2 stand together. Without clauses it is
  // empty and the statement covers every row of the table.
  return Format("UPDATE $0 SET $1$2 RETURNING $3", table, set, where, returning);
}

PlannedSQL PlanDelete(StatementPlanner& p, const std::string& alias, const node::Delete& del) {
  if (del.From == nullptr) return plansql::FromError(base::New("delete without table"));
  PlannedSQL where = LookupClausesIfNecessary(p, alias, *del.From, del);
  PlannedSQL returning = PlanReturning(p, del.SelectionSet.get());
  PlannedSQL table = p.TableInSchema(*del.From);
  return Format("DELETE FROM $0$1 RETURNING $2", table, where, returning);
}

}  // namespace

PlannedSQL PlanRoot(StatementPlanner& p, const std::string& alias, const gql::FieldSource& source) {
  PlannedSQL m = PlanMutation(p, alias, source);
  // Checked before the append, so a failed statement never enters the WITH list as "<alias>_temp".
  if (base::Error err = m.AsError()) return plansql::FromError(base::Errorf("MutationSQL failed: %v", err));
  PlannedSQL temp = Identifiers({alias + "_temp"});
  p.AddWith(Format("$0 AS ($1)", temp, m));
  std::shared_ptr<gql::SelectionSet> selection = source.Nested();
  gql::Mode mode = selection ? selection->Mode : gql::ModeSingle;
  switch (mode) {
    case gql::ModeSingle:
      // The CTE has the single column j, so this yields one object per affected row, and no row at
      // all when nothing was affected.
      return Format("SELECT * FROM $0", temp);
    case gql::ModeList:
      // json_agg over no rows gives NULL, so coalesce is what makes an untouched table read back
      // as an empty list.
      return Format("SELECT coalesce(json_agg(j), '[]') FROM $0", temp);
    case gql::ModeCount:
      return Format("SELECT COUNT(*) FROM $0", temp);
  }
  // Reached only by a mode value outside the three cases above.
  return plansql::FromError(base::Errorf("unsupported gql.Mode: %d", static_cast<int>(mode)));
}

// Upsert, update and delete also take the alias, since they may append CTEs named after it; an
// insert appends none itself.
PlannedSQL PlanMutation(StatementPlanner& p, const std::string& alias, const gql::FieldSource& source) {
  if (auto* ins = dynamic_cast<const node::Insert*>(&source)) return PlanInsert(p, *ins);
  if (auto* ups = dynamic_cast<const node::Upsert*>(&source)) return PlanUpsert(p, alias, *ups);
  if (auto* upd = dynamic_cast<const node::Update*>(&source)) return PlanUpdate(p, alias, *upd);
  if (auto* del = dynamic_cast<const node::Delete*>(&source)) return PlanDelete(p, alias, *del);
  return plansql::FromError(base::Errorf("unsupported root mutation gql.FieldSource: %s %s", KindName(source), alias));
}

// PostgreSQL's UPDATE and DELETE accept no ORDER BY, LIMIT or OFFSET, so such clauses have to run
// in a SELECT first.
PlannedSQL LookupClausesIfNecessary(StatementPlanner& p, const std::string& alias, const erm::Table& table,
                                    const node::Clauses& clauses) {
  PlannedSQL tail = p.PlanClauses(table, clauses);
  // An order that is present but empty counts as no order and does not force a lookup.
  bool ordered = clauses.OrderBy.has_value() && !clauses.OrderBy->empty();
  if (clauses.Limit == nullptr && clauses.Offset == nullptr && !ordered) return tail;
  if (table.PKColumns.empty()) {
    return plansql::FromError(base::Errorf("table %s has no primary key to match the picked rows by", table.Name));
  }
  PlannedSQL lookup = Identifiers({alias + "_lookup"});
  p.AddWith(Format("$0 AS ($1)", lookup, Format("SELECT * FROM $0$1", p.TableInSchema(table), tail)));
  PlannedSQL id = p.TableID(table);
  std::vector<PlannedSQL> conditions;
  for (const erm::ColumnPtr& c : table.PKColumns) {
    PlannedSQL col = Identifiers({c->Column});
    // The bare column resolves to the lookup CTE, the innermost FROM, and the qualified one to the
    // row being changed. For alias "m" and table "movie" with key "id" the tail is WHERE
    // EXISTS(SELECT * FROM "m_lookup" WHERE "id" = "movie"."id"); a compound key adds one such
    // pair per column, joined with AND.
    conditions.push_back(Format("$0 = $1.$2", col, id, col));
  }
  return Format(" WHERE EXISTS(SELECT * FROM $0 WHERE $1)", lookup, Join(conditions, " AND "));
}

PlannedSQL PlanReturning(StatementPlanner& p, const gql::SelectionSet* selection) {
  if (selection == nullptr) return plansql::FromError(base::New("RETURN got unexpected nil selection set"));
  std::vector<PlannedSQL> parts;
  for (const std::shared_ptr<gql::FieldSelect>& field : selection->Fields) {
    // The cast gives null for a missing source as well as for one that is not a column, so both
    // end in the error below.
    auto* column = dynamic_cast<const erm::Column*>(field->Source.get());
    if (column == nullptr) {
      return plansql::FromError(base::Errorf("unexpected field source for mutation *gql.FieldSelect: &{Alias:%s Name:%s Source:%s}",
                                             field->Alias, field->Name,
                                             field->Source ? KindName(*field->Source) : std::string("<nil>")));
    }
    // Key and value are pushed in turn because jsonb_build_object reads its arguments as pairs;
    // two fields give four arguments.
    parts.push_back(plansql::StringLiteral(field->Alias));
    parts.push_back(p.FormatColumn(*column));
  }
  return Format("jsonb_build_object($0) AS j", Join(parts, ", "));
}

// Uses MapRows only to visit the rows: the SQL is gathered on the side, and the callback hands
// back each row's value unchanged.
PlannedSQL PlanData(StatementPlanner& p, const data::Data& payload) {
  std::vector<PlannedSQL> rows;
  payload.MapRows([&](const data::Data& row) -> value::ValuePtr {
    std::vector<PlannedSQL> values;
    for (const erm::ColumnPtr& c : row.Set->Columns) {
      // A date or time computed for the column is checked as it is bound.
      PlannedSQL v = value::ToSQL(p.Env(), graphtime::ForField(row.ColumnValue(*c), c->Name));
      // Transforms nest in list order, each taking the previous result as its input, so for t1 and
      // t2 the column receives t2(t1(v)).
      for (const data::TransformPtr& t : row.Transforms(*c)) v = p.PlanTransform(*c, std::move(v), t);
      values.push_back(std::move(v));
    }
    rows.push_back(Format("($0)", Join(values, ",")));
    return row.Set->Val;
  });
  return Join(rows, ",");
}

PlannedSQL ReadPlanner::TableID(const erm::Table& table) {
  std::string name = p_.TableIDOf(table).name;
  // Stops here rather than quoting an empty name into the statement.
  if (name.empty()) return plansql::FromError(base::New("table is invalid: neither a name nor raw SQL"));
  return Identifiers({name});
}

// Each transform gets a new branch of its own, so nothing one transform leaves there reaches the
// next. The column is not used.
PlannedSQL ReadPlanner::PlanTransform(const erm::Column&, PlannedSQL current, const data::TransformPtr& transform) {
  plan::SQLBranch fresh;
  return p_.PlanTransform(fresh, *transform, current);
}

PlannedSQL PlanStatement(const engineenv::Env& env, const std::string& alias, const gql::FieldSource& source) {
  // Static, because the planner state is handed a pointer to it; one empty table serves every
  // call.
  static const plan::StatementPlanners kNone;
  plan::SQLPlanner state(&env, &kNone);
  ReadPlanner r(state);
  PlannedSQL read = PlanRoot(r, alias, source);
  // Must follow PlanRoot, which fills the WITH list in the shared state through r; this second
  // planner reads the same state.
  return plan::ReadPlanner(state).WithCTEs(read);
}

// Returns just the read-back, unlike PlanStatement: the CTEs stay in the caller's state, which has
// to put them in front.
PlannedSQL PlanMutationStatement(plan::SQLPlanner& state, const gql::FieldSelect& field) {
  if (field.Source == nullptr) return plansql::FromError(base::Errorf("root field %s without a source", field.Alias));
  ReadPlanner r(state);
  return PlanRoot(r, field.Alias, *field.Source);
}

}  // namespace tessaro::planmutation
