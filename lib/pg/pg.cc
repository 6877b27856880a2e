#include "lib/pg/pg.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <glog/logging.h>

#include "lib/base/strings.h"

namespace pg {

namespace {

PGconn* C(void* p) { return static_cast<PGconn*>(p); }

std::string Field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

// libpq's connection failures read "connection to server at … failed: FATAL:  database "x" does not exist";
// keep the server's part so callers see the same text as for other errors.
std::string ConnectionErrorText(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (const char* sev : {"FATAL:  ", "ERROR:  "}) {
    size_t pos = s.rfind(sev);
    if (pos != std::string::npos) return s.substr(pos + strlen(sev));
  }
  return s;
}

base::Error ServerError(const PGresult* r, PGconn* conn) {
  auto e = std::make_shared<Error>();
  if (r) {
    e->severity = Field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (e->severity.empty()) e->severity = Field(r, PG_DIAG_SEVERITY);
    e->sqlstate = Field(r, PG_DIAG_SQLSTATE);
    e->message = Field(r, PG_DIAG_MESSAGE_PRIMARY);
    e->detail = Field(r, PG_DIAG_MESSAGE_DETAIL);
    e->hint = Field(r, PG_DIAG_MESSAGE_HINT);
    e->schema = Field(r, PG_DIAG_SCHEMA_NAME);
    e->table = Field(r, PG_DIAG_TABLE_NAME);
    e->column = Field(r, PG_DIAG_COLUMN_NAME);
    e->constraint = Field(r, PG_DIAG_CONSTRAINT_NAME);
    std::string pos = Field(r, PG_DIAG_STATEMENT_POSITION);
    if (!pos.empty()) (void)base::ParseInt(pos, &e->position);
  }
  if (e->message.empty()) {
    e->message = ConnectionErrorText(r ? PQresultErrorMessage(r) : nullptr);
    if (e->message.empty() && conn) e->message = ConnectionErrorText(PQerrorMessage(conn));
    if (e->message.empty()) e->message = "unknown error";
  }
  if (e->severity.empty()) e->severity = "ERROR";
  return base::Error(std::move(e));
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

}  // namespace

// ---- parameters and quoting ----

Param Int(int64_t v) { return std::to_string(v); }
Param Bool(bool v) { return std::string(v ? "true" : "false"); }
Param Float(double v) {
  if (std::isnan(v)) return std::string("NaN");
  if (std::isinf(v)) return std::string(v > 0 ? "Infinity" : "-Infinity");
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, r.ptr);
}

std::string ArrayLiteral(const std::vector<std::optional<std::string>>& elements) {
  std::string out = "{";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) out += ',';
    if (!elements[i]) {
      out += "NULL";
      continue;
    }
    out += '"';
    for (char c : *elements[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

base::Result<std::vector<std::optional<std::string>>> ParseArrayLiteral(std::string_view text) {
  auto bad = [&]() { return base::Errorf("malformed array literal %q", text); };
  std::vector<std::optional<std::string>> out;
  std::string_view s = text;
  // Optional dimension decoration "[1:2]=".
  if (!s.empty() && s[0] == '[') {
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return bad();
    s.remove_prefix(eq + 1);
  }
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return bad();
  s = s.substr(1, s.size() - 2);
  if (s.empty()) return out;
  size_t i = 0;
  while (true) {
    if (i < s.size() && s[i] == '{') return base::Errorf("multi-dimensional array %q is not supported", text);
    std::string elem;
    bool quoted = false;
    if (i < s.size() && s[i] == '"') {
      quoted = true;
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\') {
          ++i;
          if (i >= s.size()) return bad();
        }
        elem += s[i++];
      }
      if (i >= s.size()) return bad();
      ++i;  // closing quote
    } else {
      while (i < s.size() && s[i] != ',') {
        if (s[i] == '\\') {
          ++i;
          if (i >= s.size()) return bad();
        }
        elem += s[i++];
      }
    }
    if (!quoted && elem == "NULL") {
      out.push_back(std::nullopt);
    } else {
      out.push_back(std::move(elem));
    }
    if (i == s.size()) break;
    if (s[i] != ',') return bad();
    ++i;
  }
  return out;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string QuoteLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string SQLState(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e ? e->sqlstate : "";
}

const base::Error& ErrNoRows() {
  static const base::Error e = base::New("sql: no rows in result set");
  return e;
}
const base::Error& ErrTxDone() {
  static const base::Error e = base::New("sql: transaction has already been committed or rolled back");
  return e;
}
const base::Error& ErrClosed() {
  static const base::Error e = base::New("sql: database is closed");
  return e;
}
const base::Error& ErrStmtClosed() {
  static const base::Error e = base::New("sql: statement is closed");
  return e;
}

// ---- Rows ----

std::string_view Rows::Get(size_t row, size_t col) const {
  const auto& c = cells_[row][col];
  return c ? std::string_view(*c) : std::string_view();
}

base::Result<int64_t> Rows::Int64(size_t row, size_t col) const {
  if (IsNull(row, col)) return base::Errorf("converting NULL to int64 is unsupported");
  int64_t v;
  if (!base::ParseInt64(Get(row, col), &v)) return base::Errorf("cannot read %q as an integer", Get(row, col));
  return v;
}

base::Result<bool> Rows::Bool(size_t row, size_t col) const {
  if (IsNull(row, col)) return base::Errorf("converting NULL to bool is unsupported");
  std::string_view v = Get(row, col);
  if (v == "t" || v == "true") return true;
  if (v == "f" || v == "false") return false;
  return base::Errorf("cannot read %q as a boolean", v);
}

// ---- Conn ----

Conn::~Conn() {
  if (conn_) PQfinish(C(conn_));
}

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& conninfo) {
  std::unique_ptr<Conn> c(new Conn());
  c->conn_ = PQconnectdb(conninfo.c_str());
  if (!c->conn_) return base::New("pq: out of memory");
  if (PQstatus(C(c->conn_)) != CONNECTION_OK) return ServerError(nullptr, C(c->conn_));
  // Literals in generated SQL assume standard strings; never trust a server or
  // role default here.
  auto set = c->Exec("SET standard_conforming_strings = on");
  if (!set.ok()) return set.error();
  c->created_ = c->last_used_ = absl::Now();
  return c;
}

bool Conn::Bad() const { return !conn_ || PQstatus(C(conn_)) != CONNECTION_OK; }

int Conn::ServerVersion() const { return conn_ ? PQserverVersion(C(conn_)) : 0; }

bool Conn::Has(const std::string& name) const {
  return std::find(prepared_.begin(), prepared_.end(), name) != prepared_.end();
}

base::Result<Rows> Conn::Collect(void* raw) {
  ResultPtr r(static_cast<PGresult*>(raw));
  last_used_ = absl::Now();
  if (!r) return ServerError(nullptr, C(conn_));
  ExecStatusType st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) return ServerError(r.get(), C(conn_));
  Rows rows;
  int nf = PQnfields(r.get()), nt = PQntuples(r.get());
  rows.names_.reserve(nf);
  for (int f = 0; f < nf; ++f) rows.names_.emplace_back(PQfname(r.get(), f));
  rows.cells_.resize(nt);
  for (int t = 0; t < nt; ++t) {
    auto& row = rows.cells_[t];
    row.resize(nf);
    for (int f = 0; f < nf; ++f) {
      if (!PQgetisnull(r.get(), t, f)) row[f].emplace(PQgetvalue(r.get(), t, f), PQgetlength(r.get(), t, f));
    }
  }
  const char* affected = PQcmdTuples(r.get());
  if (affected && *affected) (void)base::ParseInt64(affected, &rows.rows_affected_);
  return rows;
}

