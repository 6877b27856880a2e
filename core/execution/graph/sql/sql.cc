/*
 * Runs SQL statements as nodes of the execution graph and shapes their failures for the caller.
 * Query evaluates its parameters, chooses between the parameter statement and a form with its
 * counts written in, and decodes one JSON value from the single row. Transaction puts its open
 * transaction into the context, where Query finds it to bind its statement and BatchField finds it
 * to hold back a second attempt. CountedForms shares prepared statements between runs under a lock
 * until Close. Separate helpers map error chains to gRPC codes.
 */
#include "core/execution/graph/sql/sql.h"

#include <glog/logging.h>
#include <re2/re2.h>

#include "core/engineapi/env/preview/preview.h"
#include "core/engineapi/stats/stats.h"
#include "core/ev/ev.h"
#include "core/execution/graph/as.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/time/time.h"
#include "lib/base/value_json.h"
#include "lib/pg/pg.h"

namespace tessaro::graphsql {

namespace {

// The open transaction of a Transaction node's run.
struct TxnState {
  // Shared with the Transaction::Run that began it. Queries just bind statements to it; commit and
  // rollback stay with that run.
  std::shared_ptr<engineenv::Tx> txn;
};

constexpr request::ContextKey<TxnState> kTxnKey;

// Stops the request's "postgresql" timer on every way out.
class Timer {
 public:
  // Copying is deleted because two copies would call the same stop function twice.
  explicit Timer(const request::Context& ctx) : stop_(stats::Start(ctx.Stats(), stats::kPostgreSQL)) {}
  ~Timer() { stop_(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  stats::StopFn stop_;
};

// Closes the rows on every way out.
struct RowsCloser {
  engineenv::Rows& rows;
  // The close error is dropped; both users of this struct read the server's late error through Err
  // before the rows are closed.
  ~RowsCloser() { (void)rows.Close(); }
};

// Which constraint a violation names, from the server's SQLSTATE and
// constraint field; the server's English wording is the fallback for errors
// that carry no SQLSTATE.
bool constraintViolation(const base::Error& err, std::string* kind, std::string* name) {
  // An error without a constraint name, or with another SQLSTATE, goes on to the match on the
  // message text.
  if (const pg::Error* pe = base::As<pg::Error>(err); pe != nullptr && !pe->constraint.empty()) {
    if (pe->sqlstate == "23505") {
      *kind = "unique";
      *name = pe->constraint;
      return true;
    }
    if (pe->sqlstate == "23503") {
      *kind = "foreign key";
      *name = pe->constraint;
      return true;
    }
  }
  // Static, so the pattern is compiled once. The text violates unique constraint "users_email_key"
  // gives kind unique and name users_email_key.
  static const RE2 kConstraintPattern("violates (unique|foreign key) constraint \"([^\"]+)\"");
  return RE2::PartialMatch(err.Message(), kConstraintPattern, kind, name);
}

// A failed execution as the caller sees it.
base::Error executionError(const request::Context& ctx, const base::Error& err, const std::string& sql,
                           const engineenv::Args& args) {
  // A calendar step the statement refused itself (the planner's range
  // guard): the request's own fault, told as such on every engine.
  if (const pg::Error* pe = base::As<pg::Error>(err); pe != nullptr) {
    if (pe->sqlstate == "22007") {
      // An empty result means the message is not a calendar refusal, and the error is then
      // reported like other failures.
      if (base::Error refused = graphtime::CalendarRangeRefusal(pe->message)) return refused;
    }
    // datetime_field_overflow: the step left the server's own range.
    if (pe->sqlstate == "22008") {
      if (base::Error refused = graphtime::CalendarOverflowRefusal(sql)) return refused;
    }
  }
  // With the preview on, the caller gets a short message by kind of failure, with a code where one
  // fits. Otherwise it gets one plain error that wraps the cause.
  if (graphenv::Env(ctx)->Has(preview::kGqlErrorDebugDetails)) return internal::handleSQLError(err, sql, args);
  return base::Errorf("SQL query error: %w\n%s\nParams: %v", err, sql, args);
}

// Whether the database layer failed somewhere in `err`: the server's error,
// the client's (no connection, a stop, no answer).
bool fromDatabase(const base::Error& err) {
  // WithDatabaseCodes asks this before EndingCode, because EndingCode also accepts a deadline or
  // cancellation code carried by an error from elsewhere in the request.
  return base::As<pg::Error>(err) != nullptr || base::As<pg::TimeoutError>(err) != nullptr || pg::InDoubt(err) ||
         base::Is(err, pg::ErrDeadlineExceeded()) || base::Is(err, pg::ErrCanceled()) || pg::Unavailable(err);
}

// Why a statement failed, as the database layer put it: the stop (deadline,
// time-out, departure) or the server's or libpq's message.
std::string databaseReason(const base::Error& err) {
  // The order matters for a chain that holds several of these: a stop is named ahead of the
  // server's message. Errors of other kinds fall through to their full text.
  if (const auto* m = base::As<engineenv::MissingSchemaError>(err)) return m->Message();
  if (const auto* t = base::As<pg::TimeoutError>(err)) return t->Message();
  if (const auto* s = base::As<pg::NoSlotError>(err)) return s->Message();
  if (base::Is(err, pg::ErrDeadlineExceeded())) return pg::ErrDeadlineExceeded().Message();
  if (base::Is(err, pg::ErrCanceled())) return pg::ErrCanceled().Message();
  if (const auto* e = base::As<pg::Error>(err)) return e->Message();
  return err.Message();
}

// The statement's JSON result. Numbers keep every digit where a double
// would change them (jsonb keeps what it was given, and a sum may pass 2^53);
// the response's types turn them into their own values.
base::Error decodeAny(std::string_view raw, base::Value* out) {
  // For example, 9007199254740993 is 2^53 + 1, and a double would turn it into 9007199254740992.
  base::Result<base::Value> v = base::ParseJSON(raw, {.numbers = base::JSONParseOptions::Numbers::kExact});
  if (!v.ok()) return v.error();
  *out = std::move(v).value();
  return base::Error();
}

// ---- explain results ----

// Reads the value under `key`, when present and not null, as a T. Costs may
// come as integers.
template <class T>
base::Error readField(const base::Object& o, std::string_view key, T* out) {
  const base::Value* v = o.Find(key);
  // A missing or null key is no error and leaves *out alone, so the plan's field keeps its initial
  // value.
  if (v == nullptr || v->is_null()) return base::Error();
  base::Value got = *v;
  if constexpr (std::is_same_v<T, double>) {
    // A cost printed as 12 arrives as an int64 and is widened to 12.0 before the cast.
    if (got.is_int64()) got = base::Value(static_cast<double>(got.int64_value()));
  }
  base::Result<T> r = graph::Cast<T>(got);
  if (!r.ok()) return base::Errorf("%q: %w", key, r.error());
  *out = std::move(r).value();
  return base::Error();
}

// Appends one entry per element of the list that EXPLAIN prints as JSON. A null document adds
// nothing, while a null element, or one without a Plan, still adds an entry with initial values.
// After an error, out may hold the entries read so far.
base::Error decodeExplain(std::string_view raw, std::vector<ExplainResult>* out) {
  base::JSONParseOptions options;
  options.numbers = base::JSONParseOptions::Numbers::kInt64;
  BASE_ASSIGN_OR_RETURN(base::Value v, base::ParseJSON(raw, options));
  if (v.is_null()) return base::Error();
  if (!v.is_list()) return base::Errorf("cannot unmarshal %s into a list of explain results", v.TypeName());
  for (const base::Value& e : *v.list()) {
    ExplainResult r;
    if (!e.is_null()) {
      if (!e.is_object()) return base::Errorf("cannot unmarshal %s into an explain result", e.TypeName());
      const base::Value* p = e.object()->Find("Plan");
      if (p != nullptr && !p->is_null()) {
        if (!p->is_object()) return base::Errorf("\"Plan\": cannot unmarshal %s into an object", p->TypeName());
        const base::Object& o = *p->object();
        Plan plan;
        // Just the top node of the plan is read; its child nodes, under the key Plans, are passed
        // over.
        BASE_RETURN_IF_ERROR(readField(o, "Node Type", &plan.NodeType));
        BASE_RETURN_IF_ERROR(readField(o, "Parallel Aware", &plan.ParallelAware));
        BASE_RETURN_IF_ERROR(readField(o, "Async Capable", &plan.AsyncCapable));
        BASE_RETURN_IF_ERROR(readField(o, "Relation Name", &plan.RelationName));
        BASE_RETURN_IF_ERROR(readField(o, "Alias", &plan.Alias));
        BASE_RETURN_IF_ERROR(readField(o, "Startup Cost", &plan.StartupCost));
        BASE_RETURN_IF_ERROR(readField(o, "Total Cost", &plan.TotalCost));
        BASE_RETURN_IF_ERROR(readField(o, "Plan Rows", &plan.PlanRows));
        BASE_RETURN_IF_ERROR(readField(o, "Plan Width", &plan.PlanWidth));
        r.Plan = std::move(plan);
      }
    }
    out->push_back(std::move(r));
  }
  return base::Error();
}

}  // namespace

std::string DatabaseReason(const base::Error& err) { return databaseReason(err); }

// Maps an error chain to the code for a statement that was stopped or could not be served. An
// empty result means the failure is of another kind, and the callers then add no code. The order
// of the checks decides which code wins when several apply.
std::optional<grpc::StatusCode> EndingCode(const base::Error& err) {
  // A stop first: a statement stopped on a connection that then broke was
  // still stopped by its caller's bound.
  if (std::optional<int> code = base::CodeOf(err)) {
    // Codes other than these two are ignored here, and the checks below still apply.
    if (*code == static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED)) return grpc::StatusCode::DEADLINE_EXCEEDED;
    if (*code == static_cast<int>(grpc::StatusCode::CANCELLED)) return grpc::StatusCode::CANCELLED;
  }
  if (pg::Unavailable(err)) return grpc::StatusCode::UNAVAILABLE;
  // Served again once the schema is migrated again.
  if (base::As<engineenv::MissingSchemaError>(err) != nullptr) return grpc::StatusCode::UNAVAILABLE;
  // The server's own statement_timeout.
  if (pg::SQLState(err) == "57014") return grpc::StatusCode::DEADLINE_EXCEEDED;
  return std::nullopt;
}

// Adds a code to database errors that have none. Null entries, entries that already have a code,
// errors from elsewhere and those that EndingCode cannot place stay as they are.
graphql::ErrorList WithDatabaseCodes(graphql::ErrorList errs) {
  for (graphql::GQLErrorPtr& e : errs) {
    if (e == nullptr || exts::Code.Get(*e).has_value()) continue;
    const base::Error chain(e);
    if (!fromDatabase(chain)) continue;
    std::optional<grpc::StatusCode> code = EndingCode(chain);
    if (!code) continue;
    // Errors may be shared with the error values they came from.
    auto copy = std::make_shared<graphql::GQLError>(*e);
    // Copying the error copies just the pointer to its extensions, so the map is copied too and
    // the new code stays out of the original.
    if (e->extensions != nullptr) copy->extensions = std::make_shared<graphql::Extensions>(*e->extensions);
    copy->MutableExtensions()[std::string(exts::kCode)] = *code;
    e = std::move(copy);
  }
  return errs;
}

// The first entry with one of the three codes below describes the failure, but the loop goes on to
// the end because in_doubt speaks for the whole list. A CANCELLED entry followed by one in doubt
// gives CANCELLED with in_doubt true. If no entry has such a code the result is empty, even when
// one is in doubt.
std::optional<RequestFailure> RequestFailureOf(const graphql::ErrorList& errs) {
  std::optional<RequestFailure> out;
  bool in_doubt = false;
  for (const graphql::GQLErrorPtr& e : errs) {
    if (e == nullptr) continue;
    const base::Error chain(e);
    in_doubt = in_doubt || pg::InDoubt(chain);
    if (out) continue;
    // The code is read from the entry itself, not worked out from its causes, so database errors
    // count here once WithDatabaseCodes has marked them.
    std::optional<grpc::StatusCode> code = exts::Code.Get(*e);
    if (code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED ||
        code == grpc::StatusCode::CANCELLED) {
      // The false stands in for in_doubt, which is known after the loop.
      out = RequestFailure{*code, databaseReason(chain), false,
                           base::As<engineenv::MissingSchemaError>(chain) != nullptr};
    }
  }
  if (out) out->in_doubt = in_doubt;
  return out;
}

namespace internal {

// Wraps the cause, the statement and the parameters in a debug error, then annotates it with a
// short message. A unique violation gets ALREADY_EXISTS, a foreign key violation
// FAILED_PRECONDITION, and other failures the code from EndingCode, if there is one.
base::Error handleSQLError(const base::Error& err, std::string_view sql, const engineenv::Args& params) {
  std::string kind, name;
  if (!constraintViolation(err, &kind, &name)) {
    std::vector<ev::ErrorOption> options = {ev::Message("SQL execution failed")};
    if (std::optional<grpc::StatusCode> code = EndingCode(err)) options.push_back(ev::Code(*code));
    return graphql::ListAsError(
        ev::Annotate(ev::DebugErrorf("SQL query error: %w\n%s\nParams: %v", err, sql, params), std::move(options)));
  }
  base::Error detail = ev::DebugErrorf("SQL query error: %w\n%s\nParams: %v", err, sql, params);
  // constraintViolation yields two kinds, so whatever is not unique from here on is a foreign key.
  if (kind == "unique") {
    return graphql::ListAsError(ev::Annotate(
        detail, {ev::Message("violates SQL unique constraint: %s", name), ev::Code(grpc::StatusCode::ALREADY_EXISTS)}));
  }
  return graphql::ListAsError(ev::Annotate(detail, {ev::Message("violates SQL foreign key constraint: %s", name),
                                                    ev::Code(grpc::StatusCode::FAILED_PRECONDITION)}));
}

// Expects one row with one JSON column and passes its raw text to decode. No row counts as success
// and decode is not called, so the caller's output keeps its initial value: Query::Run then
// returns null, and Explain reports that there is no result. Callers must also ask rows for Err,
// which is where a server failure shows.
base::Error scanSingleJSONRow(const request::Context& ctx, engineenv::Rows& rows, std::string_view dest_type,
                              const std::function<base::Error(std::string_view raw)>& decode) {
  if (!rows.Next()) return base::Error();
  BASE_ASSIGN_OR_RETURN(std::vector<std::string> columns, rows.Columns());
  if (columns.size() != 1) return base::Errorf("expected 1 column, got %v", columns.size());
  BASE_ASSIGN_OR_RETURN(std::optional<std::string> raw, rows.RawColumn(0));
  // An SQL NULL reaches decode as empty bytes. bytes is a view into raw, which therefore has to
  // live until the error text is built.
  std::string_view bytes = raw ? std::string_view(*raw) : std::string_view();
  if (base::Error err = decode(bytes)) {
    return base::Errorf("cannot unmarshal json row into %s: %v\nRaw bytes: %s", dest_type, err, bytes);
  }
  // The output is already filled when a second row turns up, so callers must not use it after an
  // error.
  if (rows.Next()) return base::New("expected 1 row, got more than 1");
  return base::Error();
}

}  // namespace internal

// ---- CountedForms ----

std::shared_ptr<const CountedForms::Form> CountedForms::For(const request::Context& ctx, engineenv::Args& args,
                                                            bool in_transaction) const {
  // Finds or prepares the statement that has these counts written into its text. A null result
  // leaves args untouched, so the caller can run the parameter form with the full list. On success
  // the counts are taken out of args, since the form's text already holds them.
  std::vector<int64_t> counts;
  counts.reserve(tmpl_.Counts.size());
  for (int64_t slot : tmpl_.Counts) {
    if (slot < 0 || static_cast<size_t>(slot) >= args.size()) return nullptr;
    const base::Value& v = args[slot];
    // A value that is not an integer, SQL NULL included, becomes -1 and is turned away by the
    // check below.
    int64_t n = v.is_int() ? v.int_value() : v.is_int64() ? v.int64_value() : -1;
    // Larger counts, and those past the range of the count's SQL type (which
    // the parameter form reports), keep the parameter form.
    if (n < 0 || n > kMaxWrittenCount) return nullptr;
    counts.push_back(n);
  }
  std::shared_ptr<const Form> form;
  bool full = false;
  {
    // Searching needs just a reader lock, so runs with known counts do not hold each other up.
    absl::ReaderMutexLock lock(&mu_);
    for (const auto& [key, f] : forms_) {
      if (key == counts) form = f;
    }
    full = forms_.size() >= kMaxForms || closed_;
  }
  if (form == nullptr) {
    // A new form is prepared through the DB, not through the transaction, so a run inside one uses
    // the forms that already exist and otherwise keeps the parameter form.
    if (full || in_transaction) return nullptr;
    std::shared_ptr<engineenv::DB> db = graphenv::Env(ctx)->DB();
    if (db == nullptr) return nullptr;
    // Prepared without holding mu_, so a slow database does not block other runs. The price is
    // that the search must be repeated under the lock before the form is added.
    auto made = std::make_shared<Form>();
    made->sql = tmpl_.CountedText(counts);
    base::Result<std::shared_ptr<engineenv::Stmt>> prepared = [&] {
      Timer t(ctx);
      return db->PrepareContext(ctx, made->sql);
    }();
    if (!prepared.ok()) {
      // The parameter form runs instead and reports what the database says.
      VLOG(1) << base::Sprintf("preparing a statement with its counts written in: %v", prepared.error());
      return nullptr;
    }
    made->stmt = std::move(prepared).value();
    // Another run may have added the same counts, or the last free place,
    // meanwhile.
    absl::MutexLock lock(&mu_);
    for (const auto& [key, f] : forms_) {
      if (key == counts) form = f;
    }
    // closed_ is tested again because Close may have run during the preparation; a statement added
    // after it would stay open. A statement that finds no place is closed here at once.
    if (form == nullptr && forms_.size() < kMaxForms && !closed_) {
      forms_.emplace_back(counts, made);
      form = made;
    } else if (base::Error err = made->stmt->Close()) {
      LOG(WARNING) << base::Sprintf("closing a statement: %v", err);
    }
    if (form == nullptr) return nullptr;
  }
  engineenv::Args kept;
  kept.reserve(args.size() - counts.size());
  // next walks through Counts alongside i, which needs the slots in ascending order without
  // repeats. With Counts {1, 3} and four arguments a, b, c, d, what is left is a, c.
  size_t next = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (next < tmpl_.Counts.size() && static_cast<size_t>(tmpl_.Counts[next]) == i) {
      ++next;
      continue;
    }
    kept.push_back(std::move(args[i]));
  }
  args = std::move(kept);
  return form;
}

size_t CountedForms::size() const {
  absl::ReaderMutexLock lock(&mu_);
  return forms_.size();
}

// closed_ is set under the lock that also guards additions, so a For still preparing a statement
// closes it instead of adding it. One failed close does not stop the rest, and the errors are
// joined.
base::Error CountedForms::Close() const {
  absl::MutexLock lock(&mu_);
  closed_ = true;
  std::vector<base::Error> errs;
  for (const auto& [key, f] : forms_) {
    if (base::Error err = f->stmt->Close()) errs.push_back(err);
  }
  forms_.clear();
  return base::Join(errs);
}

// ---- Query ----

graph::RunResult Query::Run(const request::Context& ctx) const {
  // Arguments are bound by position, so a null node or a missing value still has to add an entry;
  // leaving it out would shift the ones after it. Other errors end the run before the statement is
  // sent.
  engineenv::Args args;
  args.reserve(Params.size());
  for (const graph::NodePtr& p : Params) {
    if (p == nullptr) {
      args.emplace_back();
      continue;
    }
    graph::RunResult r = p->Run(ctx);
    if (!r.ok()) {
      if (r.error() != graph::ErrMissing()) return r.error();
      args.emplace_back();  // a missing value binds SQL NULL
      continue;
    }
    args.push_back(std::move(r).value());
  }

  const TxnState* tx = ctx.Get(kTxnKey);
  std::shared_ptr<engineenv::Stmt> stmt = Stmt;
  // sql changes together with stmt, so errors quote the text that was really run.
  const std::string* sql = &SQL;
  std::shared_ptr<const CountedForms::Form> keep;  // holds `sql` of a form
  if (Counted != nullptr) {
    if (std::shared_ptr<const CountedForms::Form> form = Counted->For(ctx, args, tx != nullptr)) {
      stmt = form->stmt;
      sql = &form->sql;
      // Moving the pointer does not move the Form, so sql stays valid. Without keep, a Close on
      // another thread could free the text while it is still in use here.
      keep = std::move(form);
    }
  }
  if (tx != nullptr) {
    // The statement was prepared on the DB; run unbound, it would work outside the transaction and
    // miss its uncommitted changes.
    base::Result<std::shared_ptr<engineenv::Stmt>> bound = tx->txn->StmtContext(ctx, stmt);
    if (!bound.ok()) return executionError(ctx, bound.error(), *sql, args);
    stmt = std::move(bound).value();
  }

  // Started after the parameters have run, so their time is not counted here. It stops on return
  // and so includes reading the rows.
  Timer t(ctx);
  base::Result<std::unique_ptr<engineenv::Rows>> rows = stmt->QueryContext(ctx, args);
  if (!rows.ok()) return executionError(ctx, rows.error(), *sql, args);
  base::Value out;
  base::Error scanned;
  base::Error late;
  {
    // The inner block closes the rows before the errors are handled, with Err read while they are
    // still open.
    RowsCloser closer{**rows};
    scanned = internal::scanSingleJSONRow(ctx, **rows, "*interface {}",
                                          [&out](std::string_view raw) { return decodeAny(raw, &out); });
    // A failure the server reports after the rows (an error raised while it
    // produced a later row) fails the statement: the rows read are not its
    // result.
    late = (*rows)->Err();
  }
  // The server's error comes before the scan's, because a broken result can be the reason the scan
  // failed.
  if (late) return executionError(ctx, late, *sql, args);
  if (scanned) return base::Errorf("SQL query cannot collect json row: %v\n%sParams: %v", scanned, *sql, args);
  return out;
}

// Both closes are attempted even if the first fails. When both fail, the error of the query's own
// statement is returned and that of the forms is dropped.
base::Error Query::Close() const {
  base::Error counted = Counted == nullptr ? base::Error() : Counted->Close();
  base::Error own = Stmt == nullptr ? base::Error() : Stmt->Close();
  return own ? own : counted;
}

void Query::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {{"Params", Params}, {"SQL", SQL}});
}

