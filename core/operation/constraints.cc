// After the walk: the values of the tree are dry-run, those only known at
// request time become pre-checks; @check post-checks are attached to their
// root fields; redacted paths and the dependence on the user's id are noted.

#include <type_traits>
#include <typeinfo>
#include <utility>

#include "core/cel/util/errors.h"
#include "core/execution/graph/time/time.h"
#include "core/execution/graph/vector/vector.h"
#include "core/operation/check/check.h"
#include "core/operation/node/node.h"
#include "core/operation/node/operator/operator.h"
#include "core/operation/node/search/search.h"
#include "core/operation/node/value/sql.h"
#include "core/operation/node/variable/coalesce/coalesce.h"
#include "core/operation/operation.h"
#include "core/schema/directive/dmap/dmap.h"
#include "core/schema/model/enum/enum.h"
#include "core/schema/model/scalar/scalar.h"

namespace tessaro::operation {

namespace {

// Structural equality of nodes and types: their detailed debugging forms,
// which name every kind and field, agree.
bool deepEqual(const graph::NodePtr& a, const graph::NodePtr& b) {
  // One shared object needs no printing; past this line neither pointer may be null, as the forms
  // of two real nodes are compared.
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return base::Sprintf("%#v", a) == base::Sprintf("%#v", b);
}

// The kind's printable name, else the C++ one: only reached for kinds this
// pass does not know.
template <class T>
std::string kindName(const std::shared_ptr<const T>& p) {
  if (p == nullptr) return "<nil>";
  if constexpr (std::is_same_v<T, gql::FieldSource>) {
    // An empty name means the source is of no listed kind and not printable, so the lookup goes on
    // to the C++ name.
    if (std::string known = SourceTypeName(p.get()); !known.empty()) return known;
  }
  if (const auto* printable = dynamic_cast<const graph::Printable*>(p.get())) return std::string(printable->TypeName());
  return typeid(*p).name();
}

bool sameType(const value::DataTypePtr& a, const value::DataTypePtr& b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  // Types built separately count as the same when their detailed forms agree; sharing one object
  // is not required.
  return base::Sprintf("%#v", a) == base::Sprintf("%#v", b);
}

// An embedding that only a request's generator can compute. The embedding
// literal answers with an error of its own carrying the generator sentinel's
// text, so both are recognised.
bool generatorMissing(const base::Error& err) {
  const base::Error& sentinel = graphvector::ErrGeneratorNotFound();
  return base::Is(err, sentinel) || err.Message() == sentinel.Message();
}

// Walks a root field depth first and feeds the values it finds to LoadContext::expectDataType. It
// keeps no results of its own: pre-checks, post-checks, redacted paths and the side-effect flag
// all gather in the context, which must outlive the pass.
class Pass {
 public:
  Pass(LoadContext& lc) : lc_(lc) {}

  // Handles the field's source first, then its nested fields, then its own @check directives.
  // Post-checks of inner fields are therefore parsed before those of the field around them, and
  // the side-effect flag already reflects the source and everything nested in it.
  void visitField(const ev::Reporter& parent, const gql::PathPattern& parent_path, const gql::FieldSelect& field,
                  const bindings::Input& input) {
    std::vector<ev::ErrorOption> opts{ev::Path({field.Alias})};
    if (field.Position) opts.push_back(ev::At(&*field.Position));
    ev::Reporter r = ev::Then(parent, std::move(opts));
    visitSource(r, field.Source);
    // A copy per field, so siblings do not see each other's keys. It is built from aliases, the
    // names the response uses: `title` under the root `posts` gives posts.title, for @check and
    // redaction alike.
    gql::PathPattern path = parent_path;
    path.push_back(field.Alias);
    if (field.Source != nullptr) {
      if (std::shared_ptr<gql::SelectionSet> nested = field.Source->Nested()) {
        for (const auto& f : nested->Fields) visitField(r, path, *f, input);
      }
    }
    if (field.DMap != nullptr) {
      for (const auto& check : field.DMap->Checks()) lc_.parseCheck(r, path, *check, field, input);
    }
    if (field.Redact) lc_.result().Redact.push_back(path);
  }

