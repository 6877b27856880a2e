// Conditions: the table context (relations, joins, full-text matches, the
// step into a column) and the column context (comparisons, lists, nulls,
// patterns), with And, Or and Not and optional-variable branches per member.

#include <string>
#include <typeinfo>
#include <vector>

#include "core/operation/node/operator/operator.h"
#include "core/operation/node/search/search.h"
#include "core/plan/planner/kinds.h"
#include "core/plan/planner/planner.h"
#include "core/schema/model/enum/enum.h"
#include "lib/base/exit.h"
#include "lib/base/format.h"

namespace tessaro::plan {

using internal::KindOf;

// The comparison of two expressions.
plansql::PlannedSQL Cmp(const plansql::PlannedSQL& left, std::string_view kind, const plansql::PlannedSQL& right) {
  // Two nulls count as equal here. With null on one side and 5 on the other, the first test is
  // NULL and the second false, so the whole is NULL and a WHERE drops the row.
  if (kind == filter::CmpEq) return plansql::Format("((($0) = ($1)) OR (($0) IS NULL AND ($1) IS NULL))", left, right);
  // Null is compared like an ordinary value: null against 5 is true, null against null is false. A
  // plain <> would give NULL in both cases.
  if (kind == filter::CmpNe) return plansql::Format("($0) IS DISTINCT FROM ($1)", left, right);
  if (kind == filter::CmpLt) return plansql::Format("($0) < ($1)", left, right);
  if (kind == filter::CmpLe) return plansql::Format("($0) <= ($1)", left, right);
  if (kind == filter::CmpGt) return plansql::Format("($0) > ($1)", left, right);
  if (kind == filter::CmpGe) return plansql::Format("($0) >= ($1)", left, right);
  // Other kinds have no SQL form and do not become an error fragment, so a new comparator needs
  // its own line above.
  base::BrokenInvariant("unimplemented filter comparator kind: %s", kind);
}

// The context a condition is planned in. PlanGeneralFilter and PlanJunction handle And, Or and Not
// once for both contexts and recurse through PlanFilter, so nested members are planned against the
// same operand or table as the condition around them.
class FilterOn {
 public:
  virtual ~FilterOn() = default;
  virtual plansql::PlannedSQL PlanFilter(SQLBranch& branch, const filter::FilterPtr& f) = 0;
};

namespace {

template <class J>
plansql::PlannedSQL PlanJunction(SQLBranch& branch, FilterOn& on, const J& junction, bool is_and) {
  // The neutral value is what a member can become without changing the result: TRUE under AND,
  // FALSE under OR. It serves as the text to skip, the result of an empty junction and the
  // fallback of a member whose values are missing.
  const plansql::PlannedSQL& neutral = is_and ? plansql::SQLTrue() : plansql::SQLFalse();
  const std::string neutral_text = neutral.String();
  // Members are wrapped once all are planned: a later member can make the
  // common ancestors concrete.
  std::vector<std::pair<std::unique_ptr<SQLBranch>, plansql::PlannedSQL>> members;
  for (const auto& member : junction.Filters) {
    // Each member records into its own child branch, which passes the values up to the enclosing
    // one. For a = $1 OR b = $2 the children list one variable each and the parent lists both, so
    // each comparison can drop out alone and the parent can drop the whole OR.
    auto child = std::make_unique<SQLBranch>(&branch);
    plansql::PlannedSQL sql = on.PlanFilter(*child, member);
    // The error test comes first so that a failed member is kept and its error reaches the
    // statement.
    if (!sql.AsError() && sql.String() == neutral_text) continue;
    members.emplace_back(std::move(child), std::move(sql));
  }
  // This covers an empty list and one whose members all planned to the neutral text: And gives
  // TRUE, Or gives FALSE.
  if (members.empty()) return neutral;
  std::vector<plansql::PlannedSQL> kept;
  // With only $1 given, a = $1 OR b = $2 leaves the second member as FALSE and the first decides.
  // With neither given both members are FALSE, and it is the switch of the enclosing branch that
  // turns the condition off.
  for (const auto& [child, sql] : members) kept.push_back(child->IfNotProvided(sql, neutral));
  // The outer parentheses let callers put the result beside AND or behind another operator without
  // changing how it groups.
  if (is_and) return plansql::Format("($0)", plansql::Join(kept, " AND "));
  return plansql::Format("($0)", plansql::Join(kept, " OR "));
}

// The absent condition, Not, And and Or; false in `handled` for the rest.
plansql::PlannedSQL PlanGeneralFilter(FilterOn& on, SQLBranch& branch, const filter::FilterPtr& f, bool& handled) {
  // Callers must read `handled` before using the result: the fragment returned with false is an
  // empty placeholder.
  handled = true;
  if (f == nullptr) return plansql::SQLTrue();
  if (auto* n = dynamic_cast<const filter::Not*>(f.get())) {
    // Not opens no branch of its own. For NOT (x = $1) the value is recorded in the caller's
    // branch, so a missing $1 replaces the whole negation with the fallback instead of negating a
    // neutral TRUE into FALSE.
    return plansql::Format("NOT ($0)", on.PlanFilter(branch, n->Filter));
  }
  if (auto* a = dynamic_cast<const filter::And*>(f.get())) return PlanJunction(branch, on, *a, true);
  if (auto* o = dynamic_cast<const filter::Or*>(f.get())) return PlanJunction(branch, on, *o, false);
  handled = false;
  return plansql::PlannedSQL();
}

// LIKE metacharacters of a value matched literally, escaped with the default
// escape character.
#define TESSARO_LIKE_LITERAL "replace(replace(replace($1, '\\', '\\\\'), '%', '\\%'), '_', '\\_')"

}  // namespace

// Plans conditions on one SQL expression, which may be a column, an aggregate or a vector
// distance. Values compared with it are recorded in the branch as they are rendered.
class FilterOnColumn final : public FilterOn {
 public:
  // `never_null`: the operand is a column that is never null.
  FilterOnColumn(ReadPlanner& planner, plansql::PlannedSQL col, bool never_null = false)
      : planner_(planner), col_(std::move(col)), never_null_(never_null) {}

