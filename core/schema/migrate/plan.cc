// A planned migration: execution and the printed forms.

#include <glog/logging.h>

#include "core/schema/migrate/migrate.h"

namespace tessaro::migrate {

// Runs the steps in order and stops at the first one that fails. It opens no transaction itself,
// so undoing the steps that already ran is left to the caller.
base::Error Plan::Apply(const Context& ctx) const {
  if (IsEmpty()) return {};
  for (size_t i = 0; i < DDL->Changes.size(); ++i) {
    const sqlmigrate::Change& c = *DDL->Changes[i];
    if (sqlmigrate::Destructive(c)) {
      LOG(WARNING) << base::Sprintf("migration step %d loses data (%s): %s", i + 1, c.Comment, c.Cmd);
    }
    base::Result<sqlschema::ExecResult> r = db_->ExecContext(ctx, c.Cmd, c.Args);
    if (!r.ok()) {
      return base::Errorf("failed to execute SQL migration\nstep %d %s: %w\nSQL: %s", i + 1, c.Comment, r.error(),
                          c.Cmd);
    }
  }
  return {};
}

// An empty plan returns before DDL is dereferenced, as in the other two methods here.
std::vector<SQLSchemaDiff> Plan::SQLSchemaDiffs() const {
  std::vector<SQLSchemaDiff> out;
  if (IsEmpty()) return out;
  for (const auto& c : DDL->Changes) {
    out.push_back(SQLSchemaDiff{c->Cmd, c->Comment, isSchemaChangeDestructive(c->Source.get())});
  }
  return out;
}

// Steps count from 1, matching the numbers in the warnings and errors of Apply.
std::string Plan::String() const {
  std::string out;
  if (IsEmpty()) return out;
  for (size_t i = 0; i < DDL->Changes.size(); ++i) {
    out += base::Sprintf("Step %d: ", i + 1) + DDL->Changes[i]->Cmd + "\n";
  }
  return out;
}

}  // namespace tessaro::migrate
