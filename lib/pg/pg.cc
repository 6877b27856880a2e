#include "lib/pg/pg.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <glog/logging.h>

#include "absl/synchronization/notification.h"
#include "lib/base/caller.h"
#include "lib/base/stop.h"
#include "lib/base/strings.h"

namespace pg {

namespace {

PGconn* C(void* p) { return static_cast<PGconn*>(p); }

// How often a waiting statement or connection attempt looks at its caller's
// cancellation.
constexpr absl::Duration kCallerCheckInterval = absl::Milliseconds(100);
// A statement stopped at its caller's deadline (or its time-out) waits for
// its server's confirmation until kCancelGrace after that moment less this,
// so that the caller's answer, written after the wait, still comes within
// kCancelGrace of its deadline.
constexpr absl::Duration kAnswerReserve = absl::Milliseconds(150);

// Why the caller's work stops now, or no error: base::StopOf decides between
// the deadline and a caller gone, as every layer above does. `look` says
// whether the caller's `cancelled` check (it may cost a system call) is due.
// The deadline is read on the system clock as the caller's own check does
// (a call context counts itself ended once the system clock passed its
// deadline): absl::Now() interpolates between kernel readings and may lag
// it by a little, and a caller ended by its deadline then read as gone
// before it (CANCELLED for DEADLINE_EXCEEDED).
base::Error CallerStopped(const Interrupt& in, bool look) {
  return base::StopError(
      base::StopOf([&] { return absl::FromChrono(std::chrono::system_clock::now()) >= in.deadline; },
                   [&] { return look && in.cancelled && in.cancelled(); }));
}

std::string Field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

// libpq's texts come in lines: a line that goes on indented ("server closed
// the connection unexpectedly\n\tThis probably means …"), or one line per
// address tried. Callers and logs get one line: an indented line joins the
// one before it with a space, other lines are separated by "; ".
std::string OneLine(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const size_t nl = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const bool goes_on = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!out.empty()) out += goes_on ? " " : "; ";
    out += line;
  }
  return out;
}

// libpq's connection failures read "connection to server at … failed: FATAL:  database "x" does not exist";
// keep the server's part so callers see the same text as for other errors.
std::string ConnectionErrorText(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (const char* sev : {"FATAL:  ", "ERROR:  "}) {
    size_t pos = s.rfind(sev);
    if (pos != std::string::npos) return OneLine(s.substr(pos + strlen(sev)));
  }
  return OneLine(s);
}

// Whether `s` has the form of an SQLSTATE: five digits or upper-case
// letters.
bool IsSQLState(std::string_view s) {
  return s.size() == 5 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
         });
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
    e->context = Field(r, PG_DIAG_CONTEXT);
    e->internal_query = Field(r, PG_DIAG_INTERNAL_QUERY);
  }
  if (e->message.empty()) {
    e->message = ConnectionErrorText(r ? PQresultErrorMessage(r) : nullptr);
    if (e->message.empty() && conn) e->message = ConnectionErrorText(PQerrorMessage(conn));
    if (e->message.empty()) e->message = "unknown error";
  }
  // libpq's own texts (no SQLSTATE) may come in several lines.
  if (e->sqlstate.empty()) e->message = OneLine(e->message);
  if (e->severity.empty()) e->severity = "ERROR";
  // libpq's own failures carry no SQLSTATE; with the connection bad, it was
  // never made or it broke.
  e->connection_failed = e->sqlstate.empty() && conn != nullptr && PQstatus(conn) == CONNECTION_BAD;
  return base::Error(std::move(e));
}

const base::Error& ErrConnectionGone() {
  static const base::Error e = base::New("pq: the connection was given up after a statement did not stop");
  return e;
}

// The failure of a statement that went out and got no outcome back.
base::Error Unanswered(base::Error err) { return base::Error(std::make_shared<InDoubtError>(std::move(err))); }