namespace {

// libpq takes statements and parameters as C strings and would cut them at a
// NUL character without a word.
base::Error RefuseNUL(std::string_view sql, const Params& params) {
  if (sql.find('\0') != std::string_view::npos) {
    return base::New("pq: the statement must not contain NUL (\\x00) characters");
  }
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i] && params[i]->find('\0') != std::string::npos) {
      return base::Errorf("pq: parameter $%d must not contain NUL (\\x00) characters", i + 1);
    }
  }
  return base::Error();
}

std::vector<const char*> ParamPointers(const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
  return values;
}

// Whether the text may hold a parameter reference ($1, $2, …). Over the
// extended protocol the server would accept such a statement and only fail at
// bind time; callers that run a statement without parameters expect the
// simple protocol's answer, "there is no parameter $1" (42P02).
bool MayReferenceParams(std::string_view sql) {
  for (size_t i = 0; i + 1 < sql.size(); ++i) {
    if (sql[i] == '$' && sql[i + 1] >= '0' && sql[i + 1] <= '9') return true;
  }
  return false;
}

}  // namespace

base::Result<Rows> Conn::Exec(std::string_view sql, const Params& params) {
  BASE_RETURN_IF_ERROR(RefuseNUL(sql, params));
  std::string text(sql);
  if (params.empty() && MayReferenceParams(sql)) {
    ResultPtr prep(PQprepare(C(conn_), "", text.c_str(), 0, nullptr));
    if (!prep || PQresultStatus(prep.get()) != PGRES_COMMAND_OK) return ServerError(prep.get(), C(conn_));
    ResultPtr desc(PQdescribePrepared(C(conn_), ""));
    if (!desc || PQresultStatus(desc.get()) != PGRES_COMMAND_OK) return ServerError(desc.get(), C(conn_));
    if (PQnparams(desc.get()) > 0) {
      auto e = std::make_shared<Error>();
      e->severity = "ERROR";
      e->sqlstate = "42P02";
      e->message = "there is no parameter $1";
      return base::Error(std::move(e));
    }
    return Collect(PQexecPrepared(C(conn_), "", 0, nullptr, nullptr, nullptr, 0));
  }
  auto values = ParamPointers(params);
  return Collect(PQexecParams(C(conn_), text.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                              nullptr, nullptr, 0));
}

