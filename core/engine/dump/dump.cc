// Reading every row of every table and writing them as one mutation.

#include "core/engine/dump/dump.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/schema/directive/directive.h"
#include "core/schema/model/fieldkind/fieldkind.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/graphql/printer.h"

namespace tessaro::enginedump {
namespace {

// The selection that stands for an embedded field cut off below the depth
// limit: it reads nothing but whether a value is there, so a dump that would
// lose data fails instead.
constexpr std::string_view kCutOff = "__typename";

// Appends one selection per field to `items`, calling itself for embedded types. `path` holds the
// names of the types from the table down to `object`, and is restored before returning.
void Select(const model::Model& m, const model::Object& object, int depth, std::vector<std::string>& path,
            std::vector<std::string>& items) {
  for (const model::Field* f : object.SortedFields()) {
    switch (f->FieldKind()) {
      case fieldkind::Scalar:
      case fieldkind::ScalarList:
      case fieldkind::Enum:
      case fieldkind::EnumList:
        items.push_back(f->Name());
        break;
      case fieldkind::Embed:
      case fieldkind::EmbedList: {
        const model::Object* embedded = m.FindObject(f->TypeName());
        if (embedded == nullptr) break;
        // A chain of distinct embedded types is finite and read whole; a
        // type that embeds itself again is read down to the depth limit.
        const bool again = std::find(path.begin(), path.end(), embedded->Name()) != path.end();
        // Both conditions are needed: a repeated type is still read whole at depth kMaxEmbedDepth
        // and cut one step deeper. The table is depth 0, so kMaxEmbedDepth + 1 embedded levels are
        // read, the number Dump gives in its error.
        if (again && depth > kMaxEmbedDepth) {
          items.push_back(base::Sprintf("%s { %s }", f->Name(), kCutOff));
          break;
        }
        std::vector<std::string> inner;
        path.push_back(embedded->Name());
        Select(m, *embedded, depth + 1, path, inner);
        // Removing the name lets a sibling field of the same type count as new; only types that
        // enclose the field make it a repeat.
        path.pop_back();
        items.push_back(base::Sprintf("%s { %s }", f->Name(), base::Join(inner, " ")));
        break;
      }
      default:
        break;
    }
  }
}

// The first embedded value below the depth limit in `v`, as a path; empty
// when there is none.
bool FindCutOff(const base::Value& v, std::string& path) {
  if (v.is_list()) {
    const base::List& list = *v.list();
    for (size_t i = 0; i < list.size(); ++i) {
      if (FindCutOff(list[i], path)) {
        path = base::Sprintf("[%d]%s", i, path);
        return true;
      }
    }
    return false;
  }
  if (!v.is_object()) return false;
  const base::Object& object = *v.object();
  // The key alone is enough, as only a cut-off selection asks for it. A null in that place is no
  // object and is passed over, because nothing was lost there.
  if (object.Has(kCutOff)) return true;
  for (const auto& [key, value] : object) {
    if (FindCutOff(value, path)) {
      path = "." + key + path;
      return true;
    }
  }
  return false;
}

std::string TableSelection(const model::Model& m, const model::Object& table, std::string_view args) {
  return base::Sprintf("%s(%s) { %s }", table.Plural(), args, SelectAll(m, table, 0));
}

// The literal of `value` against the input type `type_name`, printed
// compactly.
base::Result<std::string> Literal(const graphql::Schema& schema, const std::string& type_name,
                                  const base::Value& value) {
  // The conversion follows the named input type, because GraphQL writes some values differently by
  // type: an enum has no quotes where a string does.
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<graphql::Value> literal, directive::ToValue(schema, type_name, value));
  std::string out;
  graphql::AppendCompactValue(out, *literal);
  return out;
}

// The rows of every table, read page by page.
base::Result<std::map<const model::Object*, base::List>> ReadAll(const model::Model& m,
                                                                  const std::vector<const model::Object*>& tables,
                                                                  const ReadFunc& read) {
  std::map<const model::Object*, base::List> rows;
  // Tables whose last page came back full, with the rows read so far.
  std::vector<const model::Object*> unfinished;
  // Runs one query and appends each table's rows to those read before. It is shared by the first
  // query and the later pages, which is why it also decides whether a table needs another page.
  auto run = [&](const std::string& query, const base::Object& variables,
                 const std::vector<const model::Object*>& read_tables) -> base::Error {
    result::Result res = read(query, variables);
    if (base::Error err = res.AsError()) return base::Errorf("cannot execute listAllGQL: %w\nGQL: %s", err, query);
    for (const model::Object* table : read_tables) {
      const std::string plural = table->Plural();
      const base::Value* entry = res.Data != nullptr ? res.Data->Find(plural) : nullptr;
      if (entry == nullptr) {
        return base::Errorf("cannot find %q in listAllGQL response: %v", plural,
                            res.Data != nullptr ? base::Value(res.Data) : base::Value());
      }
      if (!entry->is_list()) {
        return base::Errorf("cannot convert %v to GQL literal: %w", *entry,
                            base::Errorf("%s is not a list of rows", plural));
      }
      base::List& all = rows[table];
      all.insert(all.end(), entry->list()->begin(), entry->list()->end());
      // A full page may or may not be the last. A table with exactly kPageSize rows is asked once
      // more, gets an empty page and is then finished.
      if (entry->list()->size() >= static_cast<size_t>(kPageSize)) unfinished.push_back(table);
    }
    return base::Error();
  };

  std::vector<std::string> selections;
  for (const model::Object* table : tables) {
    // The order by key makes the pages fit together: without a fixed order, an offset could skip
    // rows or return some twice.
    selections.push_back(TableSelection(m, *table, base::Sprintf("limit: %d, orderBy: %s", kPageSize, KeyOrder(*table))));
  }
  BASE_RETURN_IF_ERROR(run(base::Sprintf("query {\n  %s\n}", base::Join(selections, "\n  ")), {}, tables));

  // Further pages, one query per table whose text stays the same from page
  // to page.
  while (!unfinished.empty()) {
    const model::Object* table = unfinished.front();
    // Taken off the list before the query, as `run` puts the table back when this page is full as
    // well.
    unfinished.erase(unfinished.begin());
    const std::string query = base::Sprintf(
        "query ($offset: Int!) {\n  %s\n}",
        TableSelection(m, *table, base::Sprintf("offset: $offset, limit: %d, orderBy: %s", kPageSize, KeyOrder(*table))));
    // The rows held so far are the offset of the next page: kPageSize after the first page, twice
    // that after a second full one.
    const base::Object variables{{"offset", base::Value(static_cast<int32_t>(rows[table].size()))}};
    BASE_RETURN_IF_ERROR(run(query, variables, {table}));
  }
  return rows;
}

}  // namespace