// What a statement's parameters add to the messages that carry them.
size_t ParamBytes(const Params& params) {
  size_t n = 0;
  for (const Param& p : params) n += p ? p->size() : 0;
  return n;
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

bool Unavailable(const base::Error& err) {
  if (base::Is(err, ErrConnectionGone())) return true;
  const Error* e = base::As<Error>(err);
  if (e == nullptr) return false;
  if (e->connection_failed) return true;
  const std::string& s = e->sqlstate;
  return s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03" || s == "53300";
}

bool InDoubt(const base::Error& err) { return base::As<InDoubtError>(err) != nullptr; }

bool RefusedBeforeRunning(const base::Error& err) {
  // The server gives a position in the statement's own text only while it
  // reads that text; what fails inside a function or trigger carries their
  // context, and a position in their query instead.
  const Error* e = base::As<Error>(err);
  return e != nullptr && !e->connection_failed && e->position > 0 && e->context.empty() && e->internal_query.empty();
}

bool RefusedForSlots(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e != nullptr && e->connection_failed && e->sqlstate.starts_with("53");
}

base::Error ConnectionFailure(std::string_view libpq_message, std::string_view database) {
  auto e = std::make_shared<Error>();
  e->connection_failed = true;
  e->database = std::string(database);
  // The server's report as libpq lays it out under PQERRORS_VERBOSE:
  // "<severity>:  <SQLSTATE>: <primary message>" on one line, after libpq's
  // "connection to server at … failed: ". Only the separators and the code
  // are fixed; the words are the server's lc_messages' and libpq's own
  // language. The last such line is the last host's answer.
  std::string_view text = libpq_message;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    for (size_t at = line.find(":  "); at != std::string_view::npos; at = line.find(":  ", at + 1)) {
      const std::string_view code = line.substr(at + 3, 5);
      if (!IsSQLState(code) || line.substr(at + 8, 2) != ": ") continue;
      const std::string_view before = line.substr(0, at);
      const size_t colon = before.rfind(": ");
      e->severity = std::string(colon == std::string_view::npos ? before : before.substr(colon + 2));
      e->sqlstate = std::string(code);
      e->message = std::string(line.substr(at + 10));
      while (!e->message.empty() && (e->message.back() == '\r' || e->message.back() == ' ')) e->message.pop_back();
      break;
    }
  }
  if (e->sqlstate.empty()) {
    e->severity = "FATAL";
    e->message = OneLine(libpq_message);
    if (e->message.empty()) e->message = "unknown error";
  }
  return base::Error(std::move(e));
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
// The caller's stops are base's own (lib/base/stop.h): one value each for
// every layer.
const base::Error& ErrCanceled() { return base::ErrCanceled(); }
const base::Error& ErrDeadlineExceeded() { return base::ErrDeadlineExceeded(); }
std::string TimeoutError::Message() const {
  if (kind == Kind::kLock) {
    return base::Sprintf("pq: waited longer than the lock time-out of %s for a lock another session holds",
                         absl::FormatDuration(after));
  }
  return base::Sprintf("pq: statement time-out of %s exceeded", absl::FormatDuration(after));
}

std::vector<base::Error> TimeoutError::Causes() const {
  if (!cause) return {};
  return {cause};
}

std::string NoSlotError::Message() const {
  return base::Sprintf("%s: no connection came free and the server has no slot for another: %s",
                       ErrDeadlineExceeded().Message(), refusal.Message());
}

std::vector<base::Error> NoSlotError::Causes() const { return {ErrDeadlineExceeded(), refusal}; }

base::Error StatementTimeoutError(absl::Duration d) {
  return base::Error(std::make_shared<TimeoutError>(TimeoutError::Kind::kStatement, d));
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

namespace {

// The connect time-out of a connection being made, as libpq reads its
// connect_timeout: none when zero, negative or absent, at least 2 s.
absl::Duration ConnectTimeout(PGconn* conn) {
  absl::Duration out = absl::InfiniteDuration();
  PQconninfoOption* opts = PQconninfo(conn);
  if (opts == nullptr) return out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    int seconds = 0;
    if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr && base::ParseInt(o->val, &seconds) &&
        seconds > 0) {
      out = absl::Seconds(std::max(seconds, 2));
    }
  }
  PQconninfoFree(opts);
  return out;
}

// Bounds a connection attempt of the pool whose connection string sets no
// connect time-out (connect_timeout=0).
constexpr absl::Duration kAttemptBound = absl::Minutes(1);

base::Error ConnectTimedOut(absl::Duration after) {
  auto e = std::make_shared<Error>();
  e->severity = "FATAL";
  e->message = base::Sprintf("could not connect within the connect time-out of %s", absl::FormatDuration(after));
  e->connection_failed = true;
  return base::Error(std::move(e));
}

// The failure of the attempt on `pc`, from libpq's report of it.
base::Error ConnectFailed(PGconn* pc) {
  const char* db = PQdb(pc);
  return ConnectionFailure(PQerrorMessage(pc), db != nullptr ? db : "");
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& conninfo, const Interrupt& in) {
  std::unique_ptr<Conn> c(new Conn());
  // The connection string comes second, so its own connect_timeout wins.
  const std::string timeout = std::to_string(kDefaultConnectTimeoutSeconds);
  const char* keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), conninfo.c_str(), nullptr};
  // libpq's blocking connect waits out the whole connect time-out whatever
  // the caller's deadline: the handshake is driven here instead, a few polls
  // a second, each step only once its socket is ready.
  c->conn_ = PQconnectStartParams(keywords, values, /*expand_dbname=*/1);
  if (!c->conn_) return base::New("pq: out of memory");
  PGconn* pc = C(c->conn_);
  if (PQstatus(pc) == CONNECTION_BAD) return ConnectFailed(pc);
  // A refusal's SQLSTATE reaches the caller only inside libpq's text, and
  // only in this form (ConnectionFailure reads it); the server's words are
  // in its own language. Statements go back to the usual form below.
  PQsetErrorVerbosity(pc, PQERRORS_VERBOSE);
  const absl::Duration limit = ConnectTimeout(pc);
  const absl::Time start = absl::Now();
  const absl::Time give_up = limit == absl::InfiniteDuration() ? absl::InfiniteFuture() : start + limit;
  absl::Time check_caller = start + kCallerCheckInterval;
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK;) {
    if (st == PGRES_POLLING_FAILED) return ConnectFailed(pc);
    const absl::Time now = absl::Now();
    const bool look = now >= check_caller;
    if (look) check_caller = now + kCallerCheckInterval;
    if (base::Error stop = CallerStopped(in, look)) return stop;
    if (now >= give_up) return ConnectTimedOut(limit);
    const absl::Time wake = std::min({in.deadline, give_up, now + kCallerCheckInterval});
    const int ms = static_cast<int>(std::clamp<int64_t>(absl::ToInt64Milliseconds(wake - now), 1, 100));
    // The socket may change from one step to the next (another address).
    pollfd p{PQsocket(pc), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (p.fd < 0) return ConnectFailed(pc);
    if (poll(&p, 1, ms) <= 0) continue;
    st = PQconnectPoll(pc);
  }
  PQsetErrorVerbosity(pc, PQERRORS_DEFAULT);
  // Sends queue in libpq and go out as the socket takes them (Await), so no
  // send waits for a server that stopped reading.
  if (PQsetnonblocking(pc, 1) != 0) return ServerError(nullptr, pc);
  // Literals in generated SQL assume standard strings; never trust a server or
  // role default here. A server that froze right after the handshake costs
  // no more than connecting may.
  const absl::Duration left = give_up == absl::InfiniteFuture() ? absl::Seconds(kDefaultConnectTimeoutSeconds)
                                                                : std::max(give_up - absl::Now(), absl::Milliseconds(1));
  auto set = c->Exec("SET standard_conforming_strings = on", {},
                     Interrupt{.deadline = in.deadline, .cancelled = in.cancelled, .timeout = left});
  if (!set.ok()) {
    if (base::As<TimeoutError>(set.error()) != nullptr) return ConnectTimedOut(limit);
    // Nothing was written yet: the doubt does not matter to the caller.
    const auto* doubt = dynamic_cast<const InDoubtError*>(set.error().get());
    return doubt != nullptr ? doubt->cause : set.error();
  }
  c->created_ = c->last_used_ = absl::Now();
  static std::atomic<uint64_t> serials{0};
  c->serial_ = ++serials;
  c->pid_ = PQbackendPID(pc);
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
  answered_ = last_used_;
  ExecStatusType st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) return ServerError(r.get(), C(conn_));
  Rows rows;
  int nf = PQnfields(r.get()), nt = PQntuples(r.get());
  rows.names_.reserve(nf);
  for (int f = 0; f < nf; ++f) rows.names_.emplace_back(PQfname(r.get(), f));
  rows.cells_.resize(nt);
  size_t widest = 0;  // each row came as one message
  for (int t = 0; t < nt; ++t) {
    auto& row = rows.cells_[t];
    row.resize(nf);
    size_t bytes = 0;
    for (int f = 0; f < nf; ++f) {
      if (!PQgetisnull(r.get(), t, f)) {
        row[f].emplace(PQgetvalue(r.get(), t, f), PQgetlength(r.get(), t, f));
        bytes += row[f]->size();
      }
    }
    widest = std::max(widest, bytes);
  }
  Passed(widest);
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

