#pragma once

// The PostgreSQL client layer over libpq: a thread-safe pool of connections,
// statements prepared lazily on each connection, transactions that pin one
// connection, and errors that carry the server's SQLSTATE and texts.
//
// Every statement is sent alone over the extended protocol (PQsendQueryParams
// / PQsendQueryPrepared), so a text that reaches a statement can never append
// another one. Parameters travel as text with types inferred by the server; results are
// read in text form, which is also the raw bytes of a column. Every connection
// runs with standard_conforming_strings on.
//
// A statement waits for its answer without blocking in libpq, so it can stop
// early (Interrupt): when its caller has gone or passed its deadline, or when
// it ran longer than its time-out, the server is asked to cancel it; a server
// that does not answer within kCancelGrace (frozen, cut off) loses the
// connection instead. Connecting never blocks either: it stops at the
// caller's deadline or cancellation, and gives up after
// kDefaultConnectTimeoutSeconds unless the connection string says otherwise.
// Connections are made by attempts of the pool's own (at most
// kMaxConnecting at once) that callers wait for within their deadlines; an
// attempt always runs to its end (a connection joins the idle set), so a
// caller that leaves never abandons a handshake half done, and a server that
// was frozen finds no pile of dead connections queued when it returns.
// The pool's health (PoolHealth) follows what the server last showed: any
// answer on any connection, or a connection made, means it is up; an attempt
// begun after that and failed means it is down. While it is down one attempt
// at a time looks for its return (probing), callers wait for that attempt for
// a moment (kProbeWait) and are told its failure if it fails meanwhile, else
// the last one; a failure older than the last answer is never told, so an
// outage that is over is not remembered.
// An attempt the server refuses for lack of slots (RefusedForSlots: too many
// clients, a connection limit) is no outage: the server answered. Callers
// then wait within their deadlines for the pool's own connections to come
// back, while single attempts, spaced out (kSlotRetryFirst to
// kSlotRetryMost), look for a slot another client gave up; a caller whose
// deadline passes meanwhile is told the refusal (NoSlotError). When the pool
// holds no connection that could come back, a caller is told the refusal of
// the attempt it waited for. ReadServerSlots gives a ceiling (max_open) that
// keeps a pool below the server's slots in the first place, and a pool can
// follow it (FollowServerSlots): read again after the server ended the
// pool's connections (a restart), lowered at once when the server refuses
// an attempt below it, raised when others left while callers wait at it.
// A statement stopped after it went out, or whose connection broke before its
// answer came, is in doubt (InDoubt): outside a transaction it may have been
// applied. A connection whose libpq buffers grew past kMaxKeptBufferBytes is
// closed when returned rather than kept idle. An idle connection that the server
// ended meanwhile (a restart) is dropped when taken, and a statement that
// failed before any byte of it was sent runs once more on a fresh connection.
// A statement that was sent is never sent again by this layer; a caller may
// send again one the server refused before running any of it
// (RefusedBeforeRunning).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "lib/base/result.h"
#include "lib/base/value.h"