std::string PrepareError::Message() const {
  return base::Sprintf("cannot prepare SQL statement:\n%s\nSQL Error: %v", Tmp.SQL, Err);
}

base::Result<std::shared_ptr<const Query>> Prepare(const request::Context& ctx, engineenv::DB& db,
                                                   std::string_view sql, graph::NodeList params) {
  auto prepare = [&] {
    Timer t(ctx);
    return db.PrepareContext(ctx, sql);
  };
  base::Result<std::shared_ptr<engineenv::Stmt>> stmt = prepare();
  if (!stmt.ok()) {
    // The error takes the whole template along, and its message quotes the SQL from it.
    return base::Error(std::make_shared<PrepareError>(plansql::Template(std::string(sql), std::move(params)),
                                                      stmt.error()));
  }
  return std::make_shared<const Query>(std::move(params), std::move(stmt).value(), std::string(sql));
}

base::Result<std::shared_ptr<const Query>> Prepare(const request::Context& ctx, engineenv::DB& db,
                                                   const plansql::Template& tmpl) {
  BASE_ASSIGN_OR_RETURN(std::shared_ptr<const Query> q, Prepare(ctx, db, tmpl.SQL, tmpl.Params));
  if (tmpl.Counts.empty()) return q;
  // The new Query shares the statement that q has just prepared, so nothing is prepared twice.
  // Forms are added later, when a run brings counts that have none.
  return std::make_shared<const Query>(q->Params, q->Stmt, q->SQL, std::make_shared<const CountedForms>(tmpl));
}