namespace {

// At most this many cancellation requests wait for their servers at once;
// beyond it a statement is only given up after the grace.
constexpr int kMaxCancelsInFlight = 8;
std::atomic<int> cancels_in_flight{0};

// Asks the server to cancel what `conn` runs. libpq's request connects anew
// and waits for the server, which may be frozen: it runs on a thread of its
// own, and the statement's caller waits only the grace. The notification
// (none when no request went out) fires once the server has taken the
// request: until then the signal it sends may still be on its way and
// would stop whatever the connection runs next.
std::shared_ptr<absl::Notification> RequestCancel(PGconn* conn) {
  if (cancels_in_flight.fetch_add(1) >= kMaxCancelsInFlight) {
    cancels_in_flight.fetch_sub(1);
    return nullptr;
  }
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) {
    cancels_in_flight.fetch_sub(1);
    return nullptr;
  }
  auto done = std::make_shared<absl::Notification>();
  std::thread([cancel, done] {
    char err[256];
    (void)PQcancel(cancel, err, sizeof err);
    PQfreeCancel(cancel);
    cancels_in_flight.fetch_sub(1);
    done->Notify();
  }).detach();
  return done;
}

bool Succeeded(const PGresult* r) {
  ExecStatusType st = PQresultStatus(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
}

}  // namespace

void Conn::Abandon() {
  if (conn_ != nullptr) PQfinish(C(conn_));
  conn_ = nullptr;
}

bool Conn::EndedWhileIdle() {
  if (Bad()) return true;
  pollfd p{PQsocket(C(conn_)), POLLIN, 0};
  // Nothing was asked, yet the server spoke (these connections listen for
  // nothing): a termination notice or the connection's end. Reading it may
  // not yet show the close, so it is never trusted again.
  return poll(&p, 1, 0) != 0;
}

base::Result<Rows> Conn::Await(const Interrupt& in, int* nparams) {
  PGconn* c = C(conn_);
  const absl::Time sent = absl::Now();
  const absl::Time timeout_at =
      in.timeout == absl::InfiniteDuration() ? absl::InfiniteFuture() : sent + in.timeout;
  // Why the statement was asked to stop, and when its server has had its
  // grace: kept across the waits of one pipeline, since the server sends
  // an earlier message's answer (a Parse's) only with a later one's, so the
  // stop may happen while an earlier answer is awaited.
  base::Error& stop = stop_;
  absl::Time& give_up = give_up_;
  std::shared_ptr<absl::Notification> cancel_sent;
  // The caller's check may cost a system call (a look at its own socket; the
  // pool looked just before the statement went out): it is made a few times
  // a second, the first time once a wait has passed without the answer.
  absl::Time check_caller = sent + kCallerCheckInterval;
  // The connection does not block on sending (Open): what the socket did
  // not take yet goes out in this loop, so a server that stopped reading
  // holds a large statement no longer than a small one. Mostly libpq sent
  // it all already and this costs no system call.
  int unsent = PQflush(c);
  // The answer is waited for before it is read: a read right after sending
  // would mostly find nothing.
  while (unsent > 0 || PQisBusy(c)) {
    const absl::Time now = absl::Now();
    if (!stop) {
      const bool look = now >= check_caller;
      if (look) check_caller = now + kCallerCheckInterval;
      stop = CallerStopped(in, look);
      if (!stop && now >= timeout_at) stop = StatementTimeoutError(in.timeout);
      if (stop && unsent > 0) {
        // The statement's last message (its sync) never went out, so the
        // server cannot have completed it: closing the connection ends it,
        // and there is nothing to cancel.
        Abandon();
        return stop;
      }
      if (stop) {
        cancel_sent = RequestCancel(c);
        // The grace counts from when the stop was due, not from when this
        // loop woke to notice it.
        give_up = std::min({now, in.deadline, timeout_at}) + kCancelGrace - kAnswerReserve;
      }
    } else if (now >= give_up) {
      // The server did not answer: the connection cannot be trusted any more.
      Abandon();
      return Unanswered(stop);
    }
    absl::Time wake = std::min({give_up, in.deadline, timeout_at, now + kCallerCheckInterval});
    if (in.cancelled && !stop) wake = std::min(wake, check_caller);
    int ms = static_cast<int>(std::clamp<int64_t>(absl::ToInt64Milliseconds(wake - now), 1, 100));
    pollfd p{PQsocket(c), static_cast<short>(POLLIN | (unsent > 0 ? POLLOUT : 0)), 0};
    poll(&p, 1, ms);
    // Reading first: a server that answers while it still receives (a
    // notice) must not fill its own send buffer waiting for this side.
    if (!PQconsumeInput(c)) break;
    if (unsent > 0 && (unsent = PQflush(c)) < 0) break;
  }
  // Every result of the statement is read; its outcome is the first failure
  // or else the last result.
  base::Error failed;
  PGresult* last = nullptr;
  while (PGresult* r = PQgetResult(c)) {
    if (!Succeeded(r)) {
      if (!failed) failed = ServerError(r, c);
      PQclear(r);
      continue;
    }
    if (last != nullptr) PQclear(last);
    last = r;
  }
  base::Result<Rows> out = [&]() -> base::Result<Rows> {
    if (!failed && last != nullptr) {
      if (nparams != nullptr) *nparams = PQnparams(last);
      return Collect(last);
    }
    if (last != nullptr) PQclear(last);
    if (!failed) failed = ServerError(nullptr, c);
    // The cancellation this side asked for reads as why it was asked. Even
    // a statement the server reports cancelled may have committed first (a
    // cancel only interrupts what still runs), so the outcome is in doubt,
    // as it is when the connection broke before the answer.
    if (stop && (SQLState(failed) == "57014" || Bad())) return Unanswered(stop);
    if (Bad()) return Unanswered(failed);
    return failed;
  }();
  // The connection runs nothing more until the server has taken the
  // cancellation (it may have answered before the request reached it); one
  // it did not take within the grace could still stop a later statement.
  if (cancel_sent != nullptr && !cancel_sent->WaitForNotificationWithDeadline(give_up)) Abandon();
  return out;
}

base::Result<Rows> Conn::WithLockTimeout(const Interrupt& in, const std::function<base::Result<Rows>()>& run) {
  if (in.lock_timeout == absl::InfiniteDuration()) return run();
  // At least a millisecond: zero would mean no limit to the server.
  const int64_t ms = std::max<int64_t>(1, absl::ToInt64Milliseconds(in.lock_timeout));
  BASE_RETURN_IF_ERROR(Exec(base::Sprintf("SET lock_timeout = %d", ms), {}, in).error());
  base::Result<Rows> r = run();
  const bool nothing_sent = nothing_sent_;
  // The reset is owed whatever became of the statement or its caller.
  if (!Exec("RESET lock_timeout", {}, Interrupt{.timeout = kCancelGrace}).ok()) Abandon();
  nothing_sent_ = nothing_sent;
  // 55P03: the server gave up waiting for the lock.
  if (!r.ok() && SQLState(r.error()) == "55P03") {
    return base::Error(std::make_shared<TimeoutError>(TimeoutError::Kind::kLock, in.lock_timeout, r.error()));
  }
  return r;
}

