#pragma once

// What a migration is made of and what a database driver offers to make one:
// the plan (statements with comments, reverse statements and the changes they
// come from), its options, the Driver interface that bundles inspection,
// comparison, planning and execution, the not-clean error, and the parser of
// the directives SQL comments may carry.
//
// The migration of the compilation pipeline drives everything through Driver:
// inspect, diff, PlanChanges, then ExecContext once per planned statement.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "lib/base/result.h"
#include "sql/schema/changes.h"

namespace tessaro::sqlmigrate {

using sqlschema::Context;

// One planned statement.
struct Change {
  // One SQL statement, without a terminating delimiter.
  std::string Cmd;
  // Bind arguments of Cmd's placeholders; empty in every plan of this system.
  sqlschema::Args Args;
  // What the statement does, in a few words.
  std::string Comment;
  // The statements that undo this one: none, a std::string, or a
  // std::vector<std::string> in the order they are to run. Any other content is
  // refused by ReverseStmts.
  std::any Reverse;
  // The schema change the statement was made from.
  sqlschema::ChangePtr Source;

  // The reverse statements as a list (a single text gives one element, even an
  // empty one).
  base::Result<std::vector<std::string>> ReverseStmts() const;
};

using ChangeList = std::vector<std::shared_ptr<Change>>;

// Whether running the statement loses data: it drops a schema, a table, a
// column or an enum type. Executors log such statements at warning level.
bool Destructive(const Change& c);

struct Plan {
  // A version label; the plans of this system leave it empty.
  std::string Version;
  std::string Name;
  // Every statement has at least one reverse statement.
  bool Reversible = false;
  // The statements may run inside one transaction (the executor decides).
  bool Transactional = false;
  ChangeList Changes;
};

// A one-byte bit set of planning modes.
enum PlanMode : uint8_t {
  PlanModeUnset = 0,
  // Set by the dev-database normalisation: a schema modification passes the
  // single-schema check of a qualified plan.
  PlanModeInPlace = 1,
};

// True when the mode equals `m` or shares at least one bit with it.
bool Is(PlanMode mode, PlanMode m);

struct PlanOptions {
  // Present: objects are qualified by this schema instead of their own (empty:
  // unqualified), and the plan must touch one schema only.
  std::optional<std::string> SchemaQualifier;
  // One indentation unit; statements span several lines when it is set.
  std::string Indent;
  PlanMode Mode = PlanModeUnset;
};

// Edits a PlanOptions record; options apply in the order given.
using PlanOption = std::function<void(PlanOptions&)>;

// A fresh record with the options applied in order.
PlanOptions NewPlanOptions(const std::vector<PlanOption>& opts);

// Plans and applies changes.
class PlanApplier {
 public:
  virtual ~PlanApplier() = default;
  // Plans and executes.
  virtual base::Error ApplyChanges(const Context& ctx, const sqlschema::Changes& changes,
                                   const std::vector<PlanOption>& opts) = 0;
  // Plans only; nothing is executed.
  virtual base::Result<std::shared_ptr<Plan>> PlanChanges(const Context& ctx, std::string_view name,
                                                          const sqlschema::Changes& changes,
                                                          const std::vector<PlanOption>& opts) = 0;
};

// The migration driver: execution and queries over the handle, inspection,
// comparison and planning.
class Driver : public sqlschema::ExecQuerier,
               public sqlschema::Inspector,
               public sqlschema::Differ,
               public PlanApplier {};

// Brings a database back to a recorded state.
using RestoreFunc = std::function<base::Error(const Context& ctx)>;

// Identifies one table, such as the revision table a cleanliness check leaves
// aside.
struct TableIdent {
  std::string Name;
  std::string Schema;
};

// Capabilities of drivers, tested for with dynamic_cast.

// Records the database's state (which must be clean) and returns the function
// that restores it.
class Snapshoter {
 public:
  virtual ~Snapshoter() = default;
  virtual base::Result<RestoreFunc> Snapshot(const Context& ctx) = 0;
};

// Checks that the database holds nothing but the given table (which may be
// absent).
class CleanChecker {
 public:
  virtual ~CleanChecker() = default;
  virtual base::Error CheckClean(const Context& ctx, const TableIdent* revisions) = 0;
};

// A session-level named lock.
class Locker {
 public:
  virtual ~Locker() = default;
  virtual base::Result<sqlschema::UnlockFunc> Lock(const Context& ctx, std::string_view name,
                                                   absl::Duration timeout) = 0;
};

// A database that is not clean when it had to be.
class NotCleanError final : public base::ErrorBase {
 public:
  NotCleanError(std::string reason, sqlschema::Owned<sqlschema::Realm> state)
      : Reason(std::move(reason)), State(std::move(state)) {}
  std::string Reason;
  // The realm that was found; may be null.
  sqlschema::Owned<sqlschema::Realm> State;
  std::string Message() const override { return "sql/migrate: connected database is not clean: " + Reason; }
  std::string_view TypeName() const override { return "*migrate.NotCleanError"; }
};

base::Error NewNotCleanError(std::string reason, sqlschema::Owned<sqlschema::Realm> state);

// Reads a directive from a comment's text: a run of printable ASCII characters
// (the prefix), "kelvo:", the name (letters, digits, underscores), and
// optionally spaces and the arguments (printable ASCII up to the line's end).
// The prefix is as long as it can be, so the last directive of a line is the
// one read. Found when the name is `name` and, when `prefix` is given, the
// prefix is exactly it; the result is then the argument text.
std::pair<std::string, bool> directive(std::string_view text, std::string_view name,
                                       std::optional<std::string_view> prefix = std::nullopt);

// Plan files: the name is the plan's Version (else `now` in UTC as
// yyyymmddhhmmss), "_" and the Name when set, and ".sql"; the content is each
// statement's comment as a line comment (first letter upper-cased) and the
// statement with ";" and a line break.
std::string PlanFileName(const Plan& plan, absl::Time now);
std::string PlanFileContent(const Plan& plan);

}  // namespace tessaro::sqlmigrate
