#pragma once

// The schema description model: a realm holds schemas; a schema holds tables,
// views, functions, procedures and objects such as enum types; a table holds
// columns, indexes, a primary key, foreign keys, checks, triggers and
// attributes. The live description (read from the catalogue) and the desired one
// (built from the data model) are two such graphs; the differ compares them.
//
// Records are created in an Arena (record.h) and linked by plain pointers. The
// adders keep the back-links (column → indexes, column → foreign keys) and every
// setter and adder returns the record it was called on, so calls chain:
//
//   auto arena = std::make_shared<Arena>();
//   Table* users = arena->New<Table>("users");
//   Column* id = arena->New<Column>("id")->SetType(arena->New<IntegerType>("bigint"));
//   users->AddColumns({id})->SetPrimaryKey(arena->New<Index>()->AddColumns({id}));
//
// Lists keep insertion order; names compare as exact bytes; the first match
// wins. Inside the record classes the model's type names are always written
// qualified, because several lookups share their name with a type (Table::Column).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "sql/schema/record.h"

namespace tessaro::sqlschema {

class Realm;
class Schema;
class Table;
class View;
class Column;
class ColumnType;
class Index;
class IndexPart;
class ForeignKey;
class Check;
class Func;
class Proc;
class Trigger;

// The action of a foreign key on update or delete; empty means none given.
using ReferenceOption = std::string;
inline constexpr std::string_view NoAction = "NO ACTION";
inline constexpr std::string_view Restrict = "RESTRICT";
inline constexpr std::string_view Cascade = "CASCADE";
inline constexpr std::string_view SetNull = "SET NULL";
inline constexpr std::string_view SetDefault = "SET DEFAULT";

// Texts no component of this system produces or reads.
using TriggerTime = std::string;
using TriggerFor = std::string;
using FuncArgMode = std::string;

// ---- attributes ----

class Comment final : public Attr {
 public:
  Comment() = default;
  explicit Comment(std::string text) : Text(std::move(text)) {}
  std::string Text;
  std::string_view TypeName() const override { return "*schema.Comment"; }
};

class Charset final : public Attr {
 public:
  Charset() = default;
  explicit Charset(std::string v) : V(std::move(v)) {}
  std::string V;
  std::string_view TypeName() const override { return "*schema.Charset"; }
};

class Collation final : public Attr {
 public:
  Collation() = default;
  explicit Collation(std::string v) : V(std::move(v)) {}
  std::string V;
  std::string_view TypeName() const override { return "*schema.Collation"; }
};

// A generated column: the generating expression and the storage kind (empty when
// not given).
class GeneratedExpr final : public Attr {
 public:
  GeneratedExpr() = default;
  explicit GeneratedExpr(std::string expr, std::string type = "") : Expr(std::move(expr)), Type(std::move(type)) {}
  std::string Expr;
  std::string Type;
  std::string_view TypeName() const override { return "*schema.GeneratedExpr"; }
};

// Marks a view as materialized.
class Materialized final : public Attr {
 public:
  std::string_view TypeName() const override { return "*schema.Materialized"; }
};

class ViewCheckOption final : public Attr {
 public:
  ViewCheckOption() = default;
  explicit ViewCheckOption(std::string v) : V(std::move(v)) {}
  std::string V;
  std::string_view TypeName() const override { return "*schema.ViewCheckOption"; }
};

// Puts `a` in place of the first attribute of the same concrete kind, or appends
// it. Serves kinds that occur once per list.
void ReplaceOrAppend(AttrList* attrs, Attr* a);
// Removes the first attribute whose concrete kind is `kind`.
void RemoveFirstOfKind(AttrList* attrs, const std::type_info& kind);

// The attribute operations shared by the records that carry an Attrs list.
// Self is the record type, so that calls chain on it.
template <class Self>
class WithAttrs {
 public:
  AttrList Attrs;

  // Appends without replacement.
  Self* AddAttrs(std::vector<Attr*> attrs) {
    Attrs.insert(Attrs.end(), attrs.begin(), attrs.end());
    return self();
  }
  Self* SetComment(std::string text) { return Replace<Comment>(std::move(text)); }
  Self* SetCharset(std::string v) { return Replace<Charset>(std::move(v)); }
  Self* SetCollation(std::string v) { return Replace<Collation>(std::move(v)); }
  Self* UnsetCharset() {
    RemoveFirstOfKind(&Attrs, typeid(Charset));
    return self();
  }
  Self* UnsetCollation() {
    RemoveFirstOfKind(&Attrs, typeid(Collation));
    return self();
  }

