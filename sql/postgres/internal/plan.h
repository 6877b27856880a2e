#pragma once

// The DDL planner: schema changes in, an ordered list of PostgreSQL statements
// out, each with a comment, the change it was made from and, where one can be
// made, the statements that undo it. Nothing is executed while planning.
//
// Order of a plan: the schema-level statements (schema creation and drop,
// schema comments, enum renames) in input order, then every other change in
// dependency order (Part of the ordering in sqlx), each expanded into its
// statements: a new table's creation, its index creations and comments; a
// modified table's index drops, one ALTER TABLE, index creations, comments and
// renames; one statement per enum creation, drop and added value.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"
#include "sql/internal/sqlx/builder.h"
#include "sql/internal/sqlx/plan.h"
#include "sql/migrate/migrate.h"
#include "sql/postgres/internal/conn.h"
#include "sql/postgres/types.h"

namespace tessaro::postgres::internal {

// The plan applier of the driver.
class PlanApply : public sqlmigrate::PlanApplier, public sqlx::ExecPlanner {
 public:
  // The connection is not owned.
  explicit PlanApply(Conn* c) : conn(c) {}

  base::Result<std::shared_ptr<sqlmigrate::Plan>> PlanChanges(const sqlschema::Context& ctx, std::string_view name,
                                                              const sqlschema::Changes& changes,
                                                              const std::vector<sqlmigrate::PlanOption>& opts) override;
  base::Error ApplyChanges(const sqlschema::Context& ctx, const sqlschema::Changes& changes,
                           const std::vector<sqlmigrate::PlanOption>& opts) override;
  base::Result<sqlschema::ExecResult> ExecContext(const sqlschema::Context& ctx, std::string_view query,
                                                  const sqlschema::Args& args) override;

  Conn* conn;
};

// The planning state of one PlanChanges call.
class PlanState {
 public:
  PlanState(Conn* c, sqlmigrate::PlanOptions opts) : conn(c), PlanOptions(std::move(opts)) {}

  Conn* conn;
  sqlmigrate::Plan Plan;
  sqlmigrate::PlanOptions PlanOptions;

  base::Error Run(const sqlschema::Changes& changes);

  // A new statement builder with the plan's qualifier and indent.
  sqlx::Builder Build(std::initializer_list<std::string_view> phrases = {}) const;
  void Append(std::shared_ptr<sqlmigrate::Change> c) { Plan.Changes.push_back(std::move(c)); }

  // ---- tables, schemas, enum types ----
  base::Result<sqlschema::Changes> TopLevel(const sqlschema::Changes& changes);
  base::Error AddTable(sqlschema::AddTable* add, const sqlschema::ChangePtr& source);
  base::Error DropTable(sqlschema::DropTable* drop, const sqlschema::ChangePtr& source);
  void RenameTable(sqlschema::RenameTable* r, const sqlschema::ChangePtr& source);
  base::Error AddObject(sqlschema::AddObject* add, const sqlschema::ChangePtr& source);
  base::Error DropObject(sqlschema::DropObject* drop, const sqlschema::ChangePtr& source);
  // The creation and the drop statement of an enum type.
  std::pair<std::string, std::string> CreateDropEnum(const sqlschema::EnumType* e) const;

  // ---- table alteration ----
  base::Error ModifyTable(sqlschema::ModifyTable* modify, const sqlschema::ChangePtr& source);
  base::Error AlterEnum(sqlschema::ModifyObject* modify, const sqlschema::ChangePtr& source);