// ---- Transaction ----

graph::RunResult Transaction::Run(const request::Context& ctx) const {
  std::shared_ptr<engineenv::DB> db = graphenv::Env(ctx)->DB();
  if (db == nullptr) return base::Errorf("cannot create transaction: %w", base::New("the service has no database"));
  base::Result<std::shared_ptr<engineenv::Tx>> tx = db->BeginTx(ctx, engineenv::TxOptions{});
  if (!tx.ok()) return base::Errorf("cannot create transaction: %w", tx.error());
  // Nodes see the transaction through inner alone; ctx itself is not changed.
  request::Context inner = ctx.With(kTxnKey, std::make_shared<TxnState>(TxnState{*tx}));
  // Without a node the result is null and the empty transaction is still committed.
  graph::RunResult r = Node == nullptr ? graph::RunResult(nullptr) : Node->Run(inner);
  if (!r.ok()) {
    // A failed rollback is logged rather than returned, so the caller still learns the node's own
    // error.
    if (base::Error err = (*tx)->Rollback()) LOG(ERROR) << base::Sprintf("failed to rollback transaction: %v", err);
    return r;
  }
  // A failed commit replaces a good result, since the writes behind that result may not have taken
  // effect.
  if (base::Error err = (*tx)->Commit()) return base::Errorf("cannot commit transaction: %w", err);
  return r;
}