base::Result<Rows> Conn::Exec(std::string_view sql, const Params& params, const Interrupt& in) {
  nothing_sent_ = false;
  NewRound();
  BASE_RETURN_IF_ERROR(RefuseNUL(sql, params));
  if (conn_ == nullptr) return ErrConnectionGone();
  PGconn* c = C(conn_);
  std::string text(sql);
  Passed(text.size() + ParamBytes(params));
  auto send_failed = [&] {
    nothing_sent_ = true;
    return ServerError(nullptr, c);
  };
  if (params.empty() && MayReferenceParams(sql)) {
    if (!PQsendPrepare(c, "", text.c_str(), 0, nullptr)) return send_failed();
    BASE_RETURN_IF_ERROR(Await(in).error());
    if (!PQsendDescribePrepared(c, "")) return ServerError(nullptr, c);
    int nparams = 0;
    BASE_RETURN_IF_ERROR(Await(in, &nparams).error());
    if (nparams > 0) {
      auto e = std::make_shared<Error>();
      e->severity = "ERROR";
      e->sqlstate = "42P02";
      e->message = "there is no parameter $1";
      return base::Error(std::move(e));
    }
    if (!PQsendQueryPrepared(c, "", 0, nullptr, nullptr, nullptr, 0)) return ServerError(nullptr, c);
    return Await(in);
  }
  auto values = ParamPointers(params);
  if (!PQsendQueryParams(c, text.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr, nullptr,
                         0)) {
    return send_failed();
  }
  return Await(in);
}

base::Error Conn::Prepare(const Stmt& stmt, const Interrupt& in) {
  nothing_sent_ = false;
  NewRound();
  BASE_RETURN_IF_ERROR(RefuseNUL(stmt.sql(), {}));
  if (conn_ == nullptr) return ErrConnectionGone();
  Passed(stmt.sql().size());
  if (!PQsendPrepare(C(conn_), stmt.name().c_str(), stmt.sql().c_str(), 0, nullptr)) {
    nothing_sent_ = true;
    return ServerError(nullptr, C(conn_));
  }
  BASE_RETURN_IF_ERROR(Await(in).error());
  prepared_.push_back(stmt.name());
  return base::Error();
}

base::Result<Rows> Conn::ExecPrepared(const Stmt& stmt, const Params& params, const Interrupt& in) {
  nothing_sent_ = false;
  NewRound();
  BASE_RETURN_IF_ERROR(RefuseNUL({}, params));
  // A statement new to this connection is prepared in the same round trip.
  if (!Has(stmt.name())) return Pipelined({}, &stmt, {}, params, in);
  if (conn_ == nullptr) return ErrConnectionGone();
  Passed(ParamBytes(params));
  auto values = ParamPointers(params);
  if (!PQsendQueryPrepared(C(conn_), stmt.name().c_str(), static_cast<int>(params.size()), values.data(), nullptr,
                           nullptr, 0)) {
    // Nothing of the execution went out (a preparation just before it only
    // named the statement on this connection).
    nothing_sent_ = true;
    return ServerError(nullptr, C(conn_));
  }
  return Await(in);
}

base::Result<Rows> Conn::Pipelined(const std::string& begin, const Stmt* stmt, std::string_view sql,
                                     const Params& params, const Interrupt& in) {
  nothing_sent_ = false;
  NewRound();
  BASE_RETURN_IF_ERROR(RefuseNUL(stmt != nullptr ? std::string_view() : sql, params));
  if (conn_ == nullptr) return ErrConnectionGone();
  PGconn* c = C(conn_);
  const bool prepare = stmt != nullptr && !Has(stmt->name());
  const std::string text(stmt != nullptr ? std::string_view() : sql);
  const auto values = ParamPointers(params);
  const int n = static_cast<int>(params.size());
  // libpq keeps the messages until the sync, which sends them together.
  Passed(begin.size() + (prepare ? stmt->sql().size() : 0) + text.size() + ParamBytes(params));
  const bool queued =
      PQenterPipelineMode(c) == 1 &&
      (begin.empty() || PQsendQueryParams(c, begin.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) &&
      (!prepare || PQsendPrepare(c, stmt->name().c_str(), stmt->sql().c_str(), 0, nullptr)) &&
      (stmt != nullptr
           ? PQsendQueryPrepared(c, stmt->name().c_str(), n, values.data(), nullptr, nullptr, 0)
           : PQsendQueryParams(c, text.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0)) &&
      PQpipelineSync(c) == 1;
  if (!queued) {
    // Whatever reached the server ran in a transaction that can never
    // commit (no COMMIT, or no sync, went out) and ends with the connection.
    nothing_sent_ = true;
    base::Error err = ServerError(nullptr, c);
    Abandon();
    return err;
  }
  // The outcome is the first failure (a statement after a failed one is
  // only reported aborted), or else the statement's result.
  base::Error failed;
  if (!begin.empty()) failed = Await(in).error();
  if (prepare && conn_ != nullptr) {
    base::Result<Rows> prepared = Await(in);
    if (prepared.ok()) prepared_.push_back(stmt->name());
    if (!failed) failed = prepared.error();
  }
  base::Result<Rows> r = conn_ != nullptr ? Await(in) : base::Result<Rows>(failed);
  if (!failed) failed = r.error();
  if (conn_ != nullptr && !EndPipeline()) Abandon();
  if (failed) return failed;
  return r;
}

bool Conn::EndPipeline() {
  PGconn* c = C(conn_);
  // The sync's answer follows the last statement's at once.
  const absl::Time give_up = absl::Now() + kCancelGrace;
  for (int empty = 0; empty < 2;) {
    while (PQisBusy(c)) {
      const absl::Time now = absl::Now();
      if (now >= give_up) return false;
      pollfd p{PQsocket(c), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::clamp<int64_t>(absl::ToInt64Milliseconds(give_up - now), 1, 100)));
      if (!PQconsumeInput(c)) return false;
    }
    PGresult* r = PQgetResult(c);
    if (r == nullptr) {
      ++empty;
      continue;
    }
    const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
    PQclear(r);
    if (sync) return PQexitPipelineMode(c) == 1;
  }
  return false;
}

// ---- the server's slots ----

