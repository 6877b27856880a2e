/*
 * Turns the loosely typed parts of a plan into definite answers: the undo statements as a list,
 * whether a statement loses data, the effective options, and the file name and text for a plan. It
 * also reads directives out of comment text with a regular expression. The functions keep no state
 * between calls apart from that compiled expression.
 */
#include "sql/migrate/migrate.h"

#include <cctype>

#include "absl/time/time.h"
#include "lib/base/format.h"
#include "re2/re2.h"

namespace tessaro::sqlmigrate {

namespace {

// The Go-style name of what a std::any holds, for %T.
std::string AnyTypeName(const std::any& v) {
  if (v.type() == typeid(int)) return "int";
  if (v.type() == typeid(int64_t)) return "int64";
  if (v.type() == typeid(double)) return "float64";
  if (v.type() == typeid(bool)) return "bool";
  if (v.type() == typeid(const char*)) return "string";
  return base::internal::DemangledName(v.type().name());
}

}  // namespace

base::Result<std::vector<std::string>> Change::ReverseStmts() const {
  if (!Reverse.has_value()) return std::vector<std::string>{};
  // The pointer form of any_cast yields null on a mismatch instead of throwing, so the types can
  // be tried in turn.
  if (const auto* list = std::any_cast<std::vector<std::string>>(&Reverse)) return *list;
  if (const auto* one = std::any_cast<std::string>(&Reverse)) return std::vector<std::string>{*one};
  return base::Errorf("sql/migrate: unexpected type %s for reverse commands", AnyTypeName(Reverse));
}

bool Destructive(const Change& c) {
  // A change without a source makes every cast below null and counts as not destructive.
  const sqlschema::Change* src = c.Source.get();
  if (dynamic_cast<const sqlschema::DropSchema*>(src) != nullptr ||
      dynamic_cast<const sqlschema::DropTable*>(src) != nullptr ||
      dynamic_cast<const sqlschema::DropObject*>(src) != nullptr) {
    return true;
  }
  // Of a table modification's statements only the ALTER TABLE drops columns.
  auto* mt = dynamic_cast<const sqlschema::ModifyTable*>(src);
  // One table modification can be the source of several statements, so a CREATE INDEX made from it
  // is not flagged even when the modification also drops a column.
  if (mt == nullptr || !c.Cmd.starts_with("ALTER TABLE")) return false;
  for (const sqlschema::ChangePtr& inner : mt->Changes) {
    if (dynamic_cast<const sqlschema::DropColumn*>(inner.get()) != nullptr) return true;
  }
  return false;
}

// The equality test is needed for PlanModeUnset: 0 & 0 is 0, so the bit test alone would never
// match it.
bool Is(PlanMode mode, PlanMode m) { return mode == m || (mode & m) != 0; }

PlanOptions NewPlanOptions(const std::vector<PlanOption>& opts) {
  PlanOptions o;
  for (const PlanOption& opt : opts) {
    // Calling an empty std::function throws, so empty options are skipped.
    if (opt) opt(o);
  }
  return o;
}

base::Error NewNotCleanError(std::string reason, sqlschema::Owned<sqlschema::Realm> state) {
  return base::Error(std::make_shared<NotCleanError>(std::move(reason), std::move(state)));
}

std::pair<std::string, bool> directive(std::string_view text, std::string_view name,
                                       std::optional<std::string_view> prefix) {
  // The greedy prefix makes the last directive of a line the one matched.
  static const RE2 re("^([ -~]*)kelvo:(\\w+)(?: +([ -~]*))?");
  std::string got_prefix, got_name, args;
  if (!RE2::PartialMatch(text, re, &got_prefix, &got_name, &args)) return {"", false};
  if (got_name != name) return {"", false};
  if (prefix.has_value() && got_prefix != *prefix) return {"", false};
  // A directive without arguments gives an empty text with true.
  return {args, true};
}

std::string PlanFileName(const Plan& plan, absl::Time now) {
  // Version "3" and Name "init" give "3_init.sql"; the clock matters only when Version is empty.
  std::string name = plan.Version;
  if (name.empty()) name = absl::FormatTime("%Y%m%d%H%M%S", now, absl::UTCTimeZone());
  if (!plan.Name.empty()) name += "_" + plan.Name;
  return name + ".sql";
}

std::string PlanFileContent(const Plan& plan) {
  std::string out;
  for (const auto& c : plan.Changes) {
    if (!c->Comment.empty()) {
      std::string comment = c->Comment;
      // The cast to unsigned char is required because toupper is undefined for negative values,
      // which non-ASCII bytes can be.
      comment[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(comment[0])));
      out += "-- " + comment + "\n";
    }
    out += c->Cmd + ";\n";
  }
  return out;
}

}  // namespace tessaro::sqlmigrate