namespace pg {

// When a statement stops before its answer came: past `deadline`, once
// `cancelled` says so (polled a few times a second), or `timeout` after it
// was sent. The default never stops a statement.
//
// `lock_timeout` bounds each wait of the statement for a lock (the server's
// lock_timeout, set on the connection for that statement alone). It applies
// to statements of the pool (Pool::Exec, Stmt::Exec); a transaction's
// statements ignore it (SET LOCAL lock_timeout there).
struct Interrupt {
  absl::Time deadline = absl::InfiniteFuture();
  std::function<bool()> cancelled;
  absl::Duration timeout = absl::InfiniteDuration();
  absl::Duration lock_timeout = absl::InfiniteDuration();
};

// How long a cancelled statement's server has to answer before the
// connection is given up.
inline constexpr absl::Duration kCancelGrace = absl::Seconds(2);
// Connecting gives up after this unless the connection string sets
// connect_timeout (the bound of the whole attempt, every host included).
inline constexpr int kDefaultConnectTimeoutSeconds = 10;
// Connection attempts a pool runs at once. Each is a handshake (a server
// process forked, authentication): a few at a time fill a pool quickly, and
// a frozen server gets no more than these waiting in its queue.
inline constexpr int kMaxConnecting = 4;
// How long a caller without a connection waits for the attempt that looks
// for a server known down before it is told the last failure: a server that
// is back answers a connection within moments, a frozen one is not waited for
// (a caller sees a failure of that attempt whenever it comes sooner).
inline constexpr absl::Duration kProbeWait = absl::Seconds(1);
// After an attempt refused for lack of slots (RefusedForSlots) the pool
// makes one attempt at a time, the first this long after the refusal and
// each further one twice as long after the last, up to kSlotRetryMost:
// meanwhile its callers take the connections it already holds as they come
// back, and a slot another client gives up is found within a second.
inline constexpr absl::Duration kSlotRetryFirst = absl::Milliseconds(50);
inline constexpr absl::Duration kSlotRetryMost = absl::Seconds(1);
// While callers wait at the ceiling of a pool that follows the server's
// slots (Pool::FollowServerSlots), a connection beyond it reads them again
// at most this often: sessions of others that ended since leave room.
inline constexpr absl::Duration kSlotsRecheck = absl::Seconds(1);
// libpq keeps a connection's send and receive buffers at the largest message
// they ever held. A connection that sent or received a message larger than
// this (a big parameter, a big result row) is closed when it is returned, so
// idle connections do not hold that memory until they close.
inline constexpr size_t kMaxKeptBufferBytes = size_t{1} << 20;

// One parameter in text form; nullopt is SQL NULL. Statements and parameters
// holding a NUL character are refused when they are run: libpq would cut the
// text there.
using Param = std::optional<std::string>;
using Params = std::vector<Param>;

inline Param Null() { return std::nullopt; }
inline Param Text(std::string_view s) { return std::string(s); }
Param Int(int64_t v);
Param Bool(bool v);
Param Float(double v);  // shortest text that reads back exactly
// A one-dimensional array literal ('{"a","b",NULL}') of already formatted
// element texts; every element is quoted and escaped, so any text survives.
std::string ArrayLiteral(const std::vector<std::optional<std::string>>& elements);
// The text form of a dynamic value bound as a parameter: null is NULL;
// booleans, numbers (the shortest text that reads back exactly), texts and enum
// texts, dates, timestamps (RFC 3339 in their own offset) and UUIDs as the
// server reads them; bytes in bytea hex form; lists as array literals of their
// elements; vectors as "[1,2]"; objects as JSON. Texts holding a NUL character
// are refused: the server cannot store one and libpq would cut the text there.
base::Result<Param> ValueParam(const base::Value& v);
// Parses a one-dimensional array literal in the server's text output form.
base::Result<std::vector<std::optional<std::string>>> ParseArrayLiteral(std::string_view text);

// Quoting for the rare places where text must be part of a statement.
std::string QuoteIdentifier(std::string_view name);  // "a""b"
std::string QuoteLiteral(std::string_view text);     // 'it''s' (standard conforming strings)

// An error reported by the server (or by libpq on its behalf).
class Error : public base::ErrorBase {
 public:
  std::string severity;    // ERROR, FATAL, ...
  std::string sqlstate;    // "23505", ...; empty when unknown
  std::string message;     // primary message, as the server wrote it
  std::string detail;
  std::string hint;
  std::string schema;
  std::string table;
  std::string column;
  std::string constraint;
  int position = 0;  // 1-based character position in the statement, 0 if none
  // Where in the server the error arose, when not in the statement's own
  // text: the call stack of functions and triggers ("PL/pgSQL function f()
  // line 3 at PERFORM"), and the query of theirs that failed.
  std::string context;
  std::string internal_query;
  // The connection could not be made, or broke: the server is down,
  // unreachable or refused the session. A refusal by the server carries its
  // SQLSTATE (no slot for another connection 53300, no such database 3D000,
  // …); libpq's own failures carry none.
  bool connection_failed = false;
  // A connection the server refused: the database it was asked for.
  std::string database;

