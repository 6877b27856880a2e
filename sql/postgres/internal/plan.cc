/*
 * Turns a list of schema changes into an ordered plan of PostgreSQL statements, most of them
 * paired with the statements that undo them. The applier creates a planning state, which first
 * writes out changes to schemas and enum renames and hands back the rest. The rest has its cycles
 * detached, is sorted, and is dispatched by type to a method that appends to the shared plan.
 * Statement text comes from a builder that carries the plan's qualifier and indentation. Dropping
 * a table plans its creation in a second state to obtain the reverse.
 */
#include "sql/postgres/internal/plan.h"

#include "lib/base/strings.h"
#include "sql/internal/sqlx/attrs.h"
#include "sql/postgres/internal/diff.h"

namespace tessaro::postgres::internal {

using sqlschema::ChangePtr;
using sqlschema::Changes;
using sqlschema::Table;

namespace {

template <class T>
bool HasClause(const sqlschema::ClauseList& extra) {
  return sqlx::Find<T>(extra) != nullptr;
}

}  // namespace

// The reverse is a single string, a list of strings, or empty when there is no way back. The
// source ties the statement to the change that caused it.
std::shared_ptr<sqlmigrate::Change> NewStmt(std::string cmd, std::string comment, std::any reverse,
                                            const ChangePtr& source) {
  auto c = std::make_shared<sqlmigrate::Change>();
  c->Cmd = std::move(cmd);
  c->Comment = std::move(comment);
  c->Reverse = std::move(reverse);
  c->Source = source;
  return c;
}

// Doubling embedded quotes keeps the name one identifier: a"b becomes "a""b".
std::string QuoteIdent(std::string_view name) { return "\"" + base::ReplaceAll(name, "\"", "\"\"") + "\""; }

// ---- the plan applier ----

base::Result<std::shared_ptr<sqlmigrate::Plan>> PlanApply::PlanChanges(
    const sqlschema::Context&, std::string_view name, const Changes& changes,
    const std::vector<sqlmigrate::PlanOption>& opts) {
  PlanState s(conn, sqlmigrate::NewPlanOptions(opts));
  s.Plan.Name = std::string(name);
  s.Plan.Transactional = true;
  BASE_RETURN_IF_ERROR(s.Run(changes));
  // Both this step and the next look at the whole plan, so they come after Run has appended the
  // last statement.
  BASE_RETURN_IF_ERROR(sqlx::SetReversible(&s.Plan));
  BASE_RETURN_IF_ERROR(sqlx::RefuseNUL(s.Plan));
  // Moves the plan out of the state, which must not be used afterwards.
  return std::make_shared<sqlmigrate::Plan>(std::move(s.Plan));
}

base::Error PlanApply::ApplyChanges(const sqlschema::Context& ctx, const Changes& changes,
                                    const std::vector<sqlmigrate::PlanOption>& opts) {
  // Passes itself to the shared helper, which thereby gets both PlanChanges and ExecContext; the
  // latter forwards to the connection.
  return sqlx::ApplyChanges(ctx, changes, this, opts);
}

base::Result<sqlschema::ExecResult> PlanApply::ExecContext(const sqlschema::Context& ctx, std::string_view query,
                                                           const sqlschema::Args& args) {
  return conn->ExecContext(ctx, query, args);
}

// ---- planning ----

sqlx::Builder PlanState::Build(std::initializer_list<std::string_view> phrases) const {
  // Statements should start here and not from a bare builder, or they would miss the qualifier and
  // indentation set in the options.
  sqlx::Builder b = sqlx::Builder::Postgres(PlanOptions.SchemaQualifier, PlanOptions.Indent);
  for (std::string_view p : phrases) b.P(p);
  return b;
}

base::Error PlanState::Run(const Changes& changes) {
  // Tests whether a qualifier is set, not whether it is empty: an empty one is checked too.
  if (PlanOptions.SchemaQualifier.has_value()) BASE_RETURN_IF_ERROR(sqlx::CheckChangesScope(PlanOptions, changes));
  // Runs before sorting, so the statements for schemas precede those for the tables placed in
  // them.
  BASE_ASSIGN_OR_RETURN(Changes rest, TopLevel(changes));
  // Tables that refer to each other cannot both be created with their foreign keys inline, so
  // cycles are broken up before the order is computed.
  BASE_ASSIGN_OR_RETURN(Changes detached, sqlx::DetachCycles(rest));
  for (const ChangePtr& c : sqlx::SortChanges(detached)) {
    base::Error err;
    if (auto* x = dynamic_cast<sqlschema::AddTable*>(c.get())) {
      err = AddTable(x, c);
    } else if (auto* x = dynamic_cast<sqlschema::DropTable*>(c.get())) {
      err = DropTable(x, c);
    } else if (auto* x = dynamic_cast<sqlschema::ModifyTable*>(c.get())) {
      err = ModifyTable(x, c);
    } else if (auto* x = dynamic_cast<sqlschema::RenameTable*>(c.get())) {
      RenameTable(x, c);
    } else if (auto* x = dynamic_cast<sqlschema::AddObject*>(c.get())) {
      err = AddObject(x, c);
    } else if (auto* x = dynamic_cast<sqlschema::DropObject*>(c.get())) {
      err = DropObject(x, c);
    } else if (auto* x = dynamic_cast<sqlschema::ModifyObject*>(c.get())) {
      // A modified object that is not an enum passes without a statement and without an error.
      if (dynamic_cast<sqlschema::EnumType*>(x->From) != nullptr) err = AlterEnum(x, c);
    } else if (dynamic_cast<sqlschema::AddView*>(c.get()) || dynamic_cast<sqlschema::DropView*>(c.get()) ||
               dynamic_cast<sqlschema::ModifyView*>(c.get()) || dynamic_cast<sqlschema::RenameView*>(c.get()) ||
               dynamic_cast<sqlschema::AddFunc*>(c.get()) || dynamic_cast<sqlschema::DropFunc*>(c.get()) ||
               dynamic_cast<sqlschema::ModifyFunc*>(c.get()) || dynamic_cast<sqlschema::RenameFunc*>(c.get()) ||
               dynamic_cast<sqlschema::AddProc*>(c.get()) || dynamic_cast<sqlschema::DropProc*>(c.get()) ||
               dynamic_cast<sqlschema::ModifyProc*>(c.get()) || dynamic_cast<sqlschema::RenameProc*>(c.get()) ||
               dynamic_cast<sqlschema::AddTrigger*>(c.get()) || dynamic_cast<sqlschema::DropTrigger*>(c.get()) ||
               dynamic_cast<sqlschema::ModifyTrigger*>(c.get()) || dynamic_cast<sqlschema::RenameTrigger*>(c.get())) {
      // Views, functions, procedures and triggers are not this planner's.
    } else {
      err = base::Errorf("unsupported change %T", c);
    }
    // Stops at the first failure; PlanChanges then returns the error and no plan.
    if (err) return err;
  }
  return {};
}

// Appends its statements as it goes and returns the changes it did not handle, in their given
// order.
base::Result<Changes> PlanState::TopLevel(const Changes& changes) {
  Changes rest;
  for (const ChangePtr& c : changes) {
    if (auto* add = dynamic_cast<sqlschema::AddSchema*>(c.get())) {
      sqlx::Builder b = Build({"CREATE SCHEMA"});
      // A new PostgreSQL database normally has a public schema already, so a plain CREATE would
      // fail there.
      if (HasClause<sqlschema::IfNotExists>(add->Extra) || add->S->Name == "public") b.P("IF NOT EXISTS");
      b.Ident(add->S->Name);
      sqlx::Builder rev = Build({"DROP SCHEMA"});
      rev.Ident(add->S->Name).P("CASCADE");
      Append(NewStmt(b.String(), base::Sprintf("Add new schema named %q", add->S->Name), rev.String(), c));
      // CREATE SCHEMA has no clause for a comment, so it takes a statement of its own. The last
      // argument is the previous text, empty for a new comment.
      if (auto* comment = sqlx::Find<sqlschema::Comment>(add->S->Attrs)) {
        Append(SchemaComment(c, add->S, comment->Text, ""));
      }
    } else if (auto* mod = dynamic_cast<sqlschema::ModifySchema*>(c.get())) {
      // Comments are the one thing that can change on a schema here; anything else is an error.
      for (const ChangePtr& sub : mod->Changes) {
        if (auto* a = dynamic_cast<sqlschema::AddAttr*>(sub.get())) {
          auto* comment = dynamic_cast<sqlschema::Comment*>(a->A);
          if (comment == nullptr) return base::Errorf("unexpected schema AddAttr: %T", a->A);
          Append(SchemaComment(c, mod->S, comment->Text, ""));
        } else if (auto* m = dynamic_cast<sqlschema::ModifyAttr*>(sub.get())) {
          auto* from = dynamic_cast<sqlschema::Comment*>(m->From);
          auto* to = dynamic_cast<sqlschema::Comment*>(m->To);
          if (from == nullptr || to == nullptr) {
            return base::Errorf("unexpected schema ModifyAttr: (%T, %T)", m->To, m->From);
          }
          Append(SchemaComment(c, mod->S, to->Text, from->Text));
        } else {
          return base::Errorf("unsupported ModifySchema change: %T", sub);
        }
      }
    } else if (auto* drop = dynamic_cast<sqlschema::DropSchema*>(c.get())) {
      sqlx::Builder b = Build({"DROP SCHEMA"});
      if (HasClause<sqlschema::IfExists>(drop->Extra)) b.P("IF EXISTS");
      b.Ident(drop->S->Name).P("CASCADE");
      // The reverse is left empty: CASCADE removes the contents too, and creating the schema again
      // would not bring them back.
      Append(NewStmt(b.String(), base::Sprintf("Drop schema named %q", drop->S->Name), {}, c));
    } else if (auto* rename = dynamic_cast<sqlschema::RenameObject*>(c.get())) {
      auto* from = dynamic_cast<sqlschema::EnumType*>(rename->From);
      auto* to = dynamic_cast<sqlschema::EnumType*>(rename->To);
      if (from == nullptr || to == nullptr) {
        return base::Errorf("unsupported rename types %T -> %T", rename->From, rename->To);
      }
      // The old name is qualified by its schema, so that the type found is this
      // one whatever the search path; RENAME TO takes a bare name.
      sqlx::Builder b = Build({"ALTER TYPE"});
      b.P(TypeIdent(from->Schema, from->T), "RENAME TO").Ident(to->T);
      sqlx::Builder rev = Build({"ALTER TYPE"});
      // The reverse runs when the type already has its new name, so it looks for that one and
      // restores the old.
      rev.P(TypeIdent(to->Schema, to->T), "RENAME TO").Ident(from->T);
      Append(NewStmt(b.String(), base::Sprintf("rename an enum from %q to %q", from->T, to->T), rev.String(), c));
    } else {
      rest.push_back(c);
    }
  }
  return rest;
}

base::Error PlanState::AddTable(sqlschema::AddTable* add, const ChangePtr& source) {
  const Table* t = add->T;
  sqlx::Builder b = Build({"CREATE TABLE"});
  if (HasClause<sqlschema::IfNotExists>(add->Extra)) b.P("IF NOT EXISTS");
  b.Table(t);
  // Errors are gathered rather than returned at once, so one message names the problems of several
  // columns and keys.
  std::vector<std::string> errs;
  auto keep = [&](const base::Error& err) {
    if (err) errs.push_back(err.Message());
  };
  b.WrapIndent([&](sqlx::Builder& b) {
    int items = 0;
    // Puts a comma before every item but the first. Columns, keys and checks share the counter, so
    // no group needs to know whether another follows.
    auto item = [&] {
      if (items++ > 0) b.Comma();
      b.NL();
    };
    for (const sqlschema::Column* c : t->Columns) {
      item();
      keep(ColumnDef(b, c));
    }
    if (t->PrimaryKey != nullptr) {
      item();
      b.P("PRIMARY KEY");
      keep(KeyBody(b, t->PrimaryKey));
    }
    for (const sqlschema::Index* idx : t->Indexes) {
      // Indexes behind a UNIQUE or EXCLUDE constraint are written as constraints inside the table.
      // The loop after the CREATE statement uses the opposite test, so the two must stay in step
      // or an index is made twice or not at all.
      if (UniqueConst(idx->Attrs) == nullptr && ExcludeConst(idx->Attrs) == nullptr) continue;
      item();
      keep(ConstraintDef(b, idx));
    }
    for (sqlschema::ForeignKey* fk : t->ForeignKeys) {
      item();
      ForeignKeys(b, {fk});
    }
    for (const sqlschema::Attr* a : t->Attrs) {
      if (auto* c = dynamic_cast<const sqlschema::Check*>(a)) {
        item();
        CheckClause(b, c);
      }
    }
  });
  // The partition clause belongs after the closing parenthesis of the column list.
  if (auto* p = sqlx::Find<Partition>(t->Attrs)) {
    base::Result<std::string> clause = FormatPartition(p);
    if (clause.ok()) {
      b.P(*clause);
    } else {
      keep(clause.error());
    }
  }
  // Returns before anything is appended, so a faulty definition leaves no half-written statement
  // in the plan.
  if (!errs.empty()) return base::Errorf("create table %q: %s", t->Name, base::Join(errs, ", "));
  sqlx::Builder rev = Build({"DROP TABLE"});
  rev.Table(t);
  Append(NewStmt(b.String(), base::Sprintf("create %q table", t->Name), rev.String(), source));

  // The list of raw pointers does not own the changes; this vector keeps them alive until
  // AddIndexes has returned.
  std::vector<std::shared_ptr<sqlschema::AddIndex>> owned;
  std::vector<sqlschema::AddIndex*> adds;
  for (sqlschema::Index* idx : t->Indexes) {
    if (UniqueConst(idx->Attrs) != nullptr || ExcludeConst(idx->Attrs) != nullptr) continue;
    owned.push_back(std::make_shared<sqlschema::AddIndex>(idx));
    adds.push_back(owned.back().get());
  }
  // Indexes and comments name the table, so they follow its CREATE statement.
  BASE_RETURN_IF_ERROR(AddIndexes(source, t, adds));
  AddComments(source, t);
  return {};
}

base::Error PlanState::DropTable(sqlschema::DropTable* drop, const ChangePtr& source) {
  const Table* t = drop->T;
  // A separate state with the same options collects the creation statements without adding them to
  // the real plan. If the table cannot be described, the drop itself fails.
  PlanState rev(conn, PlanOptions);
  auto add = std::make_shared<sqlschema::AddTable>(drop->T);
  if (base::Error err = rev.AddTable(add.get(), add)) {
    return base::Errorf("calculate reverse for drop table %q: %w", t->Name, err);
  }
  sqlx::Builder b = Build({"DROP TABLE"});
  if (HasClause<sqlschema::IfExists>(drop->Extra)) b.P("IF EXISTS");
  b.Table(t);
  if (HasClause<Cascade>(drop->Extra)) b.P("CASCADE");
  std::vector<std::string> reverse;
  for (const auto& c : rev.Plan.Changes) reverse.push_back(c->Cmd);
  // A table that needs just the CREATE statement gives a plain string; with indexes or comments
  // the reverse is a list, in the order of creation.
  std::any r = reverse.size() == 1 ? std::any(reverse[0]) : std::any(reverse);
  Append(NewStmt(b.String(), base::Sprintf("drop %q table", t->Name), std::move(r), source));
  return {};
}

void PlanState::RenameTable(sqlschema::RenameTable* r, const ChangePtr& source) {
  // RENAME TO takes a bare name: the table stays in its schema.
  sqlx::Builder b = Build({"ALTER TABLE"});
  b.Table(r->From).P("RENAME TO").Ident(r->To->Name);
  sqlx::Builder rev = Build({"ALTER TABLE"});
  // By the time the reverse runs, the table is found under its new name.
  rev.Table(r->To).P("RENAME TO").Ident(r->From->Name);
  Append(NewStmt(b.String(), base::Sprintf("rename a table from %q to %q", r->From->Name, r->To->Name), rev.String(),
                 source));
}

// Returns the CREATE and the DROP statement together, so that adding and dropping an enum are
// exact mirrors of each other.
std::pair<std::string, std::string> PlanState::CreateDropEnum(const sqlschema::EnumType* e) const {
  std::string name = TypeIdent(e->Schema, e->T);
  sqlx::Builder create = Build({"CREATE TYPE"});
  create.P(name, "AS ENUM").Wrap([&](sqlx::Builder& b) {
    // Enum values are string literals, not identifiers, and their order is kept because PostgreSQL
    // sorts an enum by it.
    b.MapComma(e->Values, [](const std::string& v, sqlx::Builder& b) { b.P(Quote(v)); });
  });
  sqlx::Builder drop = Build({"DROP TYPE"});
  drop.P(name);
  return {create.String(), drop.String()};
}

base::Error PlanState::AddObject(sqlschema::AddObject* add, const ChangePtr& source) {
  // Objects other than enums produce no statement and no error.
  if (auto* e = dynamic_cast<sqlschema::EnumType*>(add->O)) {
    auto [create, drop] = CreateDropEnum(e);
    Append(NewStmt(create, base::Sprintf("create enum type %q", e->T), drop, source));
  }
  return {};
}

base::Error PlanState::DropObject(sqlschema::DropObject* drop, const ChangePtr& source) {
  if (auto* e = dynamic_cast<sqlschema::EnumType*>(drop->O)) {
    auto [create, dropped] = CreateDropEnum(e);
    // The same pair as for adding, with the roles swapped: the CREATE statement is the reverse.
    Append(NewStmt(dropped, base::Sprintf("drop enum type %q", e->T), create, source));
  }
  return {};
}

}  // namespace tessaro::postgres::internal
