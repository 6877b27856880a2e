/*
 * Records the SQL that one operation sends to its database and replays it with pgbench. Capture
 * puts a recordingDB in place of the service's handle; the transactions and prepared statements it
 * hands out are wrapped in turn, and they all append to one shared recorder before passing a call
 * on to the real object. The resulting statements can be logged through Describe, or turned by
 * ForPgbench into a script with variables, which PgbenchRate writes to a temporary file and runs.
 */
#include "bench/common/statement.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "core/engineapi/env/db.h"
#include "core/engineapi/env/pgdb/pgdb.h"
#include "lib/base/format.h"
#include "tests/testutil/subprocess.h"

namespace benchstmt {
namespace {

using namespace tessaro;

// The one list that a recordingDB and the wrappers made from it write to. They hold it by
// shared_ptr, so a statement or transaction may outlive the wrapper it came from. The mutex lets
// them append from several threads.
class recorder {
 public:
  void Add(const std::string& sql, const engineenv::Args& args) {
    Statement s{.sql = sql};
    // If the arguments do not convert, the statement is still kept, with no parameters; the real
    // call receives the original arguments either way.
    base::Result<pg::Params> params = pgdb::ToParams(args);
    if (params.ok()) s.params.assign(params->begin(), params->end());
    std::lock_guard<std::mutex> lock(mu_);
    statements_.push_back(std::move(s));
  }
  std::vector<Statement> statements() {
    std::lock_guard<std::mutex> lock(mu_);
    return statements_;
  }

 private:
  std::mutex mu_;
  std::vector<Statement> statements_;
};

// Records at each run, not at preparation: a statement prepared once and run three times gives
// three entries, and one that is never run gives none. inner and sql are public so that
// recordingTx::StmtContext can unwrap the statement.
class recordingStmt final : public engineenv::Stmt {
 public:
  recordingStmt(std::shared_ptr<engineenv::Stmt> inner, std::string sql, std::shared_ptr<recorder> rec)
      : inner(std::move(inner)), sql(std::move(sql)), rec_(std::move(rec)) {}
  base::Result<std::unique_ptr<engineenv::Rows>> QueryContext(const request::Context& ctx,
                                                              const engineenv::Args& args) override {
    rec_->Add(sql, args);
    return inner->QueryContext(ctx, args);
  }
  base::Result<engineenv::ExecResult> ExecContext(const request::Context& ctx, const engineenv::Args& args) override {
    rec_->Add(sql, args);
    return inner->ExecContext(ctx, args);
  }
  base::Error Close() override { return inner->Close(); }

  const std::shared_ptr<engineenv::Stmt> inner;
  const std::string sql;

 private:
  const std::shared_ptr<recorder> rec_;
};

class recordingTx final : public engineenv::Tx {
 public:
  recordingTx(std::shared_ptr<engineenv::Tx> inner, std::shared_ptr<recorder> rec)
      : inner_(std::move(inner)), rec_(std::move(rec)) {}
  base::Error Commit() override { return inner_->Commit(); }
  base::Error Rollback() override { return inner_->Rollback(); }
  base::Result<std::shared_ptr<engineenv::Stmt>> StmtContext(const request::Context& ctx,
                                                             const std::shared_ptr<engineenv::Stmt>& stmt) override {
    // The real transaction is handed the real statement, not its wrapper. The bound result is
    // wrapped again with the same text, or its runs inside the transaction would go unrecorded. A
    // statement of another type passes through and leaves no entry.
    const auto* rs = dynamic_cast<const recordingStmt*>(stmt.get());
    if (rs == nullptr) return inner_->StmtContext(ctx, stmt);
    BASE_ASSIGN_OR_RETURN(std::shared_ptr<engineenv::Stmt> bound, inner_->StmtContext(ctx, rs->inner));
    return std::shared_ptr<engineenv::Stmt>(std::make_shared<recordingStmt>(bound, rs->sql, rec_));
  }
  base::Result<engineenv::ExecResult> ExecContext(const request::Context& ctx, std::string_view query,
                                                  const engineenv::Args& args) override {
    rec_->Add(std::string(query), args);
    return inner_->ExecContext(ctx, query, args);
  }
  base::Result<std::unique_ptr<engineenv::Rows>> QueryContext(const request::Context& ctx, std::string_view query,
                                                              const engineenv::Args& args) override {
    rec_->Add(std::string(query), args);
    return inner_->QueryContext(ctx, query, args);
  }