  // "pq: " followed by the primary message.
  std::string Message() const override { return "pq: " + message; }
  std::string_view TypeName() const override { return "*pq.Error"; }
};

// The SQLSTATE of the first server error in the cause chain, or "".
std::string SQLState(const base::Error& err);

// Whether the failure means the server cannot serve now: a connection that
// could not be made or broke, a connection given up, or the server's own
// connection-class errors (08…, shutting down or starting 57P01–57P03, too
// many connections 53300).
bool Unavailable(const base::Error& err);

// Whether a connection attempt was refused for lack of slots or other
// resources (SQLSTATE class 53: too many clients, the role's or database's
// connection limit, no memory for another process). The server answers: this
// is no outage, and a pool waits for one of its connections to come back.
bool RefusedForSlots(const base::Error& err);

// The failure of a connection attempt from what libpq reports of it
// (PQerrorMessage under PQERRORS_VERBOSE, as Conn::Open sets it): a pg::Error
// with connection_failed set and, when the server refused the session, its
// SQLSTATE, severity and primary message. The server's report is read by its
// fixed layout ("<severity>:  <SQLSTATE>: <message>", after libpq's
// "connection to server … failed: " on the same line; the last such line when
// several hosts were tried), never by its words, which follow the server's
// lc_messages; the LOCATION and other lines of the report are left out.
// Without such a line (libpq's own failures: refused, unreachable, a time-out)
// the message is libpq's text as one line.
base::Error ConnectionFailure(std::string_view libpq_message, std::string_view database = {});

// A statement that went out but whose outcome never came back: it was stopped
// (its Interrupt), or its connection broke before the answer. The server may
// have run it to its end, so outside a transaction its writes may have been
// applied (a statement of a Tx is not in doubt, its COMMIT is). Message and
// code are those of the cause.
class InDoubtError : public base::ErrorBase {
 public:
  explicit InDoubtError(base::Error cause) : cause(std::move(cause)) {}
  base::Error cause;
  std::string Message() const override { return cause.Message(); }
  std::vector<base::Error> Causes() const override { return {cause}; }
  std::optional<int> Code() const override { return base::CodeOf(cause); }
  std::string_view TypeName() const override { return cause.get() ? cause.get()->TypeName() : "<nil>"; }
};
// Whether an InDoubtError is in the cause chain.
bool InDoubt(const base::Error& err);

// Whether the server refused the statement before running any of it: its
// error points into the statement's own text (a position) and arose in no
// function or trigger (no context, no query of their own), as the errors of
// reading a statement's text do (an unknown table or column, also when a
// prepared statement is read again after its tables changed). A statement
// that failed while it ran may have done part of its work even when the
// code is the same (a trigger that took a sequence value, or wrote through
// another connection, before its own query named an unknown column).
bool RefusedBeforeRunning(const base::Error& err);

const base::Error& ErrNoRows();    // "sql: no rows in result set"
const base::Error& ErrTxDone();    // "sql: transaction has already been committed or rolled back"
const base::Error& ErrClosed();    // "sql: database is closed"
const base::Error& ErrStmtClosed();  // "sql: statement is closed"
const base::Error& ErrCanceled();          // "context canceled" (code 1)
const base::Error& ErrDeadlineExceeded();  // "context deadline exceeded" (code 4)
// A statement stopped by a bound of its Interrupt: its time-out, or a wait
// for a lock past the lock time-out (the server's error is the cause). Code 4.
class TimeoutError : public base::ErrorBase {
 public:
  enum class Kind { kStatement, kLock };
  TimeoutError(Kind kind, absl::Duration after, base::Error cause = {})
      : kind(kind), after(after), cause(std::move(cause)) {}
  Kind kind;
  absl::Duration after;
  base::Error cause;

