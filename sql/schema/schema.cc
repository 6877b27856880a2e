/*
 * Builds and searches the description graph: adders append record pointers to lists, some also
 * writing the link from child to parent, and lookups scan those lists in order. Nothing is copied
 * but pointers, so a record reached by two paths is one record. Methods that make records
 * themselves (index parts, column types, replaced attributes, the table of a view) take them from
 * the arena of the record they are called on, which must therefore have one. Attributes are
 * matched by their runtime type.
 */
#include "sql/schema/schema.h"

#include <algorithm>

namespace tessaro::sqlschema {

namespace {

// The first element whose name (by `name_of`) equals `name`, or null.
template <class T, class NameOf>
T* FindByName(const std::vector<T*>& list, std::string_view name, NameOf name_of) {
  for (T* e : list) {
    if (e != nullptr && name_of(e) == name) return e;
  }
  return nullptr;
}

// Null entries are skipped by the lookup, though many adders below dereference their items and so
// need them non-null.
template <class T>
T* FindNamed(const std::vector<T*>& list, std::string_view name) {
  return FindByName(list, name, [](const T* e) -> const std::string& { return e->Name; });
}

// Compares addresses, not names: two distinct columns both called "id" are different elements.
template <class T>
bool Contains(const std::vector<T*>& list, const T* e) {
  return std::find(list.begin(), list.end(), e) != list.end();
}

// The two vectors must be distinct, since inserting a vector's own range into itself is undefined.
// The adders take their lists by value, so passing a record's own list hands over a copy.
template <class T>
void Append(std::vector<T>* to, const std::vector<T>& from) {
  to->insert(to->end(), from.begin(), from.end());
}

}  // namespace

// The match is on the exact runtime type, and the new attribute takes the old one's position: a
// list of comment "a" and a check, given comment "b", becomes comment "b" and the check. Later
// attributes of the same kind stay. `a` must not be null, because typeid on a dereferenced null
// pointer throws. The displaced record remains in its arena.
void ReplaceOrAppend(AttrList* attrs, Attr* a) {
  for (Attr*& e : *attrs) {
    if (e != nullptr && typeid(*e) == typeid(*a)) {
      e = a;
      return;
    }
  }
  attrs->push_back(a);
}

// Later attributes of the same kind stay, and a list without the kind is left unchanged.
void RemoveFirstOfKind(AttrList* attrs, const std::type_info& kind) {
  auto it = std::find_if(attrs->begin(), attrs->end(), [&](Attr* e) { return e != nullptr && typeid(*e) == kind; });
  if (it != attrs->end()) attrs->erase(it);
}

Expr* UnderlyingExpr(Expr* x) {
  // A bounded walk: a wrapper chain never legitimately loops.
  for (int i = 0; x != nullptr && i < 1000; ++i) {
    // A cross-cast: the wrapper interface does not derive from Expr, so the lookup needs the
    // object's runtime type.
    auto* w = dynamic_cast<ExprUnwrapper*>(x);
    if (w == nullptr) return x;
    x = w->Underlying();
  }
  // Reached with null when a wrapper holds nothing, or after 1000 steps with whatever record the
  // walk stands on, which may still be a wrapper.
  return x;
}

Type* UnderlyingType(Type* t) {
  // Same bound as for expressions, so a domain that leads back to itself ends the walk instead of
  // hanging it.
  for (int i = 0; t != nullptr && i < 1000; ++i) {
    auto* w = dynamic_cast<TypeUnwrapper*>(t);
    if (w == nullptr) return t;
    t = w->Underlying();
  }
  return t;
}

// ---- Realm ----

Realm* Realm::AddSchemas(std::vector<sqlschema::Schema*> schemas) {
  for (sqlschema::Schema* s : schemas) s->Realm = this;
  Append(&Schemas, schemas);
  return this;
}

Realm* Realm::AddObjects(std::vector<sqlschema::Object*> objects) {
  Append(&Objects, objects);
  return this;
}

sqlschema::Schema* Realm::Schema(std::string_view name) const { return FindNamed(Schemas, name); }

// The predicate receives entries as they are, so a null in the list reaches it, unlike in the
// lookups by name.
sqlschema::Object* Realm::Object(const std::function<bool(sqlschema::Object*)>& pred) const {
  for (sqlschema::Object* o : Objects) {
    if (pred(o)) return o;
  }
  return nullptr;
}

// ---- Schema ----

Schema* Schema::SetRealm(sqlschema::Realm* r) {
  Realm = r;
  return this;
}

namespace {
// Items must be non-null. An item that belonged to another schema now points here, yet it also
// stays in the former schema's list.
template <class T>
void AdoptInto(sqlschema::Schema* s, std::vector<T*>* list, const std::vector<T*>& items) {
  for (T* e : items) e->Schema = s;
  Append(list, items);
}
}  // namespace

Schema* Schema::AddTables(std::vector<sqlschema::Table*> tables) {
  AdoptInto(this, &Tables, tables);
  return this;
}

Schema* Schema::AddViews(std::vector<sqlschema::View*> views) {
  AdoptInto(this, &Views, views);
  return this;
}

Schema* Schema::AddFuncs(std::vector<sqlschema::Func*> funcs) {
  AdoptInto(this, &Funcs, funcs);
  return this;
}

Schema* Schema::AddProcs(std::vector<sqlschema::Proc*> procs) {
  AdoptInto(this, &Procs, procs);
  return this;
}

Schema* Schema::AddObjects(std::vector<sqlschema::Object*> objects) {
  Append(&Objects, objects);
  return this;
}

sqlschema::Table* Schema::Table(std::string_view name) const { return FindNamed(Tables, name); }

// The name alone does not decide: a materialized view listed earlier under the same name is passed
// over and the search goes on.
sqlschema::View* Schema::View(std::string_view name) const {
  for (sqlschema::View* v : Views) {
    if (v->Name == name && !v->Materialized()) return v;
  }
  return nullptr;
}

sqlschema::View* Schema::Materialized(std::string_view name) const {
  for (sqlschema::View* v : Views) {
    if (v->Name == name && v->Materialized()) return v;
  }
  return nullptr;
}

sqlschema::Func* Schema::Func(std::string_view name) const { return FindNamed(Funcs, name); }
sqlschema::Proc* Schema::Proc(std::string_view name) const { return FindNamed(Procs, name); }

sqlschema::Object* Schema::Object(const std::function<bool(sqlschema::Object*)>& pred) const {
  for (sqlschema::Object* o : Objects) {
    if (pred(o)) return o;
  }
  return nullptr;
}

// ---- Column ----

namespace {
// The arena is needed only when the type is missing, so a column made on the stack works here if
// it already has one. An existing ColumnType is changed in place by the setters below, and columns
// sharing it would all see the change.
ColumnType* EnsureType(Column* c) {
  if (c->Type == nullptr) c->Type = ArenaOf(c).New<ColumnType>();
  return c->Type;
}
}  // namespace

Column* Column::SetNull(bool null) {
  EnsureType(this)->Null = null;
  return this;
}

Column* Column::SetType(sqlschema::Type* t) {
  EnsureType(this)->Type = t;
  return this;
}

Column* Column::SetDefault(sqlschema::Expr* x) {
  Default = x;
  return this;
}

// A second call replaces the first expression, so a column built this way keeps one.
Column* Column::SetGeneratedExpr(GeneratedExpr* g) {
  ReplaceOrAppend(&Attrs, g);
  return this;
}

// ---- IndexPart and Index ----

IndexPart* IndexPart::SetDesc(bool desc) {
  Desc = desc;
  return this;
}

IndexPart* IndexPart::SetColumn(sqlschema::Column* c) {
  C = c;
  return this;
}

IndexPart* IndexPart::SetExpr(sqlschema::Expr* x) {
  X = x;
  return this;
}

Index* Index::SetName(std::string name) {
  Name = std::move(name);
  return this;
}

Index* Index::SetUnique(bool unique) {
  Unique = unique;
  return this;
}

Index* Index::SetTable(sqlschema::Table* t) {
  Table = t;
  return this;
}

// Numbering continues from the parts already present: with two parts in the index, the next column
// gets SeqNo 2. A column given twice yields two parts but one back-link.
Index* Index::AddColumns(std::vector<sqlschema::Column*> columns) {
  for (sqlschema::Column* c : columns) {
    if (!Contains(c->Indexes, this)) c->Indexes.push_back(this);
    IndexPart* part = ArenaOf(this).New<IndexPart>();
    part->SeqNo = static_cast<int64_t>(Parts.size());
    part->C = c;
    Parts.push_back(part);
  }
  return this;
}

// Shares the numbering with column parts: after AddColumns with one column (SeqNo 0), the first
// expression gets 1. Expressions have no back-links.
Index* Index::AddExprs(std::vector<sqlschema::Expr*> exprs) {
  for (sqlschema::Expr* x : exprs) {
    IndexPart* part = ArenaOf(this).New<IndexPart>();
    part->SeqNo = static_cast<int64_t>(Parts.size());
    part->X = x;
    Parts.push_back(part);
  }
  return this;
}

// Any SeqNo the caller set is overwritten by the list position. Set a part's column before this
// call, because SetColumn later would leave that column without its link to the index.
Index* Index::AddParts(std::vector<IndexPart*> parts) {
  for (IndexPart* part : parts) {
    if (part->C != nullptr && !Contains(part->C->Indexes, this)) part->C->Indexes.push_back(this);
    part->SeqNo = static_cast<int64_t>(Parts.size());
    Parts.push_back(part);
  }
  return this;
}

// ---- ForeignKey ----

ForeignKey* ForeignKey::SetTable(sqlschema::Table* t) {
  Table = t;
  return this;
}

ForeignKey* ForeignKey::SetRefTable(sqlschema::Table* t) {
  RefTable = t;
  return this;
}

// Only the back-link is guarded against duplicates; a column given twice appears twice in Columns,
// which keeps its positions in step with RefColumns.
ForeignKey* ForeignKey::AddColumns(std::vector<sqlschema::Column*> columns) {
  for (sqlschema::Column* c : columns) {
    if (!Contains(c->ForeignKeys, this)) c->ForeignKeys.push_back(this);
  }
  Append(&Columns, columns);
  return this;
}

// Referenced columns get no back-link, so through these adders a column's ForeignKeys lists the
// keys it is the referencing side of.
ForeignKey* ForeignKey::AddRefColumns(std::vector<sqlschema::Column*> columns) {
  Append(&RefColumns, columns);
  return this;
}

ForeignKey* ForeignKey::SetOnUpdate(ReferenceOption o) {
  OnUpdate = std::move(o);
  return this;
}

ForeignKey* ForeignKey::SetOnDelete(ReferenceOption o) {
  OnDelete = std::move(o);
  return this;
}

sqlschema::Column* ForeignKey::Column(std::string_view name) const { return FindNamed(Columns, name); }
sqlschema::Column* ForeignKey::RefColumn(std::string_view name) const { return FindNamed(RefColumns, name); }

// ---- Check ----

Check* Check::SetName(std::string name) {
  Name = std::move(name);
  return this;
}

Check* Check::SetExpr(std::string expr) {
  Expr = std::move(expr);
  return this;
}

// ---- Table ----

Table* Table::SetSchema(sqlschema::Schema* s) {
  Schema = s;
  return this;
}

Table* Table::AddChecks(std::vector<sqlschema::Check*> checks) {
  // Pushed one by one because each Check pointer must convert to an Attr pointer, which Append's
  // single element type does not allow.
  for (sqlschema::Check* c : checks) Attrs.push_back(c);
  return this;
}

// Fill the index with its parts first, as columns added to it later are not brought into the
// table. With a table holding id and a key on id and tenant, only tenant is appended. A column of
// the same name counts as present even if it is another record, and the part then keeps pointing
// to its own. The key is not put in Indexes.
Table* Table::SetPrimaryKey(sqlschema::Index* pk) {
  pk->Table = this;
  PrimaryKey = pk;
  for (IndexPart* part : pk->Parts) {
    if (part->C == nullptr) continue;
    if (Column(part->C->Name) == nullptr) Columns.push_back(part->C);
  }
  return this;
}

Table* Table::AddColumns(std::vector<sqlschema::Column*> columns) {
  Append(&Columns, columns);
  return this;
}

Table* Table::AddIndexes(std::vector<sqlschema::Index*> indexes) {
  for (sqlschema::Index* i : indexes) i->Table = this;
  Append(&Indexes, indexes);
  return this;
}

Table* Table::AddForeignKeys(std::vector<sqlschema::ForeignKey*> fks) {
  for (sqlschema::ForeignKey* fk : fks) fk->Table = this;
  Append(&ForeignKeys, fks);
  return this;
}

Table* Table::AddDeps(std::vector<sqlschema::Object*> objects) {
  Append(&Deps, objects);
  return this;
}

sqlschema::Column* Table::Column(std::string_view name) const { return FindNamed(Columns, name); }
sqlschema::Index* Table::Index(std::string_view name) const { return FindNamed(Indexes, name); }
sqlschema::Trigger* Table::Trigger(std::string_view name) const { return FindNamed(Triggers, name); }

sqlschema::ForeignKey* Table::ForeignKey(std::string_view symbol) const {
  return FindByName(ForeignKeys, symbol,
                    [](const sqlschema::ForeignKey* fk) -> const std::string& { return fk->Symbol; });
}

// ---- View ----

View* View::SetSchema(sqlschema::Schema* s) {
  Schema = s;
  return this;
}

View* View::AddColumns(std::vector<sqlschema::Column*> columns) {
  Append(&Columns, columns);
  return this;
}

View* View::AddIndexes(std::vector<sqlschema::Index*> indexes) {
  // Table is left as it was; only the View link is written.
  for (sqlschema::Index* i : indexes) i->View = this;
  Append(&Indexes, indexes);
  return this;
}

View* View::AddDeps(std::vector<sqlschema::Object*> objects) {
  Append(&Deps, objects);
  return this;
}

View* View::SetCheckOption(std::string v) { return Replace<ViewCheckOption>(std::move(v)); }

// Setting true allocates a new marker and so needs an arena; setting false does not. The list is
// rebuilt so that every marker goes, including ones added through AddAttrs, while the other
// attributes keep their order.
View* View::SetMaterialized(bool m) {
  if (m) return Replace<sqlschema::Materialized>();
  AttrList kept;
  for (Attr* a : Attrs) {
    if (dynamic_cast<sqlschema::Materialized*>(a) == nullptr) kept.push_back(a);
  }
  Attrs = std::move(kept);
  return this;
}

bool View::Materialized() const {
  return std::any_of(Attrs.begin(), Attrs.end(),
                     [](Attr* a) { return dynamic_cast<sqlschema::Materialized*>(a) != nullptr; });
}

// The column pointers are copied, not the columns: editing a column shows in both view and table,
// but appending to one list leaves the other alone. Indexes, triggers and attributes are not
// carried over, and the table is not added to the schema's Tables. Each call allocates another
// table that lives as long as the arena.
sqlschema::Table* View::AsTable() const {
  sqlschema::Table* t = ArenaOf(this).New<sqlschema::Table>(Name);
  t->Schema = Schema;
  t->Columns = Columns;
  return t;
}

sqlschema::Column* View::Column(std::string_view name) const { return FindNamed(Columns, name); }
sqlschema::Index* View::Index(std::string_view name) const { return FindNamed(Indexes, name); }
sqlschema::Trigger* View::Trigger(std::string_view name) const { return FindNamed(Triggers, name); }

// ---- Func and Proc ----

Func* Func::AddDeps(std::vector<sqlschema::Object*> objects) {
  Append(&Deps, objects);
  return this;
}

Proc* Proc::AddDeps(std::vector<sqlschema::Object*> objects) {
  Append(&Deps, objects);
  return this;
}

}  // namespace tessaro::sqlschema