  // Gives a new context whose operand is the expression "column method value", so the usual
  // comparisons then apply to the distance. never_null stays false there, and equality keeps its
  // null case unless the other side is guaranteed.
  FilterOnColumn DoVectorSimilarity(const operator_::VectorSimilarity& similarity) const {
    return FilterOnColumn(planner_, plansql::Format("$0 $1 $2", col_,
                                                    similarity.Method ? similarity.Method->ToSQL(planner_.env())
                                                                      : plansql::SQLNull(),
                                                    planner_.ToSQL(similarity.Compare)));
  }

  plansql::PlannedSQL PlanFilter(SQLBranch& branch, const filter::FilterPtr& f) override {
    bool handled = false;
    plansql::PlannedSQL general = PlanGeneralFilter(*this, branch, f, handled);
    if (handled) return general;
    const filter::Filter* p = f.get();
    // Recording and rendering belong together: a value rendered without RecordArgument would be
    // unknown to the branch, which could then not tell whether the SQL depends on it.
    auto val = [&](const value::ValuePtr& v) {
      branch.RecordArgument(v);
      return planner_.ToSQL(v);
    };
    if (auto* c = dynamic_cast<const filter::Cmp*>(p)) {
      // Equality needs its null case only when both sides can be null; a
      // plain one lets PostgreSQL's generic plans use an index.
      if (c->Kind == filter::CmpEq && (never_null_ || planner_.NeverNull(c->Val))) {
        // When one side cannot be null, the test that both are null is always false, so leaving it
        // out does not change the result.
        return plansql::Format("($0) = ($1)", col_, val(c->Val));
      }
      return Cmp(col_, c->Kind, val(c->Val));
    }
    // An empty list matches no row here, and in NotIn below it matches every row.
    if (auto* in = dynamic_cast<const filter::In*>(p)) return plansql::Format("($0) = ANY ($1)", col_, val(in->List));
    if (auto* nin = dynamic_cast<const filter::NotIn*>(p)) {
      // NOT binds more loosely than =, so it negates the whole ANY test. A null column against a
      // non-empty list gives NULL, and the row is not kept.
      return plansql::Format("NOT ($0) = ANY ($1)", col_, val(nin->List));
    }
    // The column must contain all the listed elements: {1,2,3} passes for {1,3} and fails for
    // {1,4}.
    if (auto* inc = dynamic_cast<const filter::Includes*>(p)) return plansql::Format("($0) @> ($1)", col_, val(inc->List));
    if (auto* exc = dynamic_cast<const filter::Excludes*>(p)) {
      // NOT applies to the whole overlap test, so one shared element is enough to reject the row:
      // {1,2} fails against {2,3} and passes against {3}.
      return plansql::Format("NOT ($0) && ($1)", col_, val(exc->List));
    }
    // Comparing the null test with the value lets one text serve both answers, even when the value
    // is a variable: true keeps the null rows, false the others.
    if (auto* isn = dynamic_cast<const filter::IsNull*>(p)) return plansql::Format("(($0) IS NULL) = ($1)", col_, val(isn->Val));
    if (auto* sp = dynamic_cast<const filter::StringPattern*>(p)) return PlanStringPattern(*sp, val(sp->Pattern));
    if (dynamic_cast<const filter::Field*>(p)) return plansql::FromError(base::New("TODO: Support filter on embed field"));
    if (dynamic_cast<const filter::Exist*>(p)) {
      return plansql::FromError(base::New("TODO: planner only supports filter on list embed fields"));
    }
    return plansql::FromError(base::Errorf("unhandled filter on column %s: %s %s", col_.String(), KindOf(p), KindOf(p)));
  }