  // "pq: statement time-out of <d> exceeded", or "pq: waited longer than the
  // lock time-out of <d> for a lock another session holds".
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;
  std::optional<int> Code() const override { return 4; }
};
base::Error StatementTimeoutError(absl::Duration d);
// A caller's deadline passed while it waited for a connection, and the
// server had refused the pool's last attempt for lack of slots
// (RefusedForSlots): "context deadline exceeded: no connection came free and
// the server has no slot for another: <the refusal>". Code 4; its causes are
// ErrDeadlineExceeded() and the refusal.
class NoSlotError : public base::ErrorBase {
 public:
  explicit NoSlotError(base::Error refusal) : refusal(std::move(refusal)) {}
  base::Error refusal;
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;
  std::optional<int> Code() const override { return 4; }
};

// The whole result of one statement, in text form.
class Rows {
 public:
  Rows() = default;
  size_t size() const { return cells_.size(); }
  bool empty() const { return cells_.empty(); }
  size_t columns() const { return names_.size(); }
  const std::vector<std::string>& column_names() const { return names_; }
  bool IsNull(size_t row, size_t col) const { return !cells_[row][col].has_value(); }
  // The column's text (raw bytes); empty for NULL.
  std::string_view Get(size_t row, size_t col) const;
  const std::optional<std::string>& Cell(size_t row, size_t col) const { return cells_[row][col]; }
  // Rows affected by INSERT, UPDATE, DELETE, ...
  int64_t rows_affected() const { return rows_affected_; }

  // Typed reads of one cell.
  base::Result<int64_t> Int64(size_t row, size_t col) const;
  base::Result<bool> Bool(size_t row, size_t col) const;

 private:
  friend class Conn;
  std::vector<std::string> names_;
  std::vector<std::vector<std::optional<std::string>>> cells_;
  int64_t rows_affected_ = 0;
};

class Pool;
class Stmt;

// One server connection; not thread-safe. Owned by a pool, or standalone.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects with a libpq connection string (key=value or URL), without
  // blocking: the attempt stops at the deadline or cancellation of `in`
  // (its time-out is not used) and after the connect time-out.
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& conninfo, const Interrupt& in = {});

  base::Result<Rows> Exec(std::string_view sql, const Params& params = {}, const Interrupt& in = {});
  base::Result<Rows> ExecPrepared(const Stmt& stmt, const Params& params, const Interrupt& in = {});
  bool Bad() const;
  int ServerVersion() const;

 private:
  friend class Pool;
  friend class Tx;
  Conn() = default;
  base::Error Prepare(const Stmt& stmt, const Interrupt& in = {});
  bool Has(const std::string& name) const;
  base::Result<Rows> Collect(void* result);  // takes ownership of a PGresult*
  // Waits for the answer of the statement just sent and reads it whole: the
  // last result, or the first failure. Stops as `in` says.
  base::Result<Rows> Await(const Interrupt& in, int* nparams = nullptr);
  // Whether the server ended this idle connection (it sent something or
  // closed while nothing was asked).
  bool EndedWhileIdle();
  // Gives the connection up: it is closed and reports itself bad.
  void Abandon();
  // Runs `run` with the server's lock_timeout set to `in.lock_timeout` (when
  // finite) and reset afterwards; a connection whose reset fails is given up,
  // so the setting never reaches another statement.
  base::Result<Rows> WithLockTimeout(const Interrupt& in, const std::function<base::Result<Rows>()>& run);
  // Sends `begin` (a statement without parameters; none when empty) and
  // then either the pool statement `stmt` (prepared first when this
  // connection lacks it) or the text `sql`, in one pipeline: one round trip.
  // The outcome is the first failure, or else the statement's result; the
  // connection leaves pipeline mode (or is given up).
  base::Result<Rows> Pipelined(const std::string& begin, const Stmt* stmt, std::string_view sql,
                               const Params& params, const Interrupt& in);
  // Reads the pipeline's sync and leaves pipeline mode; false when the
  // connection cannot be used any more.
  bool EndPipeline();
  // Whether the last failure happened before any byte of its statement was
  // sent (so it may run again elsewhere).
  bool nothing_sent_ = false;
  // The stop of the statement (or pipeline) in flight and the end of its
  // server's grace (Await); cleared when the next one is sent.
  base::Error stop_;
  absl::Time give_up_ = absl::InfiniteFuture();
  void NewRound() {
    stop_ = base::Error();
    give_up_ = absl::InfiniteFuture();
  }

  void* conn_ = nullptr;  // PGconn*
  std::vector<std::string> prepared_;  // server-side names prepared here
  // The pool's count of closed statements when prepared_ was last checked
  // against them.
  int64_t closedSeen_ = 0;
  // Notes a message of `bytes` that went through libpq's buffers.
  void Passed(size_t bytes) { largest_message_ = std::max(largest_message_, bytes); }
  // The largest message sent or received so far (what libpq's buffers grew
  // to hold, give or take their doubling).
  size_t largest_message_ = 0;
  absl::Time created_;
  absl::Time last_used_;
  // When the server last answered on this connection (any result, an error
  // included): the pool's evidence that the server is up.
  absl::Time answered_ = absl::InfinitePast();
  // Unique in the process (from 1): which thread returned it last.
  uint64_t serial_ = 0;
  // The server process serving this connection.
  int pid_ = 0;
};