 private:
  const std::shared_ptr<engineenv::Tx> inner_;
  const std::shared_ptr<recorder> rec_;
};

class recordingDB final : public engineenv::DB {
 public:
  recordingDB(std::shared_ptr<engineenv::DB> inner, std::shared_ptr<recorder> rec)
      : inner_(std::move(inner)), rec_(std::move(rec)) {}
  base::Result<std::shared_ptr<engineenv::Tx>> BeginTx(const request::Context& ctx,
                                                       const engineenv::TxOptions& options) override {
    // The transaction is wrapped as well, or whatever runs inside it would bypass the recorder.
    BASE_ASSIGN_OR_RETURN(std::shared_ptr<engineenv::Tx> tx, inner_->BeginTx(ctx, options));
    return std::shared_ptr<engineenv::Tx>(std::make_shared<recordingTx>(std::move(tx), rec_));
  }
  // The wrapped handle stays open.
  base::Error Close() override { return base::Error(); }
  base::Result<engineenv::ExecResult> ExecContext(const request::Context& ctx, std::string_view query,
                                                  const engineenv::Args& args) override {
    rec_->Add(std::string(query), args);
    return inner_->ExecContext(ctx, query, args);
  }
  base::Error PingContext(const request::Context& ctx) override { return inner_->PingContext(ctx); }
  base::Result<std::shared_ptr<engineenv::Stmt>> PrepareContext(const request::Context& ctx,
                                                                std::string_view query) override {
    // The text is kept beside the statement because later calls on it carry only arguments.
    BASE_ASSIGN_OR_RETURN(std::shared_ptr<engineenv::Stmt> stmt, inner_->PrepareContext(ctx, query));
    return std::shared_ptr<engineenv::Stmt>(std::make_shared<recordingStmt>(stmt, std::string(query), rec_));
  }
  base::Result<std::unique_ptr<engineenv::Rows>> QueryContext(const request::Context& ctx, std::string_view query,
                                                              const engineenv::Args& args) override {
    rec_->Add(std::string(query), args);
    return inner_->QueryContext(ctx, query, args);
  }
  engineenv::DBStats Stats() override { return inner_->Stats(); }

 private:
  const std::shared_ptr<engineenv::DB> inner_;
  const std::shared_ptr<recorder> rec_;
};

}  // namespace

base::Result<std::vector<Statement>> Capture(engine::Service& service, const std::string& connector_id,
                                             const std::shared_ptr<request::Request>& req) {
  std::shared_ptr<engineenv::DB> db = service.Env->DB();
  if (db == nullptr) return base::New("the service has no database");
  auto rec = std::make_shared<recorder>();
  service.Env->SetDB(std::make_shared<recordingDB>(db, rec));
  result::Result r = service.ExecuteOperation({}, connector_id, req);
  // Put back before the outcome is examined, so each return below leaves the service on its own
  // handle. The local db has kept that handle alive meanwhile.
  service.Env->SetDB(db);
  if (r.Status) return r.Status->Err();
  if (!r.Errors.empty()) return graphql::ListAsError(r.Errors);
  return rec->statements();
}

std::string Describe(const std::vector<Statement>& statements) {
  std::string out;
  for (const Statement& s : statements) {
    out += s.sql + "\n";
    for (size_t i = 0; i < s.params.size(); ++i) {
      // %q puts a value in quotes, so the text "NULL" stays distinct from a bare NULL.
      out += base::Sprintf("  $%d = %s\n", i + 1, s.params[i] ? base::Sprintf("%q", *s.params[i]) : "NULL");
    }
  }
  return out;
}

// For "a = $1 AND b = $2" with the values 7 and NULL, the script becomes "a = :p1 AND b = NULL;"
// and defines holds "-D", "p1=7". With several values the defines run from the highest number
// down, which does not matter since each names its variable.
PgbenchScript ForPgbench(const Statement& s) {
  PgbenchScript out;
  out.script = s.sql;
  // From the highest number down, so that $1 does not match inside $10.
  for (size_t i = s.params.size(); i >= 1; --i) {
    std::string placeholder = base::Sprintf("$%d", i);
    std::string value = s.params[i - 1] ? base::Sprintf(":p%d", i) : "NULL";
    // The search resumes behind the text just inserted, so it moves forward through the script and
    // ends.
    for (size_t at = out.script.find(placeholder); at != std::string::npos;
         at = out.script.find(placeholder, at + value.size())) {
      out.script.replace(at, placeholder.size(), value);
    }
    if (s.params[i - 1]) {
      out.defines.push_back("-D");
      out.defines.push_back(base::Sprintf("p%d=%s", i, *s.params[i - 1]));
    }
  }
  out.script += ";\n";
  return out;
}

base::Result<double> PgbenchRate(const std::string& conninfo, const Statement& s, int clients, double seconds) {
  PgbenchScript script = ForPgbench(s);
  char path[] = "/tmp/bench_pgbench.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return base::New("cannot write the pgbench script");
  close(fd);
  // The temporary stream is closed at the end of this statement, so the script is fully written
  // before pgbench opens it.
  std::ofstream(path) << script.script;
  // -T takes whole seconds, hence the rounding: 2.5 gives 3, while 0.4 gives 0, which pgbench
  // refuses. The defines are options and go before the connection string.
  std::vector<std::string> argv = {"/usr/bin/pgbench", "-n", "-M", "prepared", "-c", std::to_string(clients),
                                   "-j", std::to_string(clients), "-T",
                                   std::to_string(static_cast<int>(seconds + 0.5)), "-f", path};
  argv.insert(argv.end(), script.defines.begin(), script.defines.end());
  argv.push_back(conninfo);
  testutil::RunResult run = testutil::Run(argv);
  // Removed before the result is judged, so success and failure both clean up.
  unlink(path);
  // From a line such as "tps = 1234.5 (...)", the offset 6 skips "tps = " and atof stops at the
  // blank after the number, giving 1234.5.
  size_t at = run.out.find("tps = ");
  if (run.status != 0 || at == std::string::npos) return base::Errorf("pgbench failed:\n%s%s", run.out, run.err);
  return std::atof(run.out.c_str() + at + 6);
}

}  // namespace benchstmt
