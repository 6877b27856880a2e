#pragma once

// Where execution meets the database. Every statement of a compiled operation
// returns at most one row with one column holding one JSON value. Prepare
// turns a statement's template into a Query node once per plan and database
// handle; each run of the Query only binds the values of its parameter nodes,
// executes and decodes the JSON. Transaction runs a sub-graph inside one
// database transaction, so that every Query run within it commits or rolls
// back together.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/status_code_enum.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/engineapi/env/db.h"
#include "core/engineapi/request/context.h"
#include "core/execution/graph/graph.h"
#include "core/plan/sql/sql.h"
#include "lib/graphql/error.h"

namespace tessaro::graphsql {

// The code with which a database failure ends the whole request rather
// than one field: UNAVAILABLE when the database cannot serve (down,
// unreachable, refusing sessions, a table or column of the schema missing
// until the next migration: engineenv::MissingSchemaError), DEADLINE_EXCEEDED
// for a statement stopped
// by the caller's deadline or a time-out (ours or the server's), CANCELLED
// when the caller left. None for a failure of the statement itself.
std::optional<grpc::StatusCode> EndingCode(const base::Error& err);

// Why a statement failed, as the database layer put it: the stop (deadline,
// time-out, departure, no slot for a connection), the missing tables or
// columns, or the server's or libpq's message.
std::string DatabaseReason(const base::Error& err);

// `errs` with each error that a database failure caused (a statement's, a
// transaction's) and that carries no code given its EndingCode, when it has
// one. Errors changed are copies.
graphql::ErrorList WithDatabaseCodes(graphql::ErrorList errs);

// A database failure that ends the whole request rather than one field: the
// first error of `errs` whose code is UNAVAILABLE, DEADLINE_EXCEEDED or
// CANCELLED, with the database's reason and whether a statement behind any
// of them went out without an answer (so a write may have been applied).
// `missing_schema`: the reason is tables or columns of the schema that the
// database lacks (it answers; the next reload migrates them).
struct RequestFailure {
  grpc::StatusCode code;
  std::string reason;
  bool in_doubt = false;
  bool missing_schema = false;
};
std::optional<RequestFailure> RequestFailureOf(const graphql::ErrorList& errs);

// The forms of one statement with its LIMIT counts (plansql::Template's
// count slots) written into the text. With a count it cannot see,
// PostgreSQL plans a LIMIT for a tenth of the rows, so a prepared
// statement's generic plan looks dearer than a custom one and every
// execution plans anew; with the count in the text it settles on a generic
// plan. A run whose counts are all integers from 0 to kMaxWrittenCount runs
// the form written for them, prepared on the request's database when first
// needed. The saving is the planning, which weighs most on short answers;
// with longer ones PostgreSQL 15 spends more or less on either form as its
// working memory happens to be returned to the system and faulted in again
// on each execution (strace shows brk calls on every run at some answer
// sizes, with either form), so larger counts keep the parameter form.
// Only the first kMaxForms sets of counts get a form, so a client that
// varies them costs at most a re-plan per execution, never an unbounded
// number of prepared statements. Any other set, a null or negative count
// (which keep their meaning and errors), and a run inside a transaction
// that finds no form ready (preparing there would wait for a second
// connection) use the statement with the counts bound as parameters.
class CountedForms {
 public:
  static constexpr size_t kMaxForms = 8;
  static constexpr int64_t kMaxWrittenCount = 100;

  struct Form {
    std::shared_ptr<engineenv::Stmt> stmt;
    std::string sql;
  };

  explicit CountedForms(plansql::Template tmpl) : tmpl_(std::move(tmpl)) {}

  // The form for `args` (the values of all the template's parameters), or
  // null for the parameter form (also when preparing the form fails: the
  // parameter form then reports what the database says). When a form is
  // returned, `args` is left with the values of its parameters (the counts
  // removed).
  std::shared_ptr<const Form> For(const request::Context& ctx, engineenv::Args& args, bool in_transaction) const;
  // The sets of counts that have a form.
  size_t size() const;
  // Closes every form's statement.
  base::Error Close() const;

 private:
  const plansql::Template tmpl_;
  mutable absl::Mutex mu_;
  mutable std::vector<std::pair<std::vector<int64_t>, std::shared_ptr<const Form>>> forms_ ABSL_GUARDED_BY(mu_);
  mutable bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

// A prepared statement and the nodes that compute its parameters ($1 first).
// Shared by every request of its plan; a run keeps nothing in the node but
// the forms of its counts (Counted, when its template has count slots).
class Query final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*graphsql.Query";
  Query(graph::NodeList params, std::shared_ptr<engineenv::Stmt> stmt, std::string sql,
        std::shared_ptr<const CountedForms> counted = nullptr)
      : Params(std::move(params)), Stmt(std::move(stmt)), SQL(std::move(sql)), Counted(std::move(counted)) {}