 private:
  // Breaks a value down to the parts that can be dry-run. Objects, lists and fallbacks pass no
  // checks on to their parts, so `checks` takes effect only when the node itself ends up in
  // expectDataType. A node that is neither a container nor a typed value is passed over silently.
  void expectValue(const ev::Reporter& r, const graph::NodePtr& node, graph::NodeList checks) {
    if (node == nullptr) return;
    if (const auto* o = dynamic_cast<const valueliteral::Object*>(node.get())) {
      for (const auto& [_, v] : o->Fields) expectValue(r, v, {});
      return;
    }
    if (const auto* l = dynamic_cast<const valueliteral::List*>(node.get())) {
      for (const auto& v : l->Elements) expectValue(r, v, {});
      return;
    }
    if (const auto* m = dynamic_cast<const coalesce::IfMissing*>(node.get())) {
      expectValue(r, m->Value, {});
      expectValue(r, m->Fallback, {});
      return;
    }
    // A computed time is judged by its source alone: it must be a Date or a Timestamp, depending
    // on IsDateOnly. If the source is known only at request time, NotNull lets it be absent but
    // not null. With no source there is nothing to check.
    if (const auto* c = dynamic_cast<const graphtime::Computed*>(node.get())) {
      if (c->From == nullptr) return;
      const graph::NodePtr from = c->From;
      lc_.expectDataType(r, c->From, c->IsDateOnly ? scalar::Date() : scalar::Timestamp(),
                         {std::make_shared<const check::NotNull>(from)});
      return;
    }
    if (const auto* of = dynamic_cast<const value::Of*>(node.get())) {
      // The counter shows whether the wrapped node added pre-checks of its own; if it did, the
      // wrapper is not examined again. Duplicates do not raise the counter, so a wrapped node
      // whose checks an earlier field already recorded looks as if it added none, and the wrapper
      // is examined too.
      const int before = lc_.numPreChecks;
      expectValue(r, of->Node, {});
      if (lc_.numPreChecks == before) {
        auto self = std::dynamic_pointer_cast<const value::Value>(node);
        lc_.expectDataType(r, self, of->Type, std::move(checks));
      }
      return;
    }
    if (auto v = std::dynamic_pointer_cast<const value::Value>(node)) {
      lc_.expectDataType(r, v, v->DataType(), std::move(checks));
    }
  }

  // Checks the plain assignment and the operand of each transform. A transform may itself be a
  // column update, hence the recursion. The assignment may be null, which expectValue ignores.
  void visitUpdate(const ev::Reporter& r, const data::ColumnUpdate& cu) {
    if (cu.Update == nullptr) return;
    expectValue(r, cu.Update->Set, {});
    for (const data::TransformPtr& t : cu.Update->Transforms) {
      if (const auto* x = dynamic_cast<const data::Inc*>(t.get())) {
        expectValue(r, x->Val, {});
      } else if (const auto* x = dynamic_cast<const data::Dec*>(t.get())) {
        expectValue(r, x->Val, {});
      } else if (const auto* x = dynamic_cast<const data::Append*>(t.get())) {
        expectValue(r, x->Val, {});
      } else if (const auto* x = dynamic_cast<const data::Prepend*>(t.get())) {
        expectValue(r, x->Val, {});
      } else if (const auto* x = dynamic_cast<const data::Add*>(t.get())) {
        expectValue(r, x->Val, {});
      } else if (const auto* x = dynamic_cast<const data::Remove*>(t.get())) {
        expectValue(r, x->Val, {});
      } else if (const auto* x = dynamic_cast<const data::ColumnUpdate*>(t.get())) {
        visitUpdate(r, *x);
      } else {
        // A new transform kind needs a branch above, or its use is reported here as unsupported.
        r({ev::Message("visitField: unsupported *data.ColumnUpdate: %s", kindName(t))});
      }
    }
  }