base::Error Conn::Prepare(const Stmt& stmt) {
  BASE_RETURN_IF_ERROR(RefuseNUL(stmt.sql(), {}));
  ResultPtr r(PQprepare(C(conn_), stmt.name().c_str(), stmt.sql().c_str(), 0, nullptr));
  if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) return ServerError(r.get(), C(conn_));
  prepared_.push_back(stmt.name());
  return base::Error();
}

base::Result<Rows> Conn::ExecPrepared(const Stmt& stmt, const Params& params) {
  BASE_RETURN_IF_ERROR(RefuseNUL({}, params));
  if (!Has(stmt.name())) {
    if (base::Error e = Prepare(stmt)) return e;
  }
  auto values = ParamPointers(params);
  return Collect(PQexecPrepared(C(conn_), stmt.name().c_str(), static_cast<int>(params.size()), values.data(),
                                nullptr, nullptr, 0));
}

// ---- Pool ----

base::Result<std::shared_ptr<Pool>> Pool::Open(const std::string& conninfo, PoolOptions options) {
  char* err = nullptr;
  if (conninfo.find('\0') != std::string::npos) {
    return base::New("pq: the connection string must not contain NUL (\\x00) characters");
  }
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &err);
  if (!parsed) {
    std::string msg = err ? err : "invalid connection string";
    if (err) PQfreemem(err);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return base::Errorf("pq: %s", MaskParseError(msg, conninfo));
  }
  PQconninfoFree(parsed);
  return std::shared_ptr<Pool>(new Pool(conninfo, options));
}

Pool::~Pool() {
  absl::MutexLock lock(&mu_);
  idle_.clear();
}