namespace {

// A ceiling that leaves others a quarter of `free`, at least 2 slots (another
// session of the same role, a psql or a migration tool, still gets in), and
// is never below 1.
int CeilingFor(int free) { return std::max(1, free - std::max(2, free / 4)); }

// Reads ServerSlots with `exec` (one statement), counting neither the
// reading session nor those of `own` (the server processes of the reading
// pool). Superusers are bound by neither connection limit. Every client
// session takes a slot (background workers have slots of their own): a
// session of another role shows a role that is not a superuser no
// backend_type, so one attached to a database counts as a client's (a
// background worker's does too, for the moment it runs); the server's own
// processes are attached to none.
template <class Exec>
base::Result<ServerSlots> ReadSlots(const Exec& exec, const std::vector<int>& own) {
  std::vector<std::optional<std::string>> pids;
  for (int pid : own) pids.push_back(std::to_string(pid));
  BASE_ASSIGN_OR_RETURN(
      Rows r, exec("SELECT current_setting('max_connections')::int, "
                   "current_setting('superuser_reserved_connections')::int + "
                   "coalesce(current_setting('reserved_connections', true)::int, 0), "
                   "count(a.pid), "
                   "CASE WHEN r.rolsuper THEN -1 ELSE r.rolconnlimit END, "
                   "count(a.pid) FILTER (WHERE a.usesysid = r.oid), "
                   "CASE WHEN r.rolsuper THEN -1 ELSE d.datconnlimit END, "
                   "count(a.pid) FILTER (WHERE a.datid = d.oid) "
                   "FROM pg_catalog.pg_roles r CROSS JOIN pg_catalog.pg_database d "
                   "LEFT JOIN pg_catalog.pg_stat_activity a "
                   "ON (a.backend_type = 'client backend' OR (a.backend_type IS NULL AND a.datid IS NOT NULL)) "
                   "AND a.pid <> pg_backend_pid() AND a.pid <> ALL($1::int[]) "
                   "WHERE r.rolname = current_user AND d.datname = current_database() "
                   "GROUP BY r.rolsuper, r.rolconnlimit, d.datconnlimit",
                   Params{ArrayLiteral(pids)}));
  if (r.size() != 1 || r.columns() != 7) return base::New("pq: the server's connection settings could not be read");
  ServerSlots out;
  int* fields[] = {&out.max_connections, &out.reserved,       &out.others,         &out.role_limit,
                   &out.role_others,     &out.database_limit, &out.database_others};
  for (size_t i = 0; i < std::size(fields); ++i) {
    BASE_ASSIGN_OR_RETURN(int64_t v, r.Int64(0, i));
    *fields[i] = static_cast<int>(std::clamp<int64_t>(v, -1, INT32_MAX));
  }
  return out;
}

}  // namespace

int ServerSlots::Free() const {
  int free = max_connections - reserved - others;
  if (role_limit >= 0) free = std::min(free, role_limit - role_others);
  if (database_limit >= 0) free = std::min(free, database_limit - database_others);
  return std::max(free, 0);
}

int ServerSlots::Ceiling() const { return CeilingFor(Free()); }

std::string ServerSlots::Describe() const {
  std::string out = base::Sprintf("the server has %d slots, %d reserved, %d held by other sessions", max_connections,
                                  reserved, others);
  if (role_limit >= 0) out += base::Sprintf(", the role's limit %d with %d open", role_limit, role_others);
  if (database_limit >= 0) {
    out += base::Sprintf(", the database's limit %d with %d open", database_limit, database_others);
  }
  return out;
}

base::Result<ServerSlots> ReadServerSlots(Pool& pool, const Interrupt& in) {
  return ReadSlots([&](std::string_view sql, const Params& params) { return pool.Exec(sql, params, in); },
                   pool.Pids());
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
  if (auto pid = pids_.find(conn->pid_); pid != pids_.end()) pids_.erase(pid);
  for (const std::string& name : conn->prepared_) {
    auto it = stmts_.find(name);
    if (it == stmts_.end()) continue;
    if (--it->second.conns <= 0 && it->second.closed) stmts_.erase(it);
  }
  --open_;
  conn.reset();
  // A slot of ours came free on the server: a caller waiting for one need
  // not wait out the spacing of attempts after a refusal.
  if (refused_) retry_at_ = absl::InfinitePast();
  cv_.Signal();
}

namespace {
// The serial of the connection this thread last gave back to a pool.
thread_local uint64_t tLastReleased = 0;
}  // namespace

base::Result<std::unique_ptr<Conn>> Pool::Acquire(const Interrupt& in, bool wait) {
  std::vector<std::string> drop;
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, take(&drop, in, wait));
  if (c == nullptr) return c;
  // The connection is the caller's alone: the round trips run without the
  // pool's lock. A failure leaves an unused name on the server, or the
  // connection bad: then nothing of the caller's went out, and it is told
  // why it stopped (its deadline or departure) rather than handed a
  // connection that can run nothing.
  for (const std::string& name : drop) {
    base::Result<Rows> dropped = c->Exec("DEALLOCATE " + QuoteIdentifier(name), {}, in);
    if (dropped.ok() || !c->Bad()) continue;
    base::Error stop = CallerStopped(in, /*look=*/true);
    Release(std::move(c));
    if (stop) return stop;
    // The drop, not the caller's statement, is what may not have finished.
    if (const auto* unanswered = base::As<InDoubtError>(dropped.error())) return unanswered->cause;
    return dropped.error();
  }
  return c;
}

base::Result<Rows> Pool::WithConn(const Interrupt& in, const std::function<base::Result<Rows>(Conn&)>& run) {
  for (int attempt = 0;; ++attempt) {
    BASE_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, Acquire(in));
    base::Result<Rows> r = run(*c);
    // A connection that failed before anything was sent (the server had
    // ended it) leaves nothing done: once more on a fresh one.
    const bool again = !r.ok() && c->nothing_sent_ && attempt == 0;
    Release(std::move(c));
    if (!again) return r;
  }
}