  // Visits the payload column by column and, within a column, row by row, so errors and pre-checks
  // for one column across all rows come together.
  void visitValues(const ev::Reporter& r, const std::shared_ptr<const data::Data>& payload) {
    if (payload == nullptr || !RowsMappable(r, *payload)) return;
    for (const erm::ColumnPtr& c : payload->Set->Columns) {
      payload->MapRows([&](const data::Data& row) -> value::ValuePtr {
        expectValue(r, row.ColumnValue(*c), {});
        // MapRows serves only as an iterator here: each row gives back its own value, so nothing
        // is replaced.
        return row.Set->Val;
      });
    }
  }

  // Descends through the combining filters to those that hold values. The list filters and
  // equality take their operands without extra checks; ordering comparisons, patterns and null
  // tests add NotNull, which matters when the operand is only known at request time.
  void visitFilter(const ev::Reporter& r, const filter::FilterPtr& f) {
    if (f == nullptr) return;
    const filter::Filter* p = f.get();
    if (const auto* x = dynamic_cast<const filter::And*>(p)) {
      for (const auto& m : x->Filters) visitFilter(r, m);
    } else if (const auto* x = dynamic_cast<const filter::Or*>(p)) {
      for (const auto& m : x->Filters) visitFilter(r, m);
    } else if (const auto* x = dynamic_cast<const filter::Not*>(p)) {
      visitFilter(r, x->Filter);
    } else if (const auto* x = dynamic_cast<const filter::Field*>(p)) {
      visitFilter(r, x->Filter);
    } else if (const auto* x = dynamic_cast<const filter::Exist*>(p)) {
      visitFilter(r, x->Filter);
      visitFilter(r, x->Count);
    } else if (const auto* x = dynamic_cast<const filter::Cmp*>(p)) {
      // A null operand is acceptable for equality and inequality, so a variable there gets no
      // NotNull; for the other comparisons an absent variable passes that check and a null one
      // fails the request.
      if (x->Kind == filter::CmpEq || x->Kind == filter::CmpNe) {
        expectValue(r, x->Val, {});
      } else {
        expectValue(r, x->Val, {std::make_shared<const check::NotNull>(x->Val)});
      }
    } else if (const auto* x = dynamic_cast<const filter::In*>(p)) {
      expectValue(r, x->List, {});
    } else if (const auto* x = dynamic_cast<const filter::NotIn*>(p)) {
      expectValue(r, x->List, {});
    } else if (const auto* x = dynamic_cast<const filter::Includes*>(p)) {
      expectValue(r, x->List, {});
    } else if (const auto* x = dynamic_cast<const filter::Excludes*>(p)) {
      expectValue(r, x->List, {});
    } else if (const auto* x = dynamic_cast<const filter::StringPattern*>(p)) {
      lc_.expectDataType(r, x->Pattern, scalar::String(), {std::make_shared<const check::NotNull>(x->Pattern)});
    } else if (const auto* x = dynamic_cast<const filter::IsNull*>(p)) {
      lc_.expectDataType(r, x->Val, scalar::Boolean(), {std::make_shared<const check::NotNull>(x->Val)});
    } else if (dynamic_cast<const filter::ColumnEq*>(p) != nullptr ||
               dynamic_cast<const filter::FullTextSearchFilter*>(p) != nullptr) {
    } else {
      // Column equality and full-text filters are accepted just above without looking inside; a
      // new filter kind must be added to the chain or it ends here.
      r({ev::Message("visitFilter: unsupported filter type: %s", kindName(f))});
    }
  }

  // A single-row read needs a lookup unless it selects only aggregates.
  void singleRow(const ev::Reporter& r, const node::Select& sel) {
    if (sel.SelectionSet == nullptr || sel.SelectionSet->Mode != gql::ModeSingle || sel.HasLookup()) return;
    // Of the reads that get this far, one selecting only aggregates passes. One without
    // aggregates, an empty selection included, is told to set a lookup; a mix of both is told to
    // use the plural field.
    bool aggregates = false;
    bool others = false;
    for (const auto& f : sel.SelectionSet->Fields) {
      (dynamic_cast<const node::Aggregate*>(f->Source.get()) != nullptr ? aggregates : others) = true;
    }
    if (!aggregates) {
      r({ev::Message("one of (id, key, first) must be set")});
    } else if (others) {
      r({ev::Message("selection set on singular field %q cannot have both aggregate and non-aggregate fields. To "
                     "perform a grouped aggregate, use the plural field instead",
                     sel.SelectionSet->TypeName)});
    }
  }