void Pool::Discard(std::unique_ptr<Conn> conn) {
  for (const std::string& name : conn->prepared_) {
    auto it = stmts_.find(name);
    if (it == stmts_.end()) continue;
    if (--it->second.conns <= 0 && it->second.closed) stmts_.erase(it);
  }
  --open_;
  conn.reset();
  cv_.Signal();
}

base::Result<std::unique_ptr<Conn>> Pool::Acquire() {
  std::vector<std::string> drop;
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, take(&drop));
  // The connection is the caller's alone: the round trips run without the
  // pool's lock. A failure leaves the connection bad (discarded on release)
  // or an unused name on the server.
  for (const std::string& name : drop) (void)c->Exec("DEALLOCATE " + QuoteIdentifier(name));
  return c;
}

base::Result<std::unique_ptr<Conn>> Pool::take(std::vector<std::string>* drop) {
  absl::MutexLock lock(&mu_);
  absl::Time wait_start = absl::InfinitePast();
  while (true) {
    if (closed_) return ErrClosed();
    absl::Time now = absl::Now();
    while (!idle_.empty()) {
      // The connection returned last: a caller that runs statement after
      // statement keeps the same connection (and its server process), as a
      // client with a connection of its own would, instead of waking a
      // different server process each time.
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      bool expired_life = options_.conn_max_lifetime > absl::ZeroDuration() &&
                          now - c->created_ >= options_.conn_max_lifetime;
      bool expired_idle = options_.conn_max_idle_time > absl::ZeroDuration() &&
                          now - c->last_used_ >= options_.conn_max_idle_time;
      if (expired_life || expired_idle || c->Bad()) {
        if (expired_life) ++max_lifetime_closed_;
        if (expired_idle) ++max_idle_time_closed_;
        Discard(std::move(c));
        continue;
      }
      // The server-side copies of statements closed since this connection
      // was last used are dropped (by Acquire, after the lock).
      if (c->closedSeen_ != stmtsClosed_) {
        for (const std::string& name : c->prepared_) {
          auto it = stmts_.find(name);
          if (it != stmts_.end() && it->second.closed) drop->push_back(name);
        }
        for (const std::string& name : *drop) {
          c->prepared_.erase(std::find(c->prepared_.begin(), c->prepared_.end(), name));
          auto it = stmts_.find(name);
          if (--it->second.conns <= 0) stmts_.erase(it);
        }
        c->closedSeen_ = stmtsClosed_;
      }
      if (wait_start != absl::InfinitePast()) {
        ++wait_count_;
        wait_duration_ += absl::Now() - wait_start;
      }
      return c;
    }
    if (options_.max_open <= 0 || open_ < options_.max_open) {
      ++open_;
      // Connecting takes a round trip or more: others may use the pool
      // meanwhile, the slot being counted in open_.
      mu_.Unlock();
      auto c = Conn::Open(conninfo_);
      mu_.Lock();
      if (!c.ok()) {
        --open_;
        cv_.Signal();
        return c.error();
      }
      if (wait_start != absl::InfinitePast()) {
        ++wait_count_;
        wait_duration_ += absl::Now() - wait_start;
      }
      return std::move(c).value();
    }
    if (wait_start == absl::InfinitePast()) wait_start = absl::Now();
    cv_.Wait(&mu_);
  }
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  absl::MutexLock lock(&mu_);
  if (closed_ || conn->Bad()) {
    Discard(std::move(conn));
    return;
  }
  // A connection left inside a transaction (a failed rollback) is unusable.
  if (PQtransactionStatus(C(conn->conn_)) != PQTRANS_IDLE) {
    Discard(std::move(conn));
    return;
  }
  if (static_cast<int>(idle_.size()) >= MaxIdle()) {
    ++max_idle_closed_;
    Discard(std::move(conn));
    return;
  }
  idle_.push_back(std::move(conn));
  cv_.Signal();
}