 protected:
  Self* self() { return static_cast<Self*>(this); }
  template <class A, class... Args>
  Self* Replace(Args&&... args) {
    ReplaceOrAppend(&Attrs, ArenaOf(self()).template New<A>(std::forward<Args>(args)...));
    return self();
  }
};

// ---- expressions ----

// An SQL expression written as is, such as a function call or a cast.
class RawExpr final : public Expr {
 public:
  RawExpr() = default;
  explicit RawExpr(std::string x) : X(std::move(x)) {}
  std::string X;
  std::string_view TypeName() const override { return "*schema.RawExpr"; }
};

// A literal value as SQL text, such as a number or a quoted string.
class Literal final : public Expr {
 public:
  Literal() = default;
  explicit Literal(std::string v) : V(std::move(v)) {}
  std::string V;
  std::string_view TypeName() const override { return "*schema.Literal"; }
};

// Expression records that wrap another expression provide this; none of this
// system's records do.
class ExprUnwrapper {
 public:
  virtual ~ExprUnwrapper() = default;
  virtual Expr* Underlying() const = 0;
};

// Follows Underlying repeatedly; none stays none.
Expr* UnderlyingExpr(Expr* x);

// ---- clauses ----

class IfExists final : public Clause {
 public:
  std::string_view TypeName() const override { return "*schema.IfExists"; }
};

class IfNotExists final : public Clause {
 public:
  std::string_view TypeName() const override { return "*schema.IfNotExists"; }
};

// ---- types ----

// Type records that wrap another type (arrays their element, domains their base)
// provide this.
class TypeUnwrapper {
 public:
  virtual ~TypeUnwrapper() = default;
  virtual sqlschema::Type* Underlying() const = 0;
};

// Follows Underlying repeatedly: an array of a domain over integer yields the
// integer type. None stays none.
Type* UnderlyingType(Type* t);

class BoolType final : public Type {
 public:
  BoolType() = default;
  explicit BoolType(std::string t) : T(std::move(t)) {}
  std::string T;
  std::string_view TypeName() const override { return "*schema.BoolType"; }
};

class IntegerType final : public Type, public WithAttrs<IntegerType> {
 public:
  IntegerType() = default;
  explicit IntegerType(std::string t) : T(std::move(t)) {}
  std::string T;
  bool Unsigned = false;
  std::string_view TypeName() const override { return "*schema.IntegerType"; }
};

class StringType final : public Type, public WithAttrs<StringType> {
 public:
  StringType() = default;
  explicit StringType(std::string t, int64_t size = 0) : T(std::move(t)), Size(size) {}
  std::string T;
  int64_t Size = 0;  // 0: no limit
  std::string_view TypeName() const override { return "*schema.StringType"; }
};

class DecimalType final : public Type {
 public:
  DecimalType() = default;
  explicit DecimalType(std::string t, int64_t precision = 0, int64_t scale = 0)
      : T(std::move(t)), Precision(precision), Scale(scale) {}
  std::string T;
  int64_t Precision = 0;
  int64_t Scale = 0;
  bool Unsigned = false;
  std::string_view TypeName() const override { return "*schema.DecimalType"; }
};

class FloatType final : public Type {
 public:
  FloatType() = default;
  explicit FloatType(std::string t, int64_t precision = 0) : T(std::move(t)), Precision(precision) {}
  std::string T;
  bool Unsigned = false;
  int64_t Precision = 0;
  std::string_view TypeName() const override { return "*schema.FloatType"; }
};

class TimeType final : public Type, public WithAttrs<TimeType> {
 public:
  TimeType() = default;
  explicit TimeType(std::string t, std::optional<int64_t> precision = std::nullopt)
      : T(std::move(t)), Precision(precision) {}
  std::string T;
  std::optional<int64_t> Precision;
  std::optional<int64_t> Scale;
  std::string_view TypeName() const override { return "*schema.TimeType"; }
};

class JSONType final : public Type {
 public:
  JSONType() = default;
  explicit JSONType(std::string t) : T(std::move(t)) {}
  std::string T;
  std::string_view TypeName() const override { return "*schema.JSONType"; }
};

class BinaryType final : public Type {
 public:
  BinaryType() = default;
  explicit BinaryType(std::string t) : T(std::move(t)) {}
  std::string T;
  std::optional<int64_t> Size;
  std::string_view TypeName() const override { return "*schema.BinaryType"; }
};

class SpatialType final : public Type {
 public:
  SpatialType() = default;
  explicit SpatialType(std::string t) : T(std::move(t)) {}
  std::string T;
  std::string_view TypeName() const override { return "*schema.SpatialType"; }
};

class UUIDType final : public Type {
 public:
  UUIDType() = default;
  explicit UUIDType(std::string t) : T(std::move(t)) {}
  std::string T;
  std::string_view TypeName() const override { return "*schema.UUIDType"; }
};

// A type the system knows only by name.
class UnsupportedType final : public Type {
 public:
  UnsupportedType() = default;
  explicit UnsupportedType(std::string t) : T(std::move(t)) {}
  std::string T;
  std::string_view TypeName() const override { return "*schema.UnsupportedType"; }
};

// An enum type: the type of the columns that use it and an object of its schema.
class EnumType final : public Type, public Object {
 public:
  EnumType() = default;
  EnumType(std::string t, std::vector<std::string> values) : T(std::move(t)), Values(std::move(values)) {}
  std::string T;
  std::vector<std::string> Values;
  sqlschema::Schema* Schema = nullptr;