  // An aggregate orders groups of rows: a read that selects no aggregate
  // field is not grouped, so it has no aggregate value per row to order by
  // (SQL would fold all its rows into one).
  void orderedByAggregate(const ev::Reporter& r, const node::Clauses& c, bool grouped) {
    if (grouped || !c.OrderBy) return;
    for (const order::Order& o : *c.OrderBy) {
      const auto* agg = dynamic_cast<const node::Aggregate*>(o.Field.get());
      // Only an aggregate ordered on directly is refused; one with parents is passed over.
      if (agg == nullptr || !o.Parents.empty()) continue;
      r({ev::Message("cannot order by the aggregate field `%s`: the rows are not grouped, since the selection has no "
                     "aggregate field (select one to order groups by it)",
                     agg->Name)});
    }
  }

  // The checks are built even for a null offset or limit, but expectDataType returns on the null
  // value before it uses them.
  void clauses(const ev::Reporter& r, const node::Clauses& c) {
    visitFilter(r, c.Where);
    lc_.expectDataType(r, c.Offset, scalar::Int(), {std::make_shared<const check::NotNegative>(c.Offset)});
    lc_.expectDataType(r, c.Limit, scalar::Int(), {std::make_shared<const check::NotNegative>(c.Limit)});
    if (c.OrderBy) {
      for (const order::Order& o : *c.OrderBy) {
        lc_.expectDataType(r, o.Direction, enum_::OrderDirectionEnum(),
                           {std::make_shared<const check::NotNull>(o.Direction)});
      }
    }
  }

  // Each source kind needs a branch, even one with nothing to check: an unlisted kind is reported
  // as unsupported. Writes raise the side-effect flag, and so does every Resolver, whatever it
  // does. The flag stays up until addConstraints moves on to the next root.
  void visitSource(const ev::Reporter& r, const gql::FieldSourcePtr& source) {
    const gql::FieldSource* s = source.get();
    if (const auto* x = dynamic_cast<const node::Select*>(s)) {
      singleRow(r, *x);
      orderedByAggregate(r, *x, x->ShouldGroupBy);
      clauses(r, *x);
    } else if (const auto* x = dynamic_cast<const node::Update*>(s)) {
      lc_.hasSideEffect = true;
      // An update is never grouped, so ordering it directly by an aggregate is always reported;
      // the same goes for deletes.
      orderedByAggregate(r, *x, false);
      for (const auto& cu : x->Set) visitUpdate(r, *cu);
      visitFilter(r, x->Where);
    } else if (const auto* x = dynamic_cast<const node::Insert*>(s)) {
      lc_.hasSideEffect = true;
      visitValues(r, x->Values);
    } else if (const auto* x = dynamic_cast<const node::Upsert*>(s)) {
      lc_.hasSideEffect = true;
      for (const node::UpsertData& row : x->Rows) {
        visitValues(r, row.Value);
        for (const auto& cu : row.Update) visitUpdate(r, *cu);
      }
    } else if (const auto* x = dynamic_cast<const node::Delete*>(s)) {
      lc_.hasSideEffect = true;
      orderedByAggregate(r, *x, false);
      visitFilter(r, x->Where);
    } else if (const auto* x = dynamic_cast<const node::Resolver*>(s)) {
      lc_.hasSideEffect = true;
      expectValue(r, x->Args, {});
    } else if (const auto* x = dynamic_cast<const operator_::VectorSimilarity*>(s)) {
      expectValue(r, x->Compare, {});
    } else if (const auto* x = dynamic_cast<const search::FullTextSearch*>(s)) {
      expectValue(r, x->Query, {});
    } else if (dynamic_cast<const node::Metadata*>(s) != nullptr || dynamic_cast<const erm::Column*>(s) != nullptr ||
               dynamic_cast<const node::Embed*>(s) != nullptr || dynamic_cast<const gql::SelectionSet*>(s) != nullptr ||
               dynamic_cast<const node::Aggregate*>(s) != nullptr || dynamic_cast<const node::TypeName*>(s) != nullptr) {
    } else {
      r({ev::Message("visitField: unsupported field source type: %s", kindName(source))});
    }
  }