  // ---- fragments ----
  base::Error ColumnDef(sqlx::Builder& b, const sqlschema::Column* c) const;
  void FormatDefault(sqlx::Builder& b, const sqlschema::Type* t, const sqlschema::Expr* x) const;
  base::Result<std::string> TypeText(const sqlschema::Type* t) const;
  std::string TypeIdent(const sqlschema::Schema* s, std::string_view name) const;
  std::string SchemaPrefix(const sqlschema::Schema* s) const;
  base::Error AddIndexes(const sqlschema::ChangePtr& source, const sqlschema::Table* t,
                         const std::vector<sqlschema::AddIndex*>& adds);
  base::Error IndexDef(sqlx::Builder& b, const sqlschema::Index* idx) const;
  base::Error IndexParts(sqlx::Builder& b, const sqlschema::Index* idx) const;
  base::Error PartAttrs(sqlx::Builder& b, const sqlschema::Index* idx, const sqlschema::IndexPart* part) const;
  void ForeignKeys(sqlx::Builder& b, const std::vector<sqlschema::ForeignKey*>& fks) const;
  base::Error ConstraintDef(sqlx::Builder& b, const sqlschema::Index* idx) const;
  base::Error UniqueDef(sqlx::Builder& b, const sqlschema::Index* idx) const;
  base::Error ExcludeDef(sqlx::Builder& b, const sqlschema::Index* idx) const;
  std::shared_ptr<sqlmigrate::Change> SchemaComment(const sqlschema::ChangePtr& source, const sqlschema::Schema* s,
                                                    std::string_view to, std::string_view from) const;
  std::shared_ptr<sqlmigrate::Change> TableComment(const sqlschema::ChangePtr& source, const sqlschema::Table* t,
                                                   std::string_view to, std::string_view from) const;
  std::shared_ptr<sqlmigrate::Change> ColumnComment(const sqlschema::ChangePtr& source, const sqlschema::Table* t,
                                                    const sqlschema::Column* c, std::string_view to,
                                                    std::string_view from) const;
  std::shared_ptr<sqlmigrate::Change> IndexComment(const sqlschema::ChangePtr& source, const sqlschema::Table* t,
                                                   const sqlschema::Index* idx, std::string_view to,
                                                   std::string_view from) const;
  void AddComments(const sqlschema::ChangePtr& source, const sqlschema::Table* t);

 private:
  // The body of a primary key or unique constraint, in the form PostgreSQL
  // accepts for constraints: NULLS NOT DISTINCT before the column list, no
  // method, expressions, orderings or predicate.
  base::Error KeyBody(sqlx::Builder& b, const sqlschema::Index* idx) const;
  base::Error AlterTable(const sqlschema::Table* t, sqlschema::Changes clauses);
  struct Group;
  base::Error Clause(sqlx::Builder& b, Group& g, const sqlschema::Table* t, const sqlschema::ChangePtr& c,
                     sqlschema::Changes* reverse, bool* reversible);
  base::Error AlterColumn(sqlx::Builder& b, Group& g, const sqlschema::Table* t, const sqlschema::ChangePtr& source,
                          const sqlschema::ModifyColumn* m);
  base::Error AlterType(sqlx::Builder& b, Group& g, const sqlschema::Table* t, const sqlschema::ChangePtr& source,
                        const sqlschema::ModifyColumn* m);
  base::Error DropIndexes(const sqlschema::ChangePtr& source, const sqlschema::Table* t,
                          const std::vector<sqlschema::DropIndex*>& drops);
  std::string SequenceName(const sqlschema::Table* t, const sqlschema::Column* c, const SerialType* s) const;
};

// Leaves out the index and foreign-key drops that dropping their columns
// already does.
sqlschema::Changes SkipAutoChanges(const sqlschema::Changes& changes);
// The previous and the new comment text of a comment change.
base::Result<std::pair<std::string, std::string>> CommentChangeTexts(const sqlschema::ChangePtr& c);

// A check constraint clause.
void CheckClause(sqlx::Builder& b, const sqlschema::Check* c);
// "GENERATED <generation> AS IDENTITY" and the sequence options that differ
// from 1.
void IdentityClause(sqlx::Builder& b, std::string_view head, const Identity& id);
// A planned statement.
std::shared_ptr<sqlmigrate::Change> NewStmt(std::string cmd, std::string comment, std::any reverse,
                                            const sqlschema::ChangePtr& source);
// An identifier in double quotes, as the builder's Ident writes it.
std::string QuoteIdent(std::string_view name);

}  // namespace tessaro::postgres::internal