void Transaction::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {{"Node", Node}});
}

// ---- BatchField ----

namespace {

// Failures that one field's reading can cause: cardinality violations, data
// exceptions (a negative LIMIT, a division by zero, a value out of range)
// and errors raised by functions.
bool fieldsOwnFailure(const base::Error& err) {
  // Just the class, the first two characters, is compared. Division by zero is 22012, class 22,
  // and qualifies; a unique violation is 23505, class 23, and does not. An error without a
  // five-character SQLSTATE does not qualify either.
  std::string state = pg::SQLState(err);
  if (state.size() != 5) return false;
  std::string_view cls = std::string_view(state).substr(0, 2);
  for (std::string_view own : {"21", "22", "2F", "38", "39", "P0"}) {
    if (cls == own) return true;
  }
  return false;
}

}  // namespace

// Falls back to Alone when the batch fails in a way that a single field can cause, so that another
// field's bad value does not fail this one. Inside a transaction the batch's error stands, because
// PostgreSQL refuses further statements there after an error until a rollback. It also stands when
// there is no Alone.
graph::RunResult BatchField::Run(const request::Context& ctx) const {
  graph::RunResult r = Batch == nullptr ? graph::RunResult(nullptr) : Batch->Run(ctx);
  if (r.ok() || Alone == nullptr || ctx.Get(kTxnKey) != nullptr || !fieldsOwnFailure(r.error())) return r;
  return Alone->Run(ctx);
}