base::Result<std::unique_ptr<Conn>> Pool::take(std::vector<std::string>* drop, const Interrupt& in, bool wait) {
  absl::Time wait_start = absl::InfinitePast();
  // How many failures counted when this caller came (a later one is news to
  // it), and until when it waits for an attempt that looks for a server
  // known down.
  int64_t failures_seen = -1;
  int64_t refusals_seen = -1;
  absl::Time probe_wait_end = absl::InfiniteFuture();
  while (true) {
    // The caller's check and the look at an idle connection's socket are
    // system calls: both are made outside the lock, which every request
    // takes twice.
    if (base::Error stop = CallerStopped(in, /*look=*/true)) {
      absl::MutexLock lock(&mu_);
      return StoppedWaiting(std::move(stop));
    }
    std::unique_ptr<Conn> c;
    {
      absl::MutexLock lock(&mu_);
      if (closed_) return ErrClosed();
      const absl::Time now = absl::Now();
      if (now >= in.deadline) return StoppedWaiting(ErrDeadlineExceeded());
      if (failures_seen < 0) failures_seen = failures_;
      if (refusals_seen < 0) refusals_seen = refusals_;
      c = popIdle(now, drop);
      if (c == nullptr && !wait) return std::unique_ptr<Conn>();
      if (c == nullptr) {
        // An attempt failed while this caller waited, and nothing answered
        // since: it gets that failure.
        if (health_ != PoolHealth::kUp && failures_ != failures_seen) return down_;
        // Refused for lack of slots while this caller waited, and no
        // connection of the pool can come back (it holds none): nothing to
        // wait for but other clients, so the refusal is told now.
        if (refused_ && refusals_ != refusals_seen && open_ == connecting_) return refused_;
        absl::Time wake = std::min(in.deadline, now + absl::Milliseconds(100));
        if (options_.max_open > 0 && open_ >= options_.max_open) {
          if (wait_start == absl::InfinitePast()) wait_start = now;
          // Others may have left since the ceiling was read: a connection
          // beyond it reads the slots again, and serves if they allow it.
          if (following_ && connecting_ == 0 && now >= recheck_at_) StartConnecting(/*beyond=*/true);
          // Woken by a returned connection, or to look at the caller again.
          cv_.WaitWithDeadline(&mu_, wake);
          continue;
        }
        // Up: no more attempts than callers waiting for one, and a few at
        // most. Down: this caller's attempt looks for the server's return;
        // while one does, others wait for it a moment and are then told the
        // last failure. An attempt belongs to the pool: this caller may
        // leave at its deadline, the attempt goes on.
        switch (health_) {
          case PoolHealth::kUp:
            probe_wait_end = absl::InfiniteFuture();
            if (refused_) {
              // No slot for another connection: the caller waits for one of
              // ours to come back, while one attempt at a time, spaced out,
              // looks for a slot another client gave up.
              if (connecting_ == 0 && now >= retry_at_) {
                StartConnecting();
              } else if (connecting_ == 0) {
                wake = std::min(wake, retry_at_);
              }
            } else if (connecting_ < kMaxConnecting && connecting_ <= waiting_) {
              StartConnecting();
            }
            break;
          case PoolHealth::kDown:
            StartConnecting();
            break;
          case PoolHealth::kProbing:
            if (probe_wait_end == absl::InfiniteFuture()) probe_wait_end = now + kProbeWait;
            if (now >= probe_wait_end) return down_;
            wake = std::min(wake, probe_wait_end);
            break;
        }
        ++waiting_;
        cv_.WaitWithDeadline(&mu_, wake);
        --waiting_;
        continue;
      }
      if (wait_start != absl::InfinitePast()) {
        ++wait_count_;
        wait_duration_ += absl::Now() - wait_start;
        wait_start = absl::InfinitePast();
      }
    }
    // A connection the server ended while it was idle (a restart) would
    // fail its next statement: dropped here instead.
    if (c->EndedWhileIdle()) {
      absl::MutexLock lock(&mu_);
      drop->clear();
      Discard(std::move(c));
      // The server may have restarted with other settings.
      slots_stale_ = true;
      continue;
    }
    return c;
  }
}

base::Error Pool::StoppedWaiting(base::Error stop) {
  if (refused_ && base::Is(stop, ErrDeadlineExceeded())) {
    return base::Error(std::make_shared<NoSlotError>(refused_));
  }
  return stop;
}

void Pool::StartConnecting(bool beyond) {
  ++open_;
  ++connecting_;
  if (health_ == PoolHealth::kDown) health_ = PoolHealth::kProbing;
  std::weak_ptr<Pool> self = weak_from_this();
  const absl::Time began = absl::Now();
  const bool read = following_ && (beyond || slots_stale_);
  if (read) {
    slots_stale_ = false;
    recheck_at_ = began + kSlotsRecheck;
  }
  try {
    std::thread([self, conninfo = conninfo_, began, beyond, read] {
      // Nobody's deadline stops the attempt: a handshake given up half way
      // leaves a dead connection in the server's queue, which it must still
      // take (a process forked for each) once it can. A connection string
      // without a connect time-out still gets one here.
      auto opened = Conn::Open(conninfo, Interrupt{.deadline = absl::Now() + kAttemptBound});
      if (!opened.ok() && base::Is(opened.error(), ErrDeadlineExceeded())) opened = ConnectTimedOut(kAttemptBound);
      std::shared_ptr<Pool> pool = self.lock();
      if (pool == nullptr) return;
      std::optional<base::Result<ServerSlots>> slots;
      if (read && opened.ok()) {
        slots = ReadSlots(
            [&](std::string_view sql, const Params& params) {
              return (*opened)->Exec(sql, params, Interrupt{.timeout = absl::Seconds(kDefaultConnectTimeoutSeconds)});
            },
            pool->Pids());
      }
      pool->Connected(std::move(opened), began, beyond, std::move(slots));
    }).detach();
  } catch (const std::system_error& e) {
    if (read) slots_stale_ = true;
    --open_;
    --connecting_;
    down_ = base::Errorf("pq: could not start a connection attempt: %s", e.what());
    ++failures_;
    health_ = connecting_ > 0 ? PoolHealth::kProbing : PoolHealth::kDown;
  }
}

void Pool::Answered(absl::Time at) {
  if (at <= last_answer_) return;
  last_answer_ = at;
  if (health_ == PoolHealth::kUp) return;
  health_ = PoolHealth::kUp;
  down_ = base::Error();
  // Callers waiting for the probe may make attempts of their own now.
  cv_.SignalAll();
}

void Pool::Connected(base::Result<std::unique_ptr<Conn>> opened, absl::Time began, bool beyond,
                     std::optional<base::Result<ServerSlots>> slots) {
  std::optional<CeilingNews> news;
  {
    absl::MutexLock lock(&mu_);
    --connecting_;
    if (opened.ok()) {
      Answered(absl::Now());
      std::unique_ptr<Conn> c = std::move(opened).value();
      pids_.insert(c->pid_);
      if (slots.has_value() && slots->ok()) {
        news = FitTo((*slots)->Ceiling(), (*slots)->Describe());
      } else if (slots.has_value()) {
        slots_stale_ = true;  // read by the next connection made
      }
      // A waiting caller takes it even past the idle limit, not past the
      // ceiling (a connection made only to read the slots, which left no
      // room for it).
      if (closed_ || (options_.max_open > 0 && open_ > options_.max_open) ||
          (waiting_ == 0 && static_cast<int>(idle_.size()) >= MaxIdle())) {
        Discard(std::move(c));
      } else {
        // Only a connection made for callers and kept for them ends a
        // refusal: one closed at once (past a ceiling the refusal lowered)
        // or made beyond the ceiling to read the slots (kept when the new
        // ceiling has room for it, which the attempts for callers then
        // bear out) leaves waiting callers the reason the server gave.
        if (!beyond) {
          refused_ = base::Error();
          retry_after_ = kSlotRetryFirst;
        }
        idle_.push_back(std::move(c));
        cv_.SignalAll();
      }
    } else if (RefusedForSlots(opened.error())) {
      --open_;
      // The server answered (it is up) and has no slot for another
      // connection now: callers wait for ours to come back, and the next
      // attempt waits a little, longer while refusals repeat.
      const absl::Time now = absl::Now();
      Answered(now);
      if (refused_) retry_after_ = std::min(retry_after_ * 2, kSlotRetryMost);
      refused_ = opened.error();
      ++refusals_;
      retry_at_ = now + retry_after_;
      // Refused below a ceiling that follows the server: the server has
      // room for the connections the pool holds and no more, so the ceiling
      // leaves others their margin of those (a connection beyond the
      // ceiling shows nothing of the kind).
      const int held = open_ - connecting_;
      if (following_ && !beyond && held > 0) {
        news = FitTo(CeilingFor(held),
                     base::Sprintf("the server refused another connection while the pool held %d", held));
      }
      slots_stale_ = true;
      cv_.SignalAll();
    } else {
      --open_;
      // An attempt begun before the server last answered tells nothing new
      // (it was made while the server was away, or waited in its queue).
      if (began > last_answer_) {
        down_ = opened.error();
        ++failures_;
        health_ = PoolHealth::kDown;
      }
      if (health_ != PoolHealth::kUp) health_ = connecting_ > 0 ? PoolHealth::kProbing : PoolHealth::kDown;
      // The server may come back with other settings.
      slots_stale_ = true;
      cv_.SignalAll();
    }
  }
  TellCeiling(news);
}