 private:
  plansql::PlannedSQL PlanStringPattern(const filter::StringPattern& sp, const plansql::PlannedSQL& pattern) const {
    const std::string& k = sp.Kind;
    // The pattern goes in as given, so % and _ in it act as wildcards, unlike in the three literal
    // kinds below.
    if (k == filter::StringLike) return plansql::Format("($0) LIKE ($1)", col_, pattern);
    if (k == filter::StringRegex) return plansql::Format("($0) ~ ($1)", col_, pattern);
    // contains, startsWith and endsWith match the text literally.
    if (k == filter::StringContains) return plansql::Format("($0) LIKE ('%'||" TESSARO_LIKE_LITERAL "||'%')", col_, pattern);
    // The text a_5% becomes a\_5\% before the closing % wildcard is added, so it matches only
    // values that start with exactly a_5%. Backslashes are doubled first; done last, that step
    // would also double the ones put before % and _. The macro refers to $1, so the pattern must
    // stay the second argument of Format.
    if (k == filter::StringStartsWith) return plansql::Format("($0) LIKE (" TESSARO_LIKE_LITERAL "||'%')", col_, pattern);
    if (k == filter::StringEndsWith) return plansql::Format("($0) LIKE ('%'||" TESSARO_LIKE_LITERAL ")", col_, pattern);
    if (k == filter::StringCaseInsensitiveLike) return plansql::Format("($0) ILIKE ($1)", col_, pattern);
    if (k == filter::StringCaseInsensitiveRegex) return plansql::Format("($0) ~* ($1)", col_, pattern);
    return plansql::FromError(base::Errorf("unhandled filter on column %s: %s %s", col_.String(), "*filter.StringPattern", k));
  }

  ReadPlanner& planner_;
  plansql::PlannedSQL col_;
  bool never_null_;
};

// Plans conditions on the rows of table_. parent_ is the table one level out, needed by the join
// conditions that compare the two.
class FilterOnTable final : public FilterOn {
 public:
  FilterOnTable(ReadPlanner& planner, TableID parent, TableID table)
      : planner_(planner), parent_(std::move(parent)), table_(std::move(table)) {}