void BatchField::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {{"Batch", Batch}, {"Alone", Alone}});
}

// ---- Explain ----

base::Result<std::vector<ExplainResult>> Explain(const request::Context& ctx, engineenv::DB& db, std::string_view sql,
                                                 const graph::NodeList& params) {
  // No arguments are sent, so a statement with placeholders such as $1 fails here and is answered
  // with an empty list instead of an error.
  base::Result<std::unique_ptr<engineenv::Rows>> rows =
      db.QueryContext(ctx, "EXPLAIN (FORMAT JSON)" + std::string(sql), engineenv::Args{});
  if (!rows.ok()) {
    // A statement with bind parameters cannot be planned without values.
    if (pg::SQLState(rows.error()) == "42P02" ||
        rows.error().Message().find("there is no parameter") != std::string::npos) {
      return std::vector<ExplainResult>{};
    }
    return base::Errorf("cannot explain SQL statement %q: %v", sql, rows.error());
  }
  std::vector<ExplainResult> out;
  base::Error err;
  {
    RowsCloser closer{**rows};
    err = internal::scanSingleJSONRow(ctx, **rows, "*[]graphsql.ExplainResult",
                                      [&out](std::string_view raw) { return decodeExplain(raw, &out); });
    // The server's late error replaces the scan's, which may be no more than its consequence.
    if (base::Error late = (*rows)->Err()) err = late;
  }
  if (err) return base::Errorf("cannot collect json as explain result: %w", err);
  // Reached when there was no row, a JSON null or an empty list. This is an error, unlike the
  // empty list for statements with parameters above.
  if (out.empty()) return base::New("no explain result found");
  return out;
}

}  // namespace tessaro::graphsql
