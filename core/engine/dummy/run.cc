/*
 * Runs the root fields of an operation against the in-memory store. Transaction::Run takes the
 * engine from the context, opens one store transaction, puts it into the context and runs its
 * node; RootNode::Run then picks the read or the mutation by the kind of the field's source and
 * calls itself for a nested selection set. The mutations get the transaction back from the
 * context, so they have to run below Transaction::Run, which commits only when its node returned
 * no error.
 */
#include "core/engine/dummy/run.h"

#include "core/engine/dummy/internal/internal.h"
#include "core/execution/graph/print.h"
#include "core/operation/node/node.h"
#include "lib/base/exit.h"

namespace tessaro::dummy {

namespace {

constexpr request::ContextKey<const Engine> kEngineKey;

// Transaction::Run owns the transaction, so the reference must not be kept beyond that run.
store::Txn& CurrentTxn(const request::Context& ctx) {
  store::Txn* txn = TxnOf(ctx);
  if (txn == nullptr) base::BrokenInvariant("in-memory root field outside a store transaction");
  return *txn;
}

// A read of the rows that an update or delete selects.
node::Select RowsOf(const gql::SelectionSet& selection, const node::Clauses& clauses) {
  node::Select s;
  static_cast<node::Clauses&>(s) = clauses;
  // The fields the caller selected are left out on purpose: they shape the answer, which
  // EvalMutation builds after the write, and must not influence which rows are found.
  s.SelectionSet = std::make_shared<gql::SelectionSet>();
  s.SelectionSet->TypeName = selection.TypeName;
  s.SelectionSet->Mode = gql::ModeList;
  return s;
}

base::Result<base::Value> RunInsert(const request::Context& ctx, const node::Insert& ins) {
  const std::string& table = ins.SelectionSet->TypeName;
  BASE_ASSIGN_OR_RETURN(std::vector<store::Row> rows, ToRows(ctx, *ins.Values));
  BASE_ASSIGN_OR_RETURN(std::vector<store::Row> inserted, CurrentTxn(ctx).Insert(table, std::move(rows)));
  // Answers from the rows the store returned; the payload rows were moved into Insert.
  return EvalMutation(ctx, inserted, *ins.SelectionSet);
}

base::Result<base::Value> RunUpsert(const request::Context& ctx, const node::Upsert& up) {
  const std::string& table = up.SelectionSet->TypeName;
  std::vector<store::Row> result;
  // The conflict values of the rows so far: the database refuses to change
  // one row twice in one statement, and so does this engine.
  std::vector<std::vector<base::Value>> keys;
  const StopCheck stop(ctx);
  for (size_t i = 0; i < up.Rows.size(); ++i) {
    // Leaving the loop with an error, here or further down, may leave earlier entries already
    // written in the transaction; they are discarded because Transaction::Run does not commit
    // then.
    BASE_RETURN_IF_ERROR(stop.Stopped());
    const node::UpsertData& entry = up.Rows[i];
    BASE_ASSIGN_OR_RETURN(std::vector<store::Row> rows, ToRows(ctx, *entry.Value));
    // The conflict key, the predicate and the update below are built for one row, and only rows[0]
    // is written.
    if (rows.size() != 1) return base::New("Upsert should be broken down to one row at a time");
    std::vector<filter::FilterPtr> conds;
    std::vector<base::Value> key;
    for (const erm::ColumnPtr& col : up.OnConflict) {
      value::ValuePtr v = entry.Value->ColumnValue(*col);
      if (v == nullptr) {
        return base::Errorf("Tried to upsert a row %v onConflict with a missing field %s", Show(&up), col->Name);
      }
      conds.push_back(filter::Field::Make(col, std::make_shared<filter::Cmp>(std::string(filter::CmpEq), v)));
      // The condition holds the value node, while the key holds the value already computed for the
      // row and serves only the duplicate check.
      key.push_back(store::FieldOf(rows[0], col->Name));
    }
    // Compares the key with those of all earlier entries, column by column. A null equals nothing
    // here, so two rows with a null conflict value are both accepted. With the keys (1,a), (1,b)
    // and (1,a) the third entry is refused, and the message names rows 0 and 2, counted from zero.
    for (size_t j = 0; j < keys.size(); ++j) {
      bool same = !key.empty();
      for (size_t k = 0; same && k < key.size(); ++k) same = !key[k].is_null() && ExactEqual(key[k], keys[j][k]);
      if (same) {
        return base::Errorf("upsert rows %d and %d change the same row (%v); an upsert changes each row once", j, i,
                            base::Value(base::List(key)));
      }
    }
    keys.push_back(std::move(key));
    filter::FilterPtr cond = conds.size() == 1 ? conds[0] : std::make_shared<filter::And>(std::move(conds));
    BASE_ASSIGN_OR_RETURN(store::FilterFunc match, ToFilterFunc(ctx, cond));
    // Built before UpsertOne is called, so a failing value ends the upsert before this entry
    // writes anything.
    BASE_ASSIGN_OR_RETURN(store::UpdateFunc update, ToUpdateFunc(ctx, table, entry.Update));
    BASE_ASSIGN_OR_RETURN(std::vector<store::Row> done, CurrentTxn(ctx).UpsertOne(table, match, update, rows[0]));
    result.insert(result.end(), done.begin(), done.end());
  }
  // Evaluated once over the rows of all entries, so a selection that asks for a count gets the
  // total.
  return EvalMutation(ctx, result, *up.SelectionSet);
}

base::Result<base::Value> RunUpdate(const request::Context& ctx, const node::Update& upd) {
  const std::string& table = upd.SelectionSet->TypeName;
  // Built before the rows are found, so a failing value changes nothing.
  BASE_ASSIGN_OR_RETURN(store::UpdateFunc update, ToUpdateFunc(ctx, table, upd.Set));
  BASE_ASSIGN_OR_RETURN(std::vector<store::Row> matched, FindRows(ctx, RowsOf(*upd.SelectionSet, upd)));
  // The store is given a predicate and not the clauses, so FindRows settles which rows are meant
  // and its result becomes that predicate.
  BASE_ASSIGN_OR_RETURN(std::vector<store::Row> updated,
                        CurrentTxn(ctx).Update(table, OneOfMatchedRows(matched), update));
  return EvalMutation(ctx, updated, *upd.SelectionSet);
}

base::Result<base::Value> RunDelete(const request::Context& ctx, const node::Delete& del) {
  const std::string& table = del.SelectionSet->TypeName;
  BASE_ASSIGN_OR_RETURN(std::vector<store::Row> matched, FindRows(ctx, RowsOf(*del.SelectionSet, del)));
  BASE_ASSIGN_OR_RETURN(std::vector<store::Row> deleted, CurrentTxn(ctx).Delete(table, OneOfMatchedRows(matched)));
  // The selection is evaluated on the rows Delete handed back, since they are no longer in the
  // table.
  return EvalMutation(ctx, deleted, *del.SelectionSet);
}

}  // namespace

request::Context WithEngine(const request::Context& ctx, std::shared_ptr<const Engine> engine) {
  return ctx.With(kEngineKey, std::move(engine));
}

std::shared_ptr<const Engine> EngineOf(const request::Context& ctx) { return ctx.GetShared(kEngineKey); }

graph::RunResult Transaction::Run(const request::Context& ctx) const {
  // This shared pointer keeps the engine alive until the commit is done.
  std::shared_ptr<const Engine> engine = EngineOf(ctx);
  if (engine == nullptr) base::BrokenInvariant("in-memory transaction without an engine");
  // Run under the executor's hold of the store's lock (Executor::Execute).
  store::Store& s = *engine->store;
  s.Lock().AssertHeld();
  std::unique_ptr<store::Txn> txn = s.BeginTxn(engine->constraints);
  graph::RunResult r = Node->Run(WithTxn(ctx, txn.get()));
  if (!r.ok()) return r;  // the transaction is dropped
  // A failed commit replaces a good result, so the caller never receives data for changes that
  // were not stored.
  if (base::Error err = txn->Commit()) return err;
  return r;
}

void Transaction::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {{"Node", Node}});
}