  plansql::PlannedSQL PlanFilter(SQLBranch& branch, const filter::FilterPtr& f) override {
    bool handled = false;
    plansql::PlannedSQL general = PlanGeneralFilter(*this, branch, f, handled);
    if (handled) return general;
    const filter::Filter* p = f.get();
    if (auto* isn = dynamic_cast<const filter::IsNull*>(p)) {
      if (auto* lit = dynamic_cast<const value::SQLValue*>(isn->Val.get())) {
        // The row exists: the literal false of a to-one relation test.
        if (lit->ToSQL(planner_.env()).String() == plansql::SQLFalse().String()) return plansql::SQLTrue();
      }
      return plansql::FromError(base::Errorf("unhandled filter.IsNull on table %s: %s", table_.name, "*filter.IsNull"));
    }
    if (auto* eq = dynamic_cast<const filter::ColumnEq*>(p)) {
      TableID parent = parent_;
      // The parent's columns must be qualified here. Inside a sub-select a bare "id" would bind to
      // the inner table if that has an "id" too, and the join would compare the row with itself.
      // The change is made on a copy, leaving parent_ as it was.
      parent.canOmit = false;
      return plansql::Format("($0) = ($1)", table_.ColumnID(*eq->Column), parent.ColumnID(*eq->ParentColumn));
    }
    if (auto* fts = dynamic_cast<const filter::FullTextSearchFilter*>(p)) {
      return planner_.PlanFullTextSearchFilter(*fts);
    }
    if (auto* fld = dynamic_cast<const filter::Field*>(p)) {
      const gql::FieldSource* s = fld->Field.get();
      if (auto* col = dynamic_cast<const erm::Column*>(s)) {
        // Passing on NeverNull lets equality on a primary-key column use the plain form.
        return FilterOnColumn(planner_, table_.ColumnID(*col), table_.NeverNull(*col)).PlanFilter(branch, fld->Filter);
      }
      if (auto* agg = dynamic_cast<const node::Aggregate*>(s)) {
        return FilterOnColumn(planner_, planner_.FormatAggregate(table_, *agg)).PlanFilter(branch, fld->Filter);
      }
      if (auto* vs = dynamic_cast<const operator_::VectorSimilarity*>(s)) {
        return FilterOnColumn(planner_, table_.ColumnID(*vs->Column)).DoVectorSimilarity(*vs).PlanFilter(branch, fld->Filter);
      }
      if (auto* sel = dynamic_cast<const node::Select*>(s)) return PlanFilterRelation(branch, *sel, fld->Filter);
      return plansql::FromError(base::Errorf("unhandled filter.Field source %s %s", KindOf(s), KindOf(fld->Filter.get())));
    }
    return plansql::FromError(base::Errorf("unhandled filter on table %s: %s %s", table_.name, KindOf(p), KindOf(p)));
  }