  // For writers of external specification formats.
  std::string_view SpecType() const { return "enum"; }
  const std::string& SpecName() const { return T; }
  std::string_view TypeName() const override { return "*schema.EnumType"; }
};

// ---- the object graph ----

class Realm final : public Record, public WithAttrs<Realm> {
 public:
  std::vector<sqlschema::Schema*> Schemas;
  std::vector<sqlschema::Object*> Objects;

  // Sets each schema's Realm to this realm, then appends them.
  Realm* AddSchemas(std::vector<sqlschema::Schema*> schemas);
  Realm* AddObjects(std::vector<sqlschema::Object*> objects);

  sqlschema::Schema* Schema(std::string_view name) const;
  sqlschema::Object* Object(const std::function<bool(sqlschema::Object*)>& pred) const;
  std::string_view TypeName() const override { return "*schema.Realm"; }
};

class Schema final : public Record, public WithAttrs<Schema> {
 public:
  Schema() = default;
  explicit Schema(std::string name) : Name(std::move(name)) {}

  std::string Name;
  sqlschema::Realm* Realm = nullptr;
  std::vector<sqlschema::Table*> Tables;
  std::vector<sqlschema::View*> Views;
  std::vector<sqlschema::Func*> Funcs;
  std::vector<sqlschema::Proc*> Procs;
  std::vector<sqlschema::Object*> Objects;

  // Sets Realm only; the realm's list is not touched.
  Schema* SetRealm(sqlschema::Realm* r);
  // Each sets the objects' Schema to this schema, then appends them.
  Schema* AddTables(std::vector<sqlschema::Table*> tables);
  Schema* AddViews(std::vector<sqlschema::View*> views);
  Schema* AddFuncs(std::vector<sqlschema::Func*> funcs);
  Schema* AddProcs(std::vector<sqlschema::Proc*> procs);
  // Appends; no link is set.
  Schema* AddObjects(std::vector<sqlschema::Object*> objects);

  sqlschema::Table* Table(std::string_view name) const;
  // A plain view of that name; materialized views are skipped.
  sqlschema::View* View(std::string_view name) const;
  // A materialized view of that name.
  sqlschema::View* Materialized(std::string_view name) const;
  sqlschema::Func* Func(std::string_view name) const;
  sqlschema::Proc* Proc(std::string_view name) const;
  sqlschema::Object* Object(const std::function<bool(sqlschema::Object*)>& pred) const;
  std::string_view TypeName() const override { return "*schema.Schema"; }
};

class ColumnType final : public Record {
 public:
  ColumnType() = default;
  explicit ColumnType(sqlschema::Type* t, bool null = false) : Type(t), Null(null) {}
  sqlschema::Type* Type = nullptr;
  // The type exactly as the database reports it; empty in desired descriptions.
  std::string Raw;
  bool Null = false;
  std::string_view TypeName() const override { return "*schema.ColumnType"; }
};

class Column final : public Record, public WithAttrs<Column> {
 public:
  Column() = default;
  explicit Column(std::string name) : Name(std::move(name)) {}