// A statement prepared on demand on each connection that runs it. Closing it
// is safe while another thread still runs it: connections drop its server-side
// copy when they are next taken from the pool.
class Stmt {
 public:
  const std::string& sql() const { return sql_; }
  const std::string& name() const { return name_; }
  bool closed() const { return closed_.load(); }

  base::Result<Rows> Exec(const Params& params, const Interrupt& in = {}) const;
  // Marks the statement closed.
  void Close();
  ~Stmt() { Close(); }

 private:
  friend class Pool;
  friend class Tx;
  friend class Conn;
  Stmt(std::shared_ptr<Pool> pool, std::string sql, std::string name)
      : pool_(std::move(pool)), sql_(std::move(sql)), name_(std::move(name)) {}
  std::weak_ptr<Pool> pool_;
  std::string sql_;
  std::string name_;
  std::atomic<bool> closed_{false};
};

struct TxOptions {
  enum class Isolation { kDefault, kReadCommitted, kRepeatableRead, kSerializable };
  Isolation isolation = Isolation::kDefault;
  bool read_only = false;
};

// A transaction on one pinned connection. Rolled back when dropped unfinished.
// Its BEGIN goes out with its first statement, in one round trip; a
// transaction that runs no statement never reaches the server.
class Tx {
 public:
  ~Tx();
  base::Result<Rows> Exec(std::string_view sql, const Params& params = {}, const Interrupt& in = {});
  // Runs a pool statement on this transaction's connection.
  base::Result<Rows> ExecStmt(const Stmt& stmt, const Params& params, const Interrupt& in = {});
  // COMMIT and ROLLBACK stop only after the time-out the transaction began
  // with, whatever became of its caller.
  base::Error Commit();
  base::Error Rollback();
  bool done() const { return done_; }

 private:
  friend class Pool;
  Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, absl::Duration timeout, std::string begin)
      : pool_(std::move(pool)), conn_(std::move(conn)), timeout_(timeout), begin_(std::move(begin)) {}
  base::Error Finish(const char* sql);
  // Exec and ExecStmt before their outcome is settled (Settled).
  base::Result<Rows> Run(std::string_view sql, const Params& params, const Interrupt& in);
  base::Result<Rows> RunStmt(const Stmt& stmt, const Params& params, const Interrupt& in);
  // Runs the first statement (`run` sends BEGIN with it); once more on a
  // fresh connection when nothing of it went out.
  base::Result<Rows> First(const Interrupt& in, const std::function<base::Result<Rows>(Conn&)>& run);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;  // null once lost (lost_ says why)
  absl::Duration timeout_;
  std::string begin_;  // the BEGIN not sent yet
  base::Error lost_;
  bool done_ = false;
};

// A connection taken out of the pool for exclusive use; returned when dropped.
class DedicatedConn {
 public:
  ~DedicatedConn();
  base::Result<Rows> Exec(std::string_view sql, const Params& params = {});

 private:
  friend class Pool;
  DedicatedConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// What the server leaves a client for connections, as one session reads it:
// its slots (max_connections) less those reserved for superusers
// (superuser_reserved_connections, and reserved_connections on servers that
// have it) and those other client sessions hold; and for a role that is not
// a superuser, its CONNECTION LIMIT and the database's, each less the
// sessions of that role or database already open. Other sessions are
// counted whatever the reading role may see of them: a role that is not a
// superuser sees no backend_type of other roles' sessions, and a hidden
// session attached to a database is counted as a client's (a background
// worker's is then counted too, a little too many for a moment).
struct ServerSlots {
  int max_connections = 0;
  int reserved = 0;
  int others = 0;          // client sessions besides the reading pool's
  int role_limit = -1;     // -1: none (or a superuser, whom it does not bind)
  int role_others = 0;
  int database_limit = -1;  // -1: none (or a superuser)
  int database_others = 0;