 private:
  // A to-one relation becomes EXISTS over the related row; a list relation becomes a comparison on
  // the count of matching rows.
  plansql::PlannedSQL PlanFilterRelation(SQLBranch& branch, const node::Select& select, const filter::FilterPtr& f) {
    if (select.From == nullptr) return plansql::FromError(base::New("table is invalid (*erm.Table)(nil)"));
    TableID alias = planner_.ChildOf(table_, select);
    // The current table becomes the parent, so the join condition in select.Where ties the aliased
    // rows to the outer row.
    FilterOnTable inner(planner_, table_, alias);
    plansql::PlannedSQL from = planner_.TableInSchema(*select.From);
    if (select.SelectionSet->Mode == gql::ModeSingle) {
      // A ColumnEq join records no value and so does not make the branch concrete. With a filter
      // such as name = $1 and $1 missing, the enclosing switch can therefore drop the whole
      // EXISTS, and rows without a related row are kept as well. A null `f` plans to TRUE and is
      // skipped by the junction.
      std::vector<filter::FilterPtr> both{select.Where, f};
      auto cond = std::make_shared<filter::And>(std::move(both));
      return plansql::Format("EXISTS (SELECT * FROM $0 AS $1 WHERE $2)", from, plansql::Identifiers({alias.name}),
                             inner.PlanFilter(branch, cond));
    }
    auto* exist = dynamic_cast<const filter::Exist*>(f.get());
    if (exist == nullptr) {
      return plansql::FromError(base::Errorf("only supported filter on repeated relation field (%s) is Exist, got %s %s",
                                             select.From->Name, KindOf(f.get()), KindOf(f.get())));
    }
    FilterOnTable exist_ctx(planner_, parent_, alias);
    // COUNT(*) without grouping yields one row even when nothing matches, so a row with no related
    // rows compares as 0 and not as NULL.
    plansql::PlannedSQL count = plansql::Format("SELECT COUNT(*) FROM $0 AS $1 WHERE $2 AND $3", from,
                                                plansql::Identifiers({alias.name}), inner.PlanFilter(branch, select.Where),
                                                exist_ctx.PlanFilter(branch, exist->Filter));
    // The count's value gets a root branch of its own. A literal count thus leaves `branch`
    // optional, so missing values in the Exist filter can still drop the test; a missing count
    // turns this comparison alone into TRUE.
    SQLBranch count_branch = planner_.RootBranch();
    if (exist->Count == nullptr) return plansql::FromError(base::New("filter.Exist without a count"));
    count_branch.RecordArgument(exist->Count->Val);
    return count_branch.IfNotProvided(Cmp(plansql::Format("($0)", count), exist->Count->Kind, planner_.ToSQL(exist->Count->Val)),
                                      plansql::SQLTrue());
  }

  ReadPlanner& planner_;
  TableID parent_;
  TableID table_;
};

// Entry point for a whole condition. The root branch collects the values of the entire tree, and
// it is wrapped last, when they are all known. A null filter, or one whose values are all optional
// and missing, lets every row through.
plansql::PlannedSQL ReadPlanner::PlanTableFilter(const TableID& parent, const TableID& table, const filter::FilterPtr& f) {
  SQLBranch root = RootBranch();
  FilterOnTable on(*this, parent, table);
  plansql::PlannedSQL sql = on.PlanFilter(root, f);
  return root.IfNotProvided(sql, plansql::SQLTrue());
}

plansql::PlannedSQL ReadPlanner::PlanFullTextSearchQuery(const search::FullTextSearch& search) {
  if (auto* qf = dynamic_cast<const enum_::QueryFormat*>(search.QueryFormat.get())) {
    if (qf->String() == "QUERY_FORMAT_UNDEFINED") {
      return plansql::FromError(base::New("QueryFormatUndefined is not a valid QueryFormat"));
    }
  }
  // An absent format gives the same error as the undefined one above. Format carries it along in
  // the fragment, so the lines after need no check.
  plansql::PlannedSQL fn = search.QueryFormat ? search.QueryFormat->ToSQL(env_)
                                              : plansql::FromError(base::New("QueryFormatUndefined is not a valid QueryFormat"));
  return plansql::Format("$0($1::regconfig, $2)", fn, plansql::StringLiteral(search.Language), ToSQL(search.Query));
}

plansql::PlannedSQL ReadPlanner::PlanFullTextSearchRank(const search::FullTextSearch& search) {
  return plansql::Format("ts_rank($0, $1)", plansql::Identifiers({search.ColName}), PlanFullTextSearchQuery(search));
}

plansql::PlannedSQL ReadPlanner::PlanFullTextSearchFilter(const filter::FullTextSearchFilter& f) {
  if (f.SearchField == nullptr) return plansql::FromError(base::New("full-text search filter without a search"));
  // A row must match the query and also rank at or above the threshold. The query is planned
  // twice, once for the match and once inside ts_rank.
  return plansql::Format("($0) @@ $1 AND $2 >= $3", plansql::Identifiers({f.SearchField->ColName}),
                         PlanFullTextSearchQuery(*f.SearchField), PlanFullTextSearchRank(*f.SearchField),
                         ToSQL(f.Threshold));
}

}  // namespace tessaro::plan