graph::RunResult RootNode::Run(const request::Context& ctx) const {
  const gql::FieldSource* source = FieldSelect->Source.get();
  // A field without a source answers null and is not an error.
  if (source == nullptr) return nullptr;
  // Each root field is a statement: none starts once the caller has gone.
  if (base::Error stopped = StopCheck(ctx).Stopped()) return stopped;
  if (auto* x = dynamic_cast<const node::Select*>(source)) return EvalSelect(ctx, *x);
  if (auto* x = dynamic_cast<const node::Insert*>(source)) return RunInsert(ctx, *x);
  if (auto* x = dynamic_cast<const node::Upsert*>(source)) return RunUpsert(ctx, *x);
  if (auto* x = dynamic_cast<const node::Update*>(source)) return RunUpdate(ctx, *x);
  if (auto* x = dynamic_cast<const node::Delete*>(source)) return RunDelete(ctx, *x);
  if (auto* x = dynamic_cast<const gql::SelectionSet*>(source)) {
    auto out = std::make_shared<base::Object>();
    for (const std::shared_ptr<gql::FieldSelect>& f : x->Fields) {
      graph::RunResult v = RootNode(f).Run(ctx);
      // The first failing field ends the set, and the fields after it do not run. Each level puts
      // its own alias in front as the error passes up, so a failure in b inside a has the path a,
      // b.
      if (!v.ok()) return graphql::ListAsError(ev::Annotate(v.error(), {ev::Path({f->Alias})}));
      out->Set(f->Alias, std::move(v).value());
    }
    return base::Value(std::move(out));
  }
  return base::Errorf("unhandled root gql.FieldSource %T %v", Show(source), Show(source));
}

void RootNode::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {{"Alias", FieldSelect->Alias}, {"Source", Show(FieldSelect->Source.get())}});
}

}  // namespace tessaro::dummy