  std::string Name;
  sqlschema::ColumnType* Type = nullptr;
  sqlschema::Expr* Default = nullptr;
  // Back-links kept by the index and foreign-key adders.
  std::vector<sqlschema::Index*> Indexes;
  std::vector<sqlschema::ForeignKey*> ForeignKeys;

  // Both create an empty ColumnType when there is none.
  Column* SetNull(bool null);
  Column* SetType(sqlschema::Type* t);
  Column* SetDefault(sqlschema::Expr* x);
  Column* SetGeneratedExpr(GeneratedExpr* g);
  std::string_view TypeName() const override { return "*schema.Column"; }
};

class IndexPart final : public Record, public WithAttrs<IndexPart> {
 public:
  // Only the relative order counts; parts with equal numbers keep list order.
  int64_t SeqNo = 0;
  bool Desc = false;
  sqlschema::Expr* X = nullptr;    // an expression part, or
  sqlschema::Column* C = nullptr;  // a column part

  // These set the member only (no back-link on the column).
  IndexPart* SetDesc(bool desc);
  IndexPart* SetColumn(sqlschema::Column* c);
  IndexPart* SetExpr(sqlschema::Expr* x);
  std::string_view TypeName() const override { return "*schema.IndexPart"; }
};

class Index final : public Record, public WithAttrs<Index> {
 public:
  Index() = default;
  explicit Index(std::string name, bool unique = false) : Name(std::move(name)), Unique(unique) {}

  std::string Name;
  bool Unique = false;
  sqlschema::Table* Table = nullptr;
  sqlschema::View* View = nullptr;
  std::vector<IndexPart*> Parts;

  Index* SetName(std::string name);
  Index* SetUnique(bool unique);
  // Sets Table only; the table's lists are not touched.
  Index* SetTable(sqlschema::Table* t);
  // One column part per column, linking the column back once.
  Index* AddColumns(std::vector<sqlschema::Column*> columns);
  // One expression part per expression.
  Index* AddExprs(std::vector<sqlschema::Expr*> exprs);
  // The given parts, renumbered, with their columns linked back once.
  Index* AddParts(std::vector<IndexPart*> parts);
  std::string_view TypeName() const override { return "*schema.Index"; }
};

class ForeignKey final : public Record {
 public:
  ForeignKey() = default;
  explicit ForeignKey(std::string symbol) : Symbol(std::move(symbol)) {}

  std::string Symbol;
  sqlschema::Table* Table = nullptr;
  std::vector<sqlschema::Column*> Columns;
  sqlschema::Table* RefTable = nullptr;
  std::vector<sqlschema::Column*> RefColumns;
  ReferenceOption OnUpdate;
  ReferenceOption OnDelete;

  ForeignKey* SetTable(sqlschema::Table* t);
  ForeignKey* SetRefTable(sqlschema::Table* t);
  // Links each column back once, then appends them all.
  ForeignKey* AddColumns(std::vector<sqlschema::Column*> columns);
  ForeignKey* AddRefColumns(std::vector<sqlschema::Column*> columns);
  ForeignKey* SetOnUpdate(ReferenceOption o);
  ForeignKey* SetOnDelete(ReferenceOption o);

  sqlschema::Column* Column(std::string_view name) const;
  sqlschema::Column* RefColumn(std::string_view name) const;
  std::string_view TypeName() const override { return "*schema.ForeignKey"; }
};

// A check constraint; it lives in the Attrs of its table.
class Check final : public Attr, public WithAttrs<Check> {
 public:
  Check() = default;
  Check(std::string name, std::string expr) : Name(std::move(name)), Expr(std::move(expr)) {}

  std::string Name;  // may be empty
  std::string Expr;

  Check* SetName(std::string name);
  Check* SetExpr(std::string expr);
  std::string_view TypeName() const override { return "*schema.Check"; }
};

struct TriggerEvent {
  std::string Name;
  std::vector<sqlschema::Column*> Columns;  // of an update event
};

class Trigger final : public Object, public WithAttrs<Trigger> {
 public:
  Trigger() = default;
  explicit Trigger(std::string name) : Name(std::move(name)) {}

  std::string Name;
  sqlschema::Table* Table = nullptr;
  sqlschema::View* View = nullptr;
  TriggerTime ActionTime;
  std::vector<TriggerEvent> Events;
  TriggerFor For;
  std::string Body;
  std::vector<sqlschema::Object*> Deps;
  std::string_view TypeName() const override { return "*schema.Trigger"; }
};

class Table final : public Object, public WithAttrs<Table> {
 public:
  Table() = default;
  explicit Table(std::string name) : Name(std::move(name)) {}