  LoadContext& lc_;
};

// Collects pre-checks per value, in the order the values first appear, and drops repeats. If two
// fields use the required `limit: $n`, the first records $n and NotNegative($n) under one group
// and the second adds nothing; a NotNull($n) from elsewhere would join that group as its third
// check.
void addPreCheckSeq(LoadContext& lc, const graph::NodePtr& val, const graph::NodeList& checks) {
  if (checks.empty()) return;
  PreCheckSeq* group = nullptr;
  for (PreCheckSeq& g : lc.preChecksBuf) {
    // At most one group can match, since a new one is made only when none does.
    if (deepEqual(g.val, val)) group = &g;
  }
  // Growing the buffer may move the groups, so the pointer is taken from the new element itself
  // and the buffer does not grow again while it is in use.
  if (group == nullptr) group = &lc.preChecksBuf.emplace_back(PreCheckSeq{.val = val});
  for (const graph::NodePtr& c : checks) {
    bool seen = false;
    for (const graph::NodePtr& have : group->checks) seen = seen || deepEqual(have, c);
    if (seen) continue;
    group->checks.push_back(c);
    // Counts checks, not groups: expectValue compares it before and after a visit to see whether
    // something new was recorded.
    ++lc.numPreChecks;
  }
}

}  // namespace

// Gives sources a fixed name for messages, since the spelling of typeid names varies between
// compilers. The empty string for an unknown kind is a signal to kindName, not a printable name.
std::string SourceTypeName(const gql::FieldSource* s) {
  if (s == nullptr) return "<nil>";
  if (dynamic_cast<const node::Select*>(s) != nullptr) return "*node.Select";
  if (dynamic_cast<const node::Insert*>(s) != nullptr) return "*node.Insert";
  if (dynamic_cast<const node::Upsert*>(s) != nullptr) return "*node.Upsert";
  if (dynamic_cast<const node::Update*>(s) != nullptr) return "*node.Update";
  if (dynamic_cast<const node::Delete*>(s) != nullptr) return "*node.Delete";
  if (dynamic_cast<const node::Embed*>(s) != nullptr) return "*node.Embed";
  if (dynamic_cast<const node::Metadata*>(s) != nullptr) return "*node.Metadata";
  if (dynamic_cast<const node::Resolver*>(s) != nullptr) return "*node.Resolver";
  if (dynamic_cast<const node::Aggregate*>(s) != nullptr) return "*node.Aggregate";
  if (dynamic_cast<const node::TypeName*>(s) != nullptr) return "*node.TypeName";
  if (dynamic_cast<const erm::Column*>(s) != nullptr) return "*erm.Column";
  if (dynamic_cast<const gql::SelectionSet*>(s) != nullptr) return "*gql.SelectionSet";
  if (dynamic_cast<const operator_::VectorSimilarity*>(s) != nullptr) return "*operator.VectorSimilarity";
  if (dynamic_cast<const search::FullTextSearch*>(s) != nullptr) return "*search.FullTextSearch";
  if (const auto* printable = dynamic_cast<const graph::Printable*>(s)) return std::string(printable->TypeName());
  return "";
}

// Compares the declared type, then runs the value without a request to see what is already known.
// Success needs no pre-check; a failure is accepted, put off until request time or reported,
// depending on its kind. A type mismatch does not stop the run, so one value can yield two errors.
void LoadContext::expectDataType(const ev::Reporter& r, const value::ValuePtr& val, const value::DataTypePtr& expected,
                                 graph::NodeList checks) {
  if (val == nullptr || expected == nullptr) return;
  if (!sameType(val->DataType(), expected)) {
    r({ev::Message("%#v should be %v, but got: %v", val, expected, val->DataType())});
  }
  graph::RunResult run = val->Run(dry_run_ctx_);
  graph::NodeList pre;
  if (!run.ok()) {
    const base::Error& err = run.error();
    if (base::Is(err, graph::ErrMissing())) {
      // The value is its own pre-check: run with the request's variables, it fails if it is still
      // missing. One that may be absent skips this and gets only the extra checks. For a required
      // `limit: $n` that gives $n, then NotNegative($n); for an optional one, NotNegative($n)
      // alone, which lets absence pass.
      if (!coalesce::CanBeMissing(val)) pre.push_back(val);
      pre.insert(pre.end(), checks.begin(), checks.end());
    } else if (base::Is(err, graph::ErrNull()) || base::Is(err, value::ErrCannotRunSQL()) || generatorMissing(err)) {
    } else if (const auto* unknown = base::As<celutil::UnknownError>(err)) {
      pre.push_back(val);
      pre.insert(pre.end(), checks.begin(), checks.end());
      // An unknown that involves the user's id marks the whole operation, not just this value.
      if (unknown->DependsOnUID()) result_->UsesUID = true;
    } else if (base::As<celutil::RuntimeError>(err) != nullptr) {
      // A CEL expression that fails on the dry run's inputs may still succeed on those of a real
      // request, so it is decided then.
      pre.push_back(val);
      pre.insert(pre.end(), checks.begin(), checks.end());
    } else {
      r({ev::Message("%v should be %v, but failed: %v", val, expected, err)});
    }
  }
  // An empty list creates no group, so each group holds at least one check.
  addPreCheckSeq(*this, val, pre);
}

// Runs the pass over each root in order, attaching post-checks root by root, and turns the
// collected pre-checks into the plan's list at the end.
void LoadContext::addConstraints(const ev::Reporter& r) {
  // Each root sees the response up to itself: a prefix of one list.
  auto response = std::make_shared<std::vector<value::ObjectEntry>>();
  // Reserving for all roots keeps the entries in place while later ones are appended, as inputs
  // made for earlier roots share this vector.
  response->reserve(result_->Root.size());
  const bindings::Input with_vars = bindings::Input().WithVars(result_->VariableDefinitions);
  Pass pass(*this);
  for (const auto& root : result_->Root) {
    // Appended before the visit, so a root's checks see the root itself: the first gets a prefix
    // of 1 entry, the second a prefix of 2.
    response->push_back(value::ObjectEntry{.Name = root->Alias, .Type = root->DataType(), .NonNull = root->NonNull});
    // Post-checks and the side-effect flag belong to one root and are reset here; otherwise a read
    // after a write would inherit both. The pre-check buffer is kept, so that roots using the same
    // value share its group.
    postChecksBuf.clear();
    hasSideEffect = false;
    const bindings::Input input = with_vars.WithResponsePrefix(response, response->size());
    pass.visitField(r, {}, *root, input);
    // A single check is attached as it is and several are wrapped in All; without any, the root's
    // PostCheck is left untouched.
    if (postChecksBuf.size() == 1) {
      root->PostCheck = postChecksBuf[0];
    } else if (!postChecksBuf.empty()) {
      root->PostCheck = std::make_shared<const graph::All>(postChecksBuf);
    }
  }
  // Done only after the last root, because a later root can still add checks to a group that an
  // earlier one opened. Each group becomes one entry: its only check, or a Sequence in the order
  // recorded.
  for (const PreCheckSeq& g : preChecksBuf) {
    if (g.checks.size() == 1) {
      result_->PreChecks.push_back(g.checks[0]);
    } else {
      result_->PreChecks.push_back(std::make_shared<const graph::Sequence>(g.checks));
    }
  }
}

}  // namespace tessaro::operation