int Pool::MaxIdle() const {
  int max_idle = options_.max_idle < 0 ? 0 : options_.max_idle;
  if (options_.max_open > 0 && max_idle > options_.max_open) max_idle = options_.max_open;
  return max_idle;
}

base::Result<Rows> Pool::Exec(std::string_view sql, const Params& params) {
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, Acquire());
  auto r = c->Exec(sql, params);
  Release(std::move(c));
  return r;
}

base::Result<std::shared_ptr<Stmt>> Pool::Prepare(std::string_view sql) {
  {
    absl::MutexLock lock(&mu_);
    if (closed_) return ErrClosed();
  }
  std::string name = "tessaro_stmt_" + std::to_string(next_stmt_.fetch_add(1));
  std::shared_ptr<Stmt> stmt(new Stmt(shared_from_this(), std::string(sql), name));
  // Prepare once now so that syntax errors surface here, as callers expect.
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, Acquire());
  base::Error err = c->Prepare(*stmt);
  if (!err) {
    absl::MutexLock lock(&mu_);
    ++stmts_[name].conns;
  }
  Release(std::move(c));
  if (err) {
    stmt->closed_ = true;  // nothing to drop on the server
    return err;
  }
  return stmt;
}

base::Result<Rows> Pool::RunStmt(const Stmt& stmt, const Params& params) {
  if (stmt.closed()) return ErrStmtClosed();
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, Acquire());
  bool had = c->Has(stmt.name());
  auto r = c->ExecPrepared(stmt, params);
  if (!had && c->Has(stmt.name())) {
    absl::MutexLock lock(&mu_);
    StmtEntry& e = stmts_[stmt.name()];
    ++e.conns;
    if (e.closed) c->closedSeen_ = -1;  // closed meanwhile: dropped when next taken
  }
  Release(std::move(c));
  return r;
}

void Pool::StmtClosed(const std::string& name) {
  absl::MutexLock lock(&mu_);
  auto it = stmts_.find(name);
  if (it == stmts_.end()) return;
  if (it->second.conns <= 0) {
    stmts_.erase(it);
  } else if (!it->second.closed) {
    it->second.closed = true;
    ++stmtsClosed_;
  }
}

base::Result<std::unique_ptr<Tx>> Pool::Begin(TxOptions options) {
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, Acquire());
  std::string sql = "BEGIN";
  switch (options.isolation) {
    case TxOptions::Isolation::kDefault:
      break;
    case TxOptions::Isolation::kReadCommitted:
      sql += " ISOLATION LEVEL READ COMMITTED";
      break;
    case TxOptions::Isolation::kRepeatableRead:
      sql += " ISOLATION LEVEL REPEATABLE READ";
      break;
    case TxOptions::Isolation::kSerializable:
      sql += " ISOLATION LEVEL SERIALIZABLE";
      break;
  }
  if (options.read_only) sql += " READ ONLY";
  auto r = c->Exec(sql);
  if (!r.ok()) {
    Release(std::move(c));
    return r.error();
  }
  return std::unique_ptr<Tx>(new Tx(shared_from_this(), std::move(c)));
}

base::Result<std::unique_ptr<DedicatedConn>> Pool::Dedicated() {
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, Acquire());
  return std::unique_ptr<DedicatedConn>(new DedicatedConn(shared_from_this(), std::move(c)));
}

base::Error Pool::Ping() {
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, Acquire());
  auto r = c->Exec("SELECT 1");
  Release(std::move(c));
  return r.error();
}

base::Error Pool::Close() {
  absl::MutexLock lock(&mu_);
  closed_ = true;
  while (!idle_.empty()) {
    std::unique_ptr<Conn> c = std::move(idle_.front());
    idle_.pop_front();
    Discard(std::move(c));
  }
  cv_.SignalAll();
  return base::Error();
}