  // The slots left to the client under the tightest of these limits.
  int Free() const;
  // A pool ceiling that leaves others a margin: Free() less a quarter of it,
  // and at least 2 less (so another session of the same role, a psql or a
  // migration tool, still gets in), never below 1.
  int Ceiling() const;
  // "the server has 40 slots, 3 reserved, 10 held by other sessions, the
  // role's limit 5 with 1 open", for logs.
  std::string Describe() const;
};

// Reads ServerSlots through `pool` (one statement); the pool's own
// connections are not counted as other sessions.
base::Result<ServerSlots> ReadServerSlots(Pool& pool, const Interrupt& in = {});

// What a pool knows of its server. kUp: the last thing seen was an answer or
// a connection made (also a pool that has not connected yet). kDown: a
// connection attempt begun after the last answer failed, and none is under
// way. kProbing: down, and an attempt looks for the server's return.
enum class PoolHealth { kUp, kDown, kProbing };

struct PoolStats {
  PoolHealth health = PoolHealth::kUp;
  int max_open = 0;  // 0: no limit
  int max_idle = 0;  // idle connections kept, after the max_open cap
  int open = 0;
  int in_use = 0;
  int idle = 0;
  int connecting = 0;  // attempts in flight (counted in open)
  int64_t wait_count = 0;
  absl::Duration wait_duration;
  int64_t max_idle_closed = 0;
  int64_t max_idle_time_closed = 0;
  int64_t max_lifetime_closed = 0;
  // Returned connections closed because their buffers grew past
  // kMaxKeptBufferBytes.
  int64_t large_buffers_closed = 0;
  // Attempts the server refused for lack of slots (RefusedForSlots).
  int64_t refused_for_slots = 0;
};

// Idle connections a pool keeps by default. Every connection returned beyond
// the limit is closed, and the next busy moment opens it again and prepares
// its statements anew: the limit is set above the concurrency a development
// server sees (a load test's 32 clients), so that such a load does not churn
// connections. Idle connections cost only what the load already opened.
inline constexpr int kDefaultMaxIdle = 64;

struct PoolOptions {
  int max_open = 0;  // 0 or less: no limit
  // Idle connections kept for reuse, capped by max_open; 0 or less: none.
  int max_idle = kDefaultMaxIdle;
  absl::Duration conn_max_lifetime = absl::ZeroDuration();  // zero: forever
  absl::Duration conn_max_idle_time = absl::ZeroDuration();
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Checks the connection string without connecting (connections are made on
  // first use).
  static base::Result<std::shared_ptr<Pool>> Open(const std::string& conninfo, PoolOptions options = {});
  ~Pool();

  base::Result<Rows> Exec(std::string_view sql, const Params& params = {}, const Interrupt& in = {});
  // Runs `sql` on an idle connection, or when none is idle on a connection
  // of its own, closed afterwards: never waits for one that callers hold (a
  // caller inside a transaction may hold the last one below the ceiling).
  // For short reads beside a caller's work (a look in the catalogue).
  base::Result<Rows> ExecAside(std::string_view sql, const Params& params = {}, const Interrupt& in = {});
  base::Result<std::shared_ptr<Stmt>> Prepare(std::string_view sql, const Interrupt& in = {});
  base::Result<std::unique_ptr<Tx>> Begin(TxOptions options = {}, const Interrupt& in = {});
  base::Result<std::unique_ptr<DedicatedConn>> Dedicated();
  base::Error Ping(const Interrupt& in = {});
  base::Error Close();
  PoolStats Stats() const;
  // A fixed ceiling (0 or less: none); ends FollowServerSlots.
  void SetMaxOpenConns(int n);
  // Makes the ceiling follow what the server leaves a client
  // (ServerSlots::Ceiling): read now, through the pool, and again by the
  // first connection the pool makes after the server ended one of its
  // connections or refused an attempt (a restart, slots that changed), and
  // by a connection made beyond the ceiling while callers wait at it (at
  // most every kSlotsRecheck: others may have left). An attempt refused for
  // lack of slots below the ceiling shows what the server has room for, the
  // connections the pool holds: the ceiling becomes what ServerSlots would
  // leave of those at once. Connections past a lowered ceiling are closed,
  // idle ones at once, the others when returned. `changed`, if set, is told
  // each new ceiling and what it came from, on the thread that found it,
  // outside the pool's lock. Returns the first read (on failure the pool
  // has no ceiling until the next connection it makes reads one).
  base::Result<ServerSlots> FollowServerSlots(std::function<void(int ceiling, const std::string& why)> changed = {},
                                             const Interrupt& in = {});
  // Sets the idle limit (0 or less: keep none) and closes the idle
  // connections beyond it.
  void SetMaxIdleConns(int n);
  const std::string& conninfo() const { return conninfo_; }

 private:
  friend class Stmt;
  friend class Tx;
  friend class DedicatedConn;
  Pool(std::string conninfo, PoolOptions options) : conninfo_(std::move(conninfo)), options_(options) {}
  // A connection of this caller's alone, rid of the statements closed
  // since its last use. Waiting for a free one ends at the deadline of `in`;
  // without `wait`, only an idle one is taken (null when none is).
  base::Result<std::unique_ptr<Conn>> Acquire(const Interrupt& in = {}, bool wait = true);
  // An idle or new connection and, in `drop`, its server-side statements
  // that were closed (already forgotten by the pool's records).
  base::Result<std::unique_ptr<Conn>> take(std::vector<std::string>* drop, const Interrupt& in, bool wait);
  // The idle connection returned last that is still within its lifetime and
  // idle time (the others are closed), with its closed statements moved to
  // `drop`; null when none is idle.
  std::unique_ptr<Conn> popIdle(absl::Time now, std::vector<std::string>* drop) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Starts a connection attempt of the pool's own (its slot counted in
  // open_); it runs to its end whoever waits for it, and Connected takes
  // its outcome. Its connection reads the server's slots first when the
  // pool follows them and they are owed (slots_stale_), or when `beyond`
  // (an attempt past the ceiling, made only to read them).
  void StartConnecting(bool beyond = false) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Takes the outcome of an attempt begun at `began`, and the slots its
  // connection read, if it read them.
  void Connected(base::Result<std::unique_ptr<Conn>> opened, absl::Time began, bool beyond,
                 std::optional<base::Result<ServerSlots>> slots);
  // A new ceiling and what it came from, for FollowServerSlots' `changed`.
  struct CeilingNews {
    int ceiling;
    std::string why;
  };
  // Sets a ceiling the server's slots gave (when the pool follows them) and
  // closes the idle connections past it; the news when it changed.
  std::optional<CeilingNews> FitTo(int ceiling, std::string why) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Tells `changed` of a new ceiling (outside the lock).
  void TellCeiling(const std::optional<CeilingNews>& news) ABSL_LOCKS_EXCLUDED(mu_);
  // The server processes of the pool's connections.
  std::vector<int> Pids() const ABSL_LOCKS_EXCLUDED(mu_);
  friend base::Result<ServerSlots> ReadServerSlots(Pool& pool, const Interrupt& in);
  // The server answered at `at`: the pool is up, and failures of attempts
  // begun before then are no news.
  void Answered(absl::Time at) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Release(std::unique_ptr<Conn> conn);
  base::Result<Rows> RunStmt(const Stmt& stmt, const Params& params, const Interrupt& in);
  // Runs `run` on a connection, and once more on a fresh one when the first
  // failed before sending anything (a connection the server had ended).
  base::Result<Rows> WithConn(const Interrupt& in, const std::function<base::Result<Rows>(Conn&)>& run);

  const std::string conninfo_;
  mutable absl::Mutex mu_;
  absl::CondVar cv_;  // signalled when a connection returns or a slot frees
  PoolOptions options_ ABSL_GUARDED_BY(mu_);
  std::deque<std::unique_ptr<Conn>> idle_ ABSL_GUARDED_BY(mu_);
  int open_ ABSL_GUARDED_BY(mu_) = 0;
  // Attempts in flight, and callers waiting in take for a connection.
  int connecting_ ABSL_GUARDED_BY(mu_) = 0;
  int waiting_ ABSL_GUARDED_BY(mu_) = 0;
  // The pool's health; while it is not up, down_ is the failure that made
  // it so (or the last one since). failures_ counts the failures that count
  // (of attempts begun after the last answer), so a waiting caller learns
  // that one came during its wait.
  PoolHealth health_ ABSL_GUARDED_BY(mu_) = PoolHealth::kUp;
  base::Error down_ ABSL_GUARDED_BY(mu_);
  int64_t failures_ ABSL_GUARDED_BY(mu_) = 0;
  absl::Time last_answer_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  int64_t wait_count_ ABSL_GUARDED_BY(mu_) = 0;
  absl::Duration wait_duration_ ABSL_GUARDED_BY(mu_);
  int64_t max_idle_closed_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t max_idle_time_closed_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t max_lifetime_closed_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t large_buffers_closed_ ABSL_GUARDED_BY(mu_) = 0;
  // Set from an attempt refused for lack of slots until a connection made
  // since for callers is kept for them (one closed at once, or made beyond
  // the ceiling to read the slots, leaves it): the refusal, and when the
  // next attempt may start (retry_after_ after the last refusal, doubled
  // while they repeat). refusals_ counts them, so a waiting caller learns
  // that one came during its wait.
  base::Error refused_ ABSL_GUARDED_BY(mu_);
  int64_t refusals_ ABSL_GUARDED_BY(mu_) = 0;
  absl::Duration retry_after_ ABSL_GUARDED_BY(mu_) = kSlotRetryFirst;
  absl::Time retry_at_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
  // The ceiling follows the server's slots (FollowServerSlots): whether the
  // next connection made reads them (the server ended one of ours, refused
  // an attempt, or the last read failed), when a connection beyond the
  // ceiling may read them next, and whom to tell a new ceiling.
  bool following_ ABSL_GUARDED_BY(mu_) = false;
  bool slots_stale_ ABSL_GUARDED_BY(mu_) = false;
  absl::Time recheck_at_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
  std::function<void(int, const std::string&)> ceiling_changed_ ABSL_GUARDED_BY(mu_);
  // The server processes of the open connections (not counted as others'
  // sessions when the slots are read).
  std::multiset<int> pids_ ABSL_GUARDED_BY(mu_);
  // What a caller stopped by `stop` is told: past its deadline while the
  // server has no slot for another connection, a NoSlotError naming the
  // refusal; otherwise `stop`.
  base::Error StoppedWaiting(base::Error stop) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Discard(std::unique_ptr<Conn> conn) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // options_.max_idle bounded by max_open and zero.
  int MaxIdle() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void StmtClosed(const std::string& name);

  // Server-side statement names: how many connections hold each, and whether
  // its Stmt was closed (then connections drop it when next taken).
  struct StmtEntry {
    int conns = 0;
    bool closed = false;
  };
  std::map<std::string, StmtEntry> stmts_ ABSL_GUARDED_BY(mu_);
  // Statements marked closed so far: a connection that has seen them all
  // needs no check of its statements when taken.
  int64_t stmtsClosed_ ABSL_GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> next_stmt_{1};
};

// Rewrites a URL connection string ("postgres://…", "postgresql://…") into the
// key=value form; other strings are returned unchanged.
base::Result<std::string> URLToKeyValue(const std::string& conninfo);
// The connection string with the values of its secret keys (password,
// sslpassword; in URLs also the password of the user part) replaced by
// "xxxxx", for messages. Text that cannot be read as a connection string is
// masked from there on.
std::string MaskPassword(const std::string& conninfo);
// libpq's message about the connection string it cannot parse: a quoted copy
// of the whole string is shown as MaskPassword gives it, a quoted piece that
// holds or is part of a secret is masked, other pieces (keywords, unknown
// option names) stay readable.
std::string MaskParseError(std::string_view message, const std::string& conninfo);

}  // namespace pg
