#pragma once

// Dialect-independent helpers: reading query results (ScanOne, ScanStrings),
// dedicated connections (SingleConn), the connection-less querier (NoRows),
// building inspected foreign keys (TypedSchemaFKs, LinkSchemaTables), and the
// expression-text functions used when comparing and rendering defaults, checks,
// index expressions and partition keys.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"
#include "sql/schema/querier.h"
#include "sql/schema/schema.h"

namespace tessaro::sqlx {

using sqlschema::ExecQueryCloser;

// ---- queries ----

// A querier bound to one connection, which the caller closes: a pool hands out
// a dedicated connection; a transaction or a single connection comes back
// wrapped so that closing it leaves it open.
base::Result<std::unique_ptr<ExecQueryCloser>> SingleConn(const sqlschema::Context& ctx, sqlschema::ExecQuerier* q);

// Reads exactly one row into the destinations; further rows are ignored. No row
// gives ErrNoRows (or the rows' own failure, when iteration failed). The rows
// are closed in every case.
template <class... D>
base::Error ScanOne(sqlschema::Rows& rows, D*... dest) {
  if (!rows.Next()) {
    base::Error err = rows.Err();
    rows.Close();
    return err ? err : sqlschema::ErrNoRows();
  }
  base::Error err = rows.Scan(dest...);
  base::Error close_err = rows.Close();
  return err ? err : close_err;
}

// The single text column of every row, in order. The rows are closed in every
// case; a failed iteration is an error, not a shorter list.
base::Result<std::vector<std::string>> ScanStrings(sqlschema::Rows& rows);

// The querier of a driver made without a database connection: queries find no
// rows, statements fail.
sqlschema::ExecQuerier* NoRows();

// ---- inspection ----

// Adds the foreign keys described by the rows (constraint, table, column,
// schema, referenced table, referenced column, referenced schema, update action,
// delete action) to the tables of `s`. Parents outside the schema, and the
// parent columns of every key that is not a self-reference, are placeholder
// records (in the schema's arena) that LinkSchemaTables later resolves. Action
// is the scan target of the two action columns: a sqlschema::Scanner with
// String().
template <class Action>
base::Error TypedSchemaFKs(sqlschema::Schema* s, sqlschema::Rows& rows);

// Links every table to the schema listing it and every foreign key to the real
// parent table and columns, where the given schemas hold them.
void LinkSchemaTables(const std::vector<sqlschema::Schema*>& schemas);

// ---- expression texts ----

// Whether `s` is one quoted string in one of the quote characters. A backslash
// skips the next character and a doubled quote is an escaped one; the
// second-to-last character is never examined. A loose test, meant for comparing
// texts, never for deciding what may be written into SQL as is.
bool IsQuoted(std::string_view s, std::string_view quotes);
// Hexadecimal ("0x…", unsigned 64-bit) or a finite 64-bit float literal
// (including the words for infinity and not-a-number).
bool IsLiteralNumber(std::string_view s);
// The column's default as text: a raw expression's text or a literal's value;
// false when there is none.
std::pair<std::string, bool> DefaultValue(const sqlschema::Column* c);
// The index of the last character of the first top-level item of a
// comma-separated expression list, or -1.
int ExprLastIndex(std::string_view expr);
// The expression in one pair of parentheses (unchanged when one pair already
// encloses all of it).
std::string MayWrap(std::string_view expr);

// ---- implementation ----

base::Error FKTableNotFound(std::string_view table);
base::Error FKColumnNotFound(std::string_view column, std::string_view symbol);
base::Error FKRefColumnNotFound(std::string_view column, std::string_view symbol);

template <class Action>
base::Error TypedSchemaFKs(sqlschema::Schema* s, sqlschema::Rows& rows) {
  sqlschema::Arena& arena = sqlschema::ArenaOf(s);
  while (rows.Next()) {
    std::string name, table, column, tschema, ref_table, ref_column, ref_schema;
    Action update_action, delete_action;
    BASE_RETURN_IF_ERROR(rows.Scan(&name, &table, &column, &tschema, &ref_table, &ref_column, &ref_schema,
                                   &update_action, &delete_action));
    sqlschema::Table* t = s->Table(table);
    if (t == nullptr) return FKTableNotFound(table);
    sqlschema::ForeignKey* fk = t->ForeignKey(name);
    bool self_ref = tschema == ref_schema && table == ref_table;
    if (fk == nullptr) {
      fk = arena.New<sqlschema::ForeignKey>(name);
      fk->Table = t;
      fk->OnUpdate = update_action.String();
      fk->OnDelete = delete_action.String();
      if (self_ref) {
        fk->RefTable = t;
      } else if (tschema == ref_schema) {
        fk->RefTable = s->Table(ref_table);
        if (fk->RefTable == nullptr) {
          fk->RefTable = arena.New<sqlschema::Table>(ref_table);
          fk->RefTable->Schema = s;
        }
      } else {
        fk->RefTable = arena.New<sqlschema::Table>(ref_table);
        fk->RefTable->Schema = arena.New<sqlschema::Schema>(ref_schema);
      }
      t->ForeignKeys.push_back(fk);
    }
    sqlschema::Column* c = t->Column(column);
    if (c == nullptr) return FKColumnNotFound(column, fk->Symbol);
    if (fk->Column(column) == nullptr) {
      fk->Columns.push_back(c);
      c->ForeignKeys.push_back(fk);
    }
    sqlschema::Column* rc = nullptr;
    if (self_ref) {
      rc = t->Column(ref_column);
      if (rc == nullptr) return FKRefColumnNotFound(ref_column, fk->Symbol);
    } else {
      rc = arena.New<sqlschema::Column>(ref_column);
    }
    if (fk->RefColumn(ref_column) == nullptr) fk->RefColumns.push_back(rc);
  }
  return {};
}

}  // namespace tessaro::sqlx