  const graph::NodeList Params;
  const std::shared_ptr<engineenv::Stmt> Stmt;
  const std::string SQL;
  const std::shared_ptr<const CountedForms> Counted;

  // The statement's JSON value: objects, lists, 64-bit floats, texts,
  // booleans, null; null for no row. A parameter that is missing binds SQL
  // NULL; another parameter failure is returned and nothing is executed. Runs
  // in the transaction of the context when there is one.
  graph::RunResult Run(const request::Context& ctx) const override;
  // Closes the prepared statement and its count forms.
  base::Error Close() const;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// A statement the database refused to prepare.
class PrepareError final : public base::ErrorBase {
 public:
  PrepareError(plansql::Template tmp, base::Error err) : Tmp(std::move(tmp)), Err(std::move(err)) {}

  const plansql::Template Tmp;
  const base::Error Err;

  // "cannot prepare SQL statement:\n<sql>\nSQL Error: <err>"
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {Err}; }
  std::string_view TypeName() const override { return "*graphsql.PrepareError"; }
};

// Prepares `sql` on `db`; a refusal is a PrepareError.
base::Result<std::shared_ptr<const Query>> Prepare(const request::Context& ctx, engineenv::DB& db,
                                                   std::string_view sql, graph::NodeList params);
// Prepares a template; its count slots, if any, get their forms (CountedForms).
base::Result<std::shared_ptr<const Query>> Prepare(const request::Context& ctx, engineenv::DB& db,
                                                   const plansql::Template& tmpl);

// Runs Node inside a transaction on the environment's database: rolled back
// when Node fails (Node's value and error are returned unchanged, both),
// committed otherwise.
class Transaction final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*graphsql.Transaction";
  explicit Transaction(graph::NodePtr node) : Node(std::move(node)) {}

  const graph::NodePtr Node;

  graph::RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// One field of a statement that reads several root fields at once (a
// batch): the field's value from the batch's result (Batch, a Field of the
// shared statement), or, when the batch failed for something one field's
// reading can cause (its values or its rows: SQLSTATE classes 21, 22, 2F,
// 38, 39 and P0), from the field's own statement (Alone). So only the field
// that fails reports the failure, and the others keep their data. Failures
// of the connection, cancellations and time-outs end every field as they
// are; inside a transaction, whose statements after a failure all fail,
// there is no second try.
class BatchField final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*graphsql.BatchField";
  BatchField(graph::NodePtr batch, graph::NodePtr alone) : Batch(std::move(batch)), Alone(std::move(alone)) {}

  const graph::NodePtr Batch;
  const graph::NodePtr Alone;

  graph::RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// The top plan node of one EXPLAIN (FORMAT JSON) result; other keys are
// ignored.
struct Plan {
  std::string NodeType;    // "Node Type"
  bool ParallelAware = false;  // "Parallel Aware"
  bool AsyncCapable = false;   // "Async Capable"
  std::string RelationName;    // "Relation Name"
  std::string Alias;           // "Alias"
  double StartupCost = 0;      // "Startup Cost"
  double TotalCost = 0;        // "Total Cost"
  int64_t PlanRows = 0;        // "Plan Rows"
  int64_t PlanWidth = 0;       // "Plan Width"
};

struct ExplainResult {
  std::optional<graphsql::Plan> Plan;  // "Plan"
};

// The database's plan of `sql`. A statement with bind parameters cannot be
// planned without values: it gives an empty list. `params` is not used.
base::Result<std::vector<ExplainResult>> Explain(const request::Context& ctx, engineenv::DB& db, std::string_view sql,
                                                 const graph::NodeList& params);

// Exposed for tests.
namespace internal {
// A failed execution as the caller sees it with debug details on: one
// GraphQL error, "violates SQL unique constraint: <name>" (code 6), "violates
// SQL foreign key constraint: <name>" (code 9), or "SQL execution failed"
// (with the EndingCode of the failure when it has one), with the database
// error, SQL and parameters in "debugDetails".
base::Error handleSQLError(const base::Error& err, std::string_view sql, const engineenv::Args& params);
// Reads the one JSON value of `rows` into `decode` (given the raw bytes);
// nothing when there is no row. `dest_type` names the destination in
// decoding errors.
base::Error scanSingleJSONRow(const request::Context& ctx, engineenv::Rows& rows, std::string_view dest_type,
                              const std::function<base::Error(std::string_view raw)>& decode);
}  // namespace internal

}  // namespace tessaro::graphsql