std::string SelectAll(const model::Model& m, const model::Object& object, int depth) {
  // The path starts with the object's own name, so a type that embeds itself counts as repeated
  // from its first field on.
  std::vector<std::string> path{object.Name()}, items;
  Select(m, object, depth, path, items);
  return base::Join(items, " ");
}

// Lists every key field, so rows that share the first part of a compound key still have a fixed
// order. Keys a and b give "[{a: ASC}, {b: ASC}]".
std::string KeyOrder(const model::Object& table) {
  std::vector<std::string> keys;
  for (const model::Field* key : table.Keys()) {
    if (key != nullptr) keys.push_back(base::Sprintf("{%s: ASC}", key->Name()));
  }
  return "[" + base::Join(keys, ", ") + "]";
}

// Returns an empty text when the model has no tables or none of them holds a row. Otherwise the
// result is a single mutation with the inserts in InsertOrder and the deferred updates behind
// them.
base::Result<std::string> Dump(const compiler::Schema& schema, const ReadFunc& read) {
  if (schema.Model == nullptr) return base::New("schema is not found");
  const model::Model& m = *schema.Model;
  const graphql::Schema& gql = m.Tree().Schema();

  std::vector<const model::Object*> tables;
  for (const model::Object* o : m.SortedObjects()) {
    if (o->IsTable()) tables.push_back(o);
  }
  if (tables.empty()) return std::string();
  // The order is settled before reading, so a schema that cannot be replayed
  // reads nothing.
  BASE_ASSIGN_OR_RETURN(std::vector<Table> order, InsertOrder(m));
  BASE_ASSIGN_OR_RETURN(auto rows, ReadAll(m, tables, read));

  std::vector<std::string> lines, updates;
  for (const Table& t : order) {
    const model::Object& table = *t.Object;
    const base::List& table_rows = rows[&table];
    const base::Value entry(std::make_shared<base::List>(table_rows));
    std::string cut_path;
    // Checked before anything is written for the table. A cut-off value holds only its type name,
    // so writing it out would lose the data below it.
    if (FindCutOff(entry, cut_path)) {
      return base::Errorf(
          "cannot convert %v to GQL literal: %w", entry,
          base::Errorf("%s%s holds embedded objects nested deeper than %d levels", table.Plural(), cut_path,
                       kMaxEmbedDepth + 1));
    }
    if (table_rows.empty()) continue;
    const std::string data_type = table.Name() + "_Data";

    // Columns of references that close a cycle: inserted as null, set by
    // one update per row afterwards.
    std::vector<std::string> deferred;
    for (const model::Field* ref : t.Deferred) {
      for (const model::Field* fk : ref->FKFields()) deferred.push_back(fk->Name());
    }
    base::Value inserted = entry;
    if (!deferred.empty()) {
      // The references are set to null in a clone, because `entry` is still needed unchanged for
      // the error text below.
      inserted = entry.Clone();
      for (base::Value& row : *inserted.list()) {
        if (!row.is_object()) continue;
        base::Object key, data;
        bool set = false;
        for (const model::Field* k : table.Keys()) {
          if (k == nullptr) continue;
          const base::Value* v = row.object()->Find(k->Name());
          // A key field absent from the row is written as null, so the key literal names every key
          // column.
          key.Set(k->Name(), v != nullptr ? *v : base::Value());
        }
        for (const std::string& column : deferred) {
          const base::Value* v = row.object()->Find(column);
          // A column that is already null needs no update, and a row in which all deferred columns
          // are null gets none.
          if (v == nullptr || v->is_null()) continue;
          // The value must be copied before the next line sets the column to null, since `v`
          // points into the same row.
          data.Set(column, *v);
          row.object()->Set(column, base::Value());
          set = true;
        }
        if (!set) continue;
        const base::Value key_value(std::move(key)), data_value(std::move(data));
        auto key_text = Literal(gql, table.Name() + "_Key", key_value);
        if (!key_text.ok()) return base::Errorf("cannot convert %v to GQL literal: %w", key_value, key_text.error());
        auto data_text = Literal(gql, data_type, data_value);
        if (!data_text.ok()) return base::Errorf("cannot convert %v to GQL literal: %w", data_value, data_text.error());
        // The same update field may occur many times in one mutation, and GraphQL needs a distinct
        // alias for each. The number runs on across tables: update1, update2 and so on.
        updates.push_back(base::Sprintf("update%d: %s_update(key: %s, data: %s)", updates.size() + 1,
                                        table.Singular(), *key_text, *data_text));
      }
    }
    auto text = Literal(gql, data_type, inserted);
    if (!text.ok()) return base::Errorf("cannot convert %v to GQL literal: %w", entry, text.error());
    if (*text == "[]") continue;
    lines.push_back(base::Sprintf("%s_insertMany(data: %s)", table.Singular(), *text));
  }
  if (lines.empty()) return std::string();
  // The updates follow the inserts of all tables, so the rows that the deferred references point
  // to exist by then. GraphQL runs the top-level fields of a mutation one after another, in the
  // order written.
  lines.insert(lines.end(), updates.begin(), updates.end());
  return base::Sprintf("mutation @transaction {\n  %s\n}", base::Join(lines, "\n  "));
}

}  // namespace tessaro::enginedump