  std::string Name;
  sqlschema::Schema* Schema = nullptr;
  std::vector<sqlschema::Column*> Columns;
  // Every index except the primary key.
  std::vector<sqlschema::Index*> Indexes;
  sqlschema::Index* PrimaryKey = nullptr;
  std::vector<sqlschema::ForeignKey*> ForeignKeys;
  std::vector<sqlschema::Trigger*> Triggers;
  std::vector<sqlschema::Object*> Deps;

  // Sets Schema only.
  Table* SetSchema(sqlschema::Schema* s);
  // Appends each check to Attrs, without replacement.
  Table* AddChecks(std::vector<sqlschema::Check*> checks);
  // Makes the index the primary key and adds its missing columns (by name).
  Table* SetPrimaryKey(sqlschema::Index* pk);
  // Appends; no link is set.
  Table* AddColumns(std::vector<sqlschema::Column*> columns);
  // Set each index's (or key's) Table, then append.
  Table* AddIndexes(std::vector<sqlschema::Index*> indexes);
  Table* AddForeignKeys(std::vector<sqlschema::ForeignKey*> fks);
  Table* AddDeps(std::vector<sqlschema::Object*> objects);

  sqlschema::Column* Column(std::string_view name) const;
  // Never the primary key.
  sqlschema::Index* Index(std::string_view name) const;
  sqlschema::Trigger* Trigger(std::string_view name) const;
  sqlschema::ForeignKey* ForeignKey(std::string_view symbol) const;
  std::string_view TypeName() const override { return "*schema.Table"; }
};

class View final : public Object, public WithAttrs<View> {
 public:
  View() = default;
  View(std::string name, std::string def) : Name(std::move(name)), Def(std::move(def)) {}

  std::string Name;
  std::string Def;
  sqlschema::Schema* Schema = nullptr;
  std::vector<sqlschema::Column*> Columns;
  std::vector<sqlschema::Index*> Indexes;
  std::vector<sqlschema::Trigger*> Triggers;
  std::vector<sqlschema::Object*> Deps;

  View* SetSchema(sqlschema::Schema* s);
  View* AddColumns(std::vector<sqlschema::Column*> columns);
  View* AddIndexes(std::vector<sqlschema::Index*> indexes);
  View* AddDeps(std::vector<sqlschema::Object*> objects);
  View* SetCheckOption(std::string v);
  // true: replaces or appends a Materialized attribute; false: removes them all.
  View* SetMaterialized(bool m);

  bool Materialized() const;
  // A new table (in this view's arena) with the view's name, schema and column
  // records; the view is not changed.
  sqlschema::Table* AsTable() const;

  sqlschema::Column* Column(std::string_view name) const;
  sqlschema::Index* Index(std::string_view name) const;
  sqlschema::Trigger* Trigger(std::string_view name) const;
  std::string_view TypeName() const override { return "*schema.View"; }
};

struct FuncArg {
  std::string Name;
  sqlschema::Type* Type = nullptr;
  sqlschema::Expr* Default = nullptr;
  FuncArgMode Mode;
  AttrList Attrs;
};

class Func final : public Object, public WithAttrs<Func> {
 public:
  Func() = default;
  explicit Func(std::string name) : Name(std::move(name)) {}

  std::string Name;
  sqlschema::Schema* Schema = nullptr;
  std::vector<FuncArg> Args;
  sqlschema::Type* Ret = nullptr;
  std::string Body;
  std::string Lang;
  std::vector<sqlschema::Object*> Deps;

  Func* AddDeps(std::vector<sqlschema::Object*> objects);
  std::string_view TypeName() const override { return "*schema.Func"; }
};

class Proc final : public Object, public WithAttrs<Proc> {
 public:
  Proc() = default;
  explicit Proc(std::string name) : Name(std::move(name)) {}

  std::string Name;
  sqlschema::Schema* Schema = nullptr;
  std::vector<FuncArg> Args;
  std::string Body;
  std::string Lang;
  std::vector<sqlschema::Object*> Deps;

  Proc* AddDeps(std::vector<sqlschema::Object*> objects);
  std::string_view TypeName() const override { return "*schema.Proc"; }
};

}  // namespace tessaro::sqlschema