PoolStats Pool::Stats() const {
  absl::MutexLock lock(&mu_);
  PoolStats s;
  s.max_open = options_.max_open > 0 ? options_.max_open : 0;
  s.max_idle = MaxIdle();
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.in_use = open_ - s.idle;
  s.wait_count = wait_count_;
  s.wait_duration = wait_duration_;
  s.max_idle_closed = max_idle_closed_;
  s.max_idle_time_closed = max_idle_time_closed_;
  s.max_lifetime_closed = max_lifetime_closed_;
  return s;
}

void Pool::SetMaxOpenConns(int n) {
  absl::MutexLock lock(&mu_);
  options_.max_open = n;
  while (n > 0 && open_ > n && !idle_.empty()) {
    std::unique_ptr<Conn> c = std::move(idle_.front());
    idle_.pop_front();
    Discard(std::move(c));
  }
  cv_.SignalAll();
}

void Pool::SetMaxIdleConns(int n) {
  absl::MutexLock lock(&mu_);
  options_.max_idle = n;
  while (static_cast<int>(idle_.size()) > MaxIdle()) {
    std::unique_ptr<Conn> c = std::move(idle_.back());
    idle_.pop_back();
    ++max_idle_closed_;
    Discard(std::move(c));
  }
}

// ---- Stmt ----

base::Result<Rows> Stmt::Exec(const Params& params) const {
  std::shared_ptr<Pool> pool = pool_.lock();
  if (!pool) return ErrClosed();
  return pool->RunStmt(*this, params);
}

void Stmt::Close() {
  if (closed_.exchange(true)) return;
  if (std::shared_ptr<Pool> pool = pool_.lock()) pool->StmtClosed(name_);
}

// ---- Tx ----

Tx::~Tx() {
  if (!done_) (void)Rollback();
}

base::Result<Rows> Tx::Exec(std::string_view sql, const Params& params) {
  if (done_) return ErrTxDone();
  return conn_->Exec(sql, params);
}

base::Result<Rows> Tx::ExecStmt(const Stmt& stmt, const Params& params) {
  if (done_) return ErrTxDone();
  if (stmt.closed()) return ErrStmtClosed();
  bool had = conn_->Has(stmt.name());
  auto r = conn_->ExecPrepared(stmt, params);
  if (!had && conn_->Has(stmt.name())) {
    absl::MutexLock lock(&pool_->mu_);
    Pool::StmtEntry& e = pool_->stmts_[stmt.name()];
    ++e.conns;
    if (e.closed) conn_->closedSeen_ = -1;  // closed meanwhile: dropped when next taken
  }
  return r;
}

base::Error Tx::Finish(const char* sql) {
  if (done_) return ErrTxDone();
  done_ = true;
  auto r = conn_->Exec(sql);
  pool_->Release(std::move(conn_));
  return r.error();
}

base::Error Tx::Commit() { return Finish("COMMIT"); }
base::Error Tx::Rollback() { return Finish("ROLLBACK"); }

// ---- DedicatedConn ----

DedicatedConn::~DedicatedConn() { pool_->Release(std::move(conn_)); }

base::Result<Rows> DedicatedConn::Exec(std::string_view sql, const Params& params) { return conn_->Exec(sql, params); }

// ---- connection strings ----

namespace {

bool IsURL(const std::string& s) { return s.rfind("postgres://", 0) == 0 || s.rfind("postgresql://", 0) == 0; }

// A value in a key=value connection string: quoted, with ' and \ escaped.
std::string KeyValueQuote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

base::Result<std::string> URLToKeyValue(const std::string& conninfo) {
  if (!IsURL(conninfo)) return conninfo;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (!opts) {
    std::string msg = err ? err : "invalid connection string";
    if (err) PQfreemem(err);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return base::New(MaskParseError(msg, conninfo));
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    if (!out.empty()) out += ' ';
    out += std::string(o->keyword) + "=" + KeyValueQuote(o->val);
  }
  PQconninfoFree(opts);
  return out;
}

}  // namespace pg