std::optional<Pool::CeilingNews> Pool::FitTo(int ceiling, std::string why) {
  // A fixed ceiling set meanwhile wins.
  if (!following_ || ceiling == options_.max_open) return std::nullopt;
  options_.max_open = ceiling;
  while (open_ > ceiling && !idle_.empty()) {
    std::unique_ptr<Conn> c = std::move(idle_.front());
    idle_.pop_front();
    Discard(std::move(c));
  }
  cv_.SignalAll();
  return CeilingNews{ceiling, std::move(why)};
}

void Pool::TellCeiling(const std::optional<CeilingNews>& news) {
  if (!news.has_value()) return;
  std::function<void(int, const std::string&)> tell;
  {
    absl::MutexLock lock(&mu_);
    tell = ceiling_changed_;
  }
  if (tell) tell(news->ceiling, news->why);
}

std::vector<int> Pool::Pids() const {
  absl::MutexLock lock(&mu_);
  return std::vector<int>(pids_.begin(), pids_.end());
}

base::Result<ServerSlots> Pool::FollowServerSlots(std::function<void(int ceiling, const std::string& why)> changed,
                                                  const Interrupt& in) {
  {
    absl::MutexLock lock(&mu_);
    following_ = true;
    ceiling_changed_ = std::move(changed);
  }
  base::Result<ServerSlots> slots = ReadServerSlots(*this, in);
  std::optional<CeilingNews> news;
  {
    absl::MutexLock lock(&mu_);
    recheck_at_ = absl::Now() + kSlotsRecheck;
    if (slots.ok()) {
      news = FitTo(slots->Ceiling(), slots->Describe());
    } else {
      slots_stale_ = true;
    }
  }
  TellCeiling(news);
  return slots;
}

std::unique_ptr<Conn> Pool::popIdle(absl::Time now, std::vector<std::string>* drop) {
  while (!idle_.empty()) {
    // The connection this thread returned last if it is idle, else the one
    // returned last: a thread that runs statement after statement keeps the
    // same connection (and its server process), as a client with a
    // connection of its own would, instead of waking a different server
    // process each time. With many threads at once the pairs stay stable, and
    // the kernel keeps each thread and its server process on nearby CPUs.
    auto mine = std::find_if(idle_.rbegin(), idle_.rend(),
                             [](const std::unique_ptr<Conn>& c) { return c->serial_ == tLastReleased; });
    auto pick = mine == idle_.rend() ? std::prev(idle_.end()) : std::prev(mine.base());
    std::unique_ptr<Conn> c = std::move(*pick);
    idle_.erase(pick);
    bool expired_life = options_.conn_max_lifetime > absl::ZeroDuration() &&
                        now - c->created_ >= options_.conn_max_lifetime;
    bool expired_idle = options_.conn_max_idle_time > absl::ZeroDuration() &&
                        now - c->last_used_ >= options_.conn_max_idle_time;
    if (expired_life || expired_idle) {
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
    return c;
  }
  return nullptr;
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  absl::MutexLock lock(&mu_);
  if (closed_ || conn->Bad()) {
    // A connection lost to the server: it may have restarted with other
    // settings.
    if (!closed_) slots_stale_ = true;
    Discard(std::move(conn));
    return;
  }
  // Past a ceiling that was lowered while it was out.
  if (options_.max_open > 0 && open_ > options_.max_open) {
    Discard(std::move(conn));
    return;
  }
  // A connection that served a statement shows the server up, whatever
  // attempts to connect found meanwhile.
  Answered(conn->answered_);
  // A connection left inside a transaction (a failed rollback) is unusable.
  if (PQtransactionStatus(C(conn->conn_)) != PQTRANS_IDLE) {
    Discard(std::move(conn));
    return;
  }
  // libpq's buffers never shrink: memory that one large message took would
  // stay with the idle connection until it closes.
  if (conn->largest_message_ > kMaxKeptBufferBytes) {
    ++large_buffers_closed_;
    Discard(std::move(conn));
    return;
  }
  if (static_cast<int>(idle_.size()) >= MaxIdle()) {
    ++max_idle_closed_;
    Discard(std::move(conn));
    return;
  }
  tLastReleased = conn->serial_;
  idle_.push_back(std::move(conn));
  cv_.Signal();
}

int Pool::MaxIdle() const {
  int max_idle = options_.max_idle < 0 ? 0 : options_.max_idle;
  if (options_.max_open > 0 && max_idle > options_.max_open) max_idle = options_.max_open;
  return max_idle;
}

base::Result<Rows> Pool::Exec(std::string_view sql, const Params& params, const Interrupt& in) {
  return WithConn(in, [&](Conn& c) { return c.WithLockTimeout(in, [&] { return c.Exec(sql, params, in); }); });
}

base::Result<Rows> Pool::ExecAside(std::string_view sql, const Params& params, const Interrupt& in) {
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, Acquire(in, /*wait=*/false));
  if (c == nullptr) {
    // Beyond the ceiling for a moment: it leaves others more than one slot.
    BASE_ASSIGN_OR_RETURN(std::unique_ptr<Conn> own, Conn::Open(conninfo_, in));
    return own->Exec(sql, params, in);
  }
  base::Result<Rows> r = c->Exec(sql, params, in);
  Release(std::move(c));
  return r;
}

base::Result<std::shared_ptr<Stmt>> Pool::Prepare(std::string_view sql, const Interrupt& in) {
  {
    absl::MutexLock lock(&mu_);
    if (closed_) return ErrClosed();
  }
  std::string name = "tessaro_stmt_" + std::to_string(next_stmt_.fetch_add(1));
  std::shared_ptr<Stmt> stmt(new Stmt(shared_from_this(), std::string(sql), name));
  // Prepare once now so that syntax errors surface here, as callers expect.
  base::Result<Rows> prepared = WithConn(in, [&](Conn& c) -> base::Result<Rows> {
    BASE_RETURN_IF_ERROR(c.Prepare(*stmt, in));
    absl::MutexLock lock(&mu_);
    ++stmts_[name].conns;
    return Rows();
  });
  if (!prepared.ok()) {
    stmt->closed_ = true;  // nothing to drop on the server
    return prepared.error();
  }
  return stmt;
}

base::Result<Rows> Pool::RunStmt(const Stmt& stmt, const Params& params, const Interrupt& in) {
  if (stmt.closed()) return ErrStmtClosed();
  return WithConn(in, [&](Conn& c) {
    bool had = c.Has(stmt.name());
    auto r = c.WithLockTimeout(in, [&] { return c.ExecPrepared(stmt, params, in); });
    if (!had && c.Has(stmt.name())) {
      absl::MutexLock lock(&mu_);
      StmtEntry& e = stmts_[stmt.name()];
      ++e.conns;
      if (e.closed) c.closedSeen_ = -1;  // closed meanwhile: dropped when next taken
    }
    return r;
  });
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

base::Result<std::unique_ptr<Tx>> Pool::Begin(TxOptions options, const Interrupt& in) {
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
  // BEGIN goes out with the first statement (Tx::First).
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, Acquire(in));
  return std::unique_ptr<Tx>(new Tx(shared_from_this(), std::move(c), in.timeout, std::move(sql)));
}

base::Result<std::unique_ptr<DedicatedConn>> Pool::Dedicated() {
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, Acquire());
  return std::unique_ptr<DedicatedConn>(new DedicatedConn(shared_from_this(), std::move(c)));
}

base::Error Pool::Ping(const Interrupt& in) { return Exec("SELECT 1", {}, in).error(); }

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
  s.health = health_;
  s.max_open = options_.max_open > 0 ? options_.max_open : 0;
  s.max_idle = MaxIdle();
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.connecting = connecting_;
  s.in_use = open_ - s.idle - connecting_;
  s.wait_count = wait_count_;
  s.wait_duration = wait_duration_;
  s.max_idle_closed = max_idle_closed_;
  s.max_idle_time_closed = max_idle_time_closed_;
  s.max_lifetime_closed = max_lifetime_closed_;
  s.large_buffers_closed = large_buffers_closed_;
  s.refused_for_slots = refusals_;
  return s;
}

void Pool::SetMaxOpenConns(int n) {
  absl::MutexLock lock(&mu_);
  following_ = false;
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

base::Result<Rows> Stmt::Exec(const Params& params, const Interrupt& in) const {
  std::shared_ptr<Pool> pool = pool_.lock();
  if (!pool) return ErrClosed();
  return pool->RunStmt(*this, params, in);
}

void Stmt::Close() {
  if (closed_.exchange(true)) return;
  if (std::shared_ptr<Pool> pool = pool_.lock()) pool->StmtClosed(name_);
}

// ---- Tx ----

namespace {

// A statement of a transaction applies nothing unless the transaction
// commits: its stop or lost connection leaves no doubt to report.
base::Result<Rows> Settled(base::Result<Rows> r) {
  if (r.ok()) return r;
  if (const auto* doubt = dynamic_cast<const InDoubtError*>(r.error().get())) return doubt->cause;
  return r;
}

}  // namespace

Tx::~Tx() {
  if (!done_) (void)Rollback();
}

base::Result<Rows> Tx::Exec(std::string_view sql, const Params& params, const Interrupt& in) {
  return Settled(Run(sql, params, in));
}

base::Result<Rows> Tx::Run(std::string_view sql, const Params& params, const Interrupt& in) {
  if (done_) return ErrTxDone();
  if (base::Error stop = CallerStopped(in, /*look=*/true)) return stop;
  if (conn_ == nullptr) return lost_;
  if (begin_.empty()) return conn_->Exec(sql, params, in);
  if (params.empty() && MayReferenceParams(sql)) {
    // Such a text is described before it runs (Conn::Exec): BEGIN goes alone.
    BASE_RETURN_IF_ERROR(First(in, [&](Conn& c) { return c.Exec(begin_, {}, in); }).error());
    return conn_->Exec(sql, params, in);
  }
  return First(in, [&](Conn& c) { return c.Pipelined(begin_, nullptr, sql, params, in); });
}

base::Result<Rows> Tx::ExecStmt(const Stmt& stmt, const Params& params, const Interrupt& in) {
  return Settled(RunStmt(stmt, params, in));
}

base::Result<Rows> Tx::RunStmt(const Stmt& stmt, const Params& params, const Interrupt& in) {
  if (done_) return ErrTxDone();
  if (stmt.closed()) return ErrStmtClosed();
  if (base::Error stop = CallerStopped(in, /*look=*/true)) return stop;
  if (conn_ == nullptr) return lost_;
  auto run = [&](Conn& c) {
    bool had = c.Has(stmt.name());
    auto r = begin_.empty() ? c.ExecPrepared(stmt, params, in) : c.Pipelined(begin_, &stmt, {}, params, in);
    if (!had && c.Has(stmt.name())) {
      absl::MutexLock lock(&pool_->mu_);
      Pool::StmtEntry& e = pool_->stmts_[stmt.name()];
      ++e.conns;
      if (e.closed) c.closedSeen_ = -1;  // closed meanwhile: dropped when next taken
    }
    return r;
  };
  return begin_.empty() ? run(*conn_) : First(in, run);
}

base::Result<Rows> Tx::First(const Interrupt& in, const std::function<base::Result<Rows>(Conn&)>& run) {
  for (int attempt = 0;; ++attempt) {
    base::Result<Rows> r = run(*conn_);
    if (r.ok() || !conn_->nothing_sent_ || attempt > 0) {
      begin_.clear();
      return r;
    }
    // Nothing of the transaction went out (the server had ended the
    // connection): it begins on a fresh one.
    pool_->Release(std::move(conn_));
    base::Result<std::unique_ptr<Conn>> fresh = pool_->Acquire(in);
    if (!fresh.ok()) {
      lost_ = fresh.error();
      return lost_;
    }
    conn_ = std::move(fresh).value();
  }
}

base::Error Tx::Finish(const char* sql) {
  if (done_) return ErrTxDone();
  done_ = true;
  // A transaction whose connection was lost has nothing to end; one that ran
  // no statement never began on the server.
  if (conn_ == nullptr) return std::string_view(sql) == "COMMIT" ? lost_ : base::Error();
  base::Error err;
  if (begin_.empty()) err = conn_->Exec(sql, {}, Interrupt{.timeout = timeout_}).error();
  pool_->Release(std::move(conn_));
  // Only a COMMIT that got no answer leaves its writes in doubt.
  if (err && std::string_view(sql) != "COMMIT") err = Settled(err).error();
  return err;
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
