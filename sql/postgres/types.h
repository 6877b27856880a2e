#pragma once

// The records only PostgreSQL needs, joining the model's families: column
// types the generic model lacks, attributes of tables, columns, indexes, index
// parts and checks, extra clauses and changes for the planner, and the
// foreign-key action read from the catalogue.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "sql/schema/changes.h"

namespace tessaro::postgres {

using sqlschema::Arena;

// ---- column types ----

// An array column; `Type` is the element type, `T` the array as the server
// formats it ("text[]").
class ArrayType final : public sqlschema::Type, public sqlschema::TypeUnwrapper {
 public:
  ArrayType() = default;
  ArrayType(sqlschema::Type* elem, std::string t) : Type(elem), T(std::move(t)) {}
  sqlschema::Type* Type = nullptr;
  std::string T;
  sqlschema::Type* Underlying() const override { return Type; }
  std::string_view TypeName() const override { return "*postgres.ArrayType"; }
};

// "bit" or "bit varying" with its declared length.
class BitType final : public sqlschema::Type {
 public:
  BitType() = default;
  explicit BitType(std::string t, int64_t len = 0) : T(std::move(t)), Len(len) {}
  std::string T;
  int64_t Len = 0;
  std::string_view TypeName() const override { return "*postgres.BitType"; }
};

// "money".
class CurrencyType final : public sqlschema::Type {
 public:
  CurrencyType() = default;
  explicit CurrencyType(std::string t) : T(std::move(t)) {}
  std::string T;
  std::string_view TypeName() const override { return "*postgres.CurrencyType"; }
};

// "interval" with an optional field restriction and fractional-second precision
// (absent or 6: the default).
class IntervalType final : public sqlschema::Type {
 public:
  IntervalType() = default;
  explicit IntervalType(std::string t, std::string f = "", std::optional<int64_t> precision = std::nullopt)
      : T(std::move(t)), F(std::move(f)), Precision(precision) {}
  std::string T;
  std::string F;
  std::optional<int64_t> Precision;
  std::string_view TypeName() const override { return "*postgres.IntervalType"; }
};

// "inet", "cidr", "macaddr" or "macaddr8".
class NetworkType final : public sqlschema::Type {
 public:
  NetworkType() = default;
  explicit NetworkType(std::string t) : T(std::move(t)) {}
  std::string T;
  int64_t Len = 0;  // carried, neither filled nor read
  std::string_view TypeName() const override { return "*postgres.NetworkType"; }
};

// "oid" and the object-identifier alias types.
class OIDType final : public sqlschema::Type {
 public:
  OIDType() = default;
  explicit OIDType(std::string t) : T(std::move(t)) {}
  std::string T;
  std::string_view TypeName() const override { return "*postgres.OIDType"; }
};

class PseudoType final : public sqlschema::Type {
 public:
  PseudoType() = default;
  explicit PseudoType(std::string t) : T(std::move(t)) {}
  std::string T;
  std::string_view TypeName() const override { return "*postgres.PseudoType"; }
};

// A range or multirange type.
class RangeType final : public sqlschema::Type {
 public:
  RangeType() = default;
  explicit RangeType(std::string t) : T(std::move(t)) {}
  std::string T;
  std::string_view TypeName() const override { return "*postgres.RangeType"; }
};

// "smallserial", "serial" or "bigserial" (or "serial2/4/8").
class SerialType final : public sqlschema::Type {
 public:
  SerialType() = default;
  explicit SerialType(std::string t, int64_t precision = 0) : T(std::move(t)), Precision(precision) {}
  std::string T;
  int64_t Precision = 0;
  std::string SequenceName;

  // A new integer type (in this record's arena) matching T.
  sqlschema::IntegerType* IntegerType() const;
  // Sets T to match the integer type; other integer names leave it unchanged.
  SerialType* SetType(const sqlschema::IntegerType* t);
  std::string_view TypeName() const override { return "*postgres.SerialType"; }
};

// "tsvector" or "tsquery".
class TextSearchType final : public sqlschema::Type {
 public:
  TextSearchType() = default;
  explicit TextSearchType(std::string t) : T(std::move(t)) {}
  std::string T;
  std::string_view TypeName() const override { return "*postgres.TextSearchType"; }
};

// A type the system does not model further, named as the server formats it.
class UserDefinedType final : public sqlschema::Type {
 public:
  UserDefinedType() = default;
  explicit UserDefinedType(std::string t) : T(std::move(t)) {}
  std::string T;
  std::string_view TypeName() const override { return "*postgres.UserDefinedType"; }
};

class XMLType final : public sqlschema::Type {
 public:
  XMLType() = default;
  explicit XMLType(std::string t) : T(std::move(t)) {}
  std::string T;
  std::string_view TypeName() const override { return "*postgres.XMLType"; }
};

// A named base type with nullability, default and checks; a column type and a
// schema object.
class DomainType final : public sqlschema::Type, public sqlschema::Object, public sqlschema::TypeUnwrapper {
 public:
  DomainType() = default;
  DomainType(std::string t, sqlschema::Type* base) : Type(base), T(std::move(t)) {}
  sqlschema::Type* Type = nullptr;  // the base type
  std::string T;
  sqlschema::Schema* Schema = nullptr;
  bool Null = false;
  sqlschema::Expr* Default = nullptr;
  std::vector<sqlschema::Check*> Checks;
  sqlschema::AttrList Attrs;
  std::vector<sqlschema::Object*> Deps;
  sqlschema::Type* Underlying() const override { return Type; }
  std::string_view TypeName() const override { return "*postgres.DomainType"; }
};

// A composite (row) type; a column type and a schema object.
class CompositeType final : public sqlschema::Type, public sqlschema::Object {
 public:
  CompositeType() = default;
  explicit CompositeType(std::string t) : T(std::move(t)) {}
  std::string T;
  sqlschema::Schema* Schema = nullptr;
  std::vector<sqlschema::Column*> Fields;
  sqlschema::AttrList Attrs;
  std::vector<sqlschema::Object*> Deps;
  std::string_view TypeName() const override { return "*postgres.CompositeType"; }
};

// ---- attributes ----

// The table's catalogue object identifier.
class OID final : public sqlschema::Attr {
 public:
  OID() = default;
  explicit OID(int64_t v) : V(v) {}
  int64_t V = 0;
  std::string_view TypeName() const override { return "*postgres.OID"; }
};

// One element of a partition key: an expression or a column.
class PartitionPart final : public sqlschema::Record {
 public:
  sqlschema::Expr* X = nullptr;
  sqlschema::Column* C = nullptr;
  sqlschema::AttrList Attrs;
  std::string_view TypeName() const override { return "*postgres.PartitionPart"; }
};

// A table's partition key. The lower-case members hold the catalogue's raw
// answer (strategy letter, column numbers, key expressions) until inspection
// turns them into T and Parts.
class Partition final : public sqlschema::Attr {
 public:
  Partition() = default;
  explicit Partition(std::string t) : T(std::move(t)) {}
  std::string T;  // RANGE, LIST or HASH
  std::vector<PartitionPart*> Parts;
  std::string start, attrs, exprs;
  std::string_view TypeName() const override { return "*postgres.Partition"; }
};

// The sequence behind an identity column (inspection fills Start, Increment and
// Last only).
class Sequence final : public sqlschema::Object {
 public:
  Sequence() = default;
  Sequence(int64_t start, int64_t increment) : Start(start), Increment(increment) {}
  int64_t Start = 0;
  int64_t Increment = 0;
  int64_t Last = 0;
  std::string Name;
  sqlschema::Schema* Schema = nullptr;
  sqlschema::Type* Type = nullptr;
  int64_t Cache = 0;
  std::optional<int64_t> Min, Max;
  bool Cycle = false;
  sqlschema::AttrList Attrs;
  struct {
    sqlschema::Table* T = nullptr;
    sqlschema::Column* C = nullptr;
  } Owner;
  std::string_view TypeName() const override { return "*postgres.Sequence"; }
};

// An identity column: "ALWAYS" or "BY DEFAULT", and its sequence.
class Identity final : public sqlschema::Attr {
 public:
  Identity() = default;
  explicit Identity(std::string generation, postgres::Sequence* seq = nullptr)
      : Generation(std::move(generation)), Sequence(seq) {}
  std::string Generation;
  postgres::Sequence* Sequence = nullptr;
  std::string_view TypeName() const override { return "*postgres.Identity"; }
};

// The index access method; absent means BTREE.
class IndexType final : public sqlschema::Attr {
 public:
  IndexType() = default;
  explicit IndexType(std::string t) : T(std::move(t)) {}
  std::string T;
  std::string_view TypeName() const override { return "*postgres.IndexType"; }
};

// The predicate of a partial index.
class IndexPredicate final : public sqlschema::Attr {
 public:
  IndexPredicate() = default;
  explicit IndexPredicate(std::string p) : P(std::move(p)) {}
  std::string P;
  std::string_view TypeName() const override { return "*postgres.IndexPredicate"; }
};

// The non-key INCLUDE columns, in index order.
class IndexInclude final : public sqlschema::Attr {
 public:
  IndexInclude() = default;
  explicit IndexInclude(std::vector<sqlschema::Column*> columns) : Columns(std::move(columns)) {}
  std::vector<sqlschema::Column*> Columns;
  std::string_view TypeName() const override { return "*postgres.IndexInclude"; }
};

// V false stands for NULLS NOT DISTINCT; absence for the default.
class IndexNullsDistinct final : public sqlschema::Attr {
 public:
  IndexNullsDistinct() = default;
  explicit IndexNullsDistinct(bool v) : V(v) {}
  bool V = true;
  std::string_view TypeName() const override { return "*postgres.IndexNullsDistinct"; }
};

// Storage parameters of BRIN indexes; zero means not set.
class IndexStorageParams final : public sqlschema::Attr {
 public:
  IndexStorageParams() = default;
  IndexStorageParams(bool auto_summarize, int64_t pages_per_range)
      : AutoSummarize(auto_summarize), PagesPerRange(pages_per_range) {}
  bool AutoSummarize = false;
  int64_t PagesPerRange = 0;
  std::string_view TypeName() const override { return "*postgres.IndexStorageParams"; }
};

// A constraint an index backs: its name and one-letter catalogue type.
class Constraint final : public sqlschema::Attr {
 public:
  Constraint() = default;
  Constraint(std::string n, std::string t) : N(std::move(n)), T(std::move(t)) {}
  std::string N;
  std::string T;
  bool IsUnique() const;
  bool IsExclude() const;
  std::string_view TypeName() const override { return "*postgres.Constraint"; }
};

// The part's NULLS FIRST or NULLS LAST ordering.
class IndexColumnProperty final : public sqlschema::Attr {
 public:
  IndexColumnProperty() = default;
  IndexColumnProperty(bool nulls_first, bool nulls_last) : NullsFirst(nulls_first), NullsLast(nulls_last) {}
  bool NullsFirst = false;
  bool NullsLast = false;
  std::string_view TypeName() const override { return "*postgres.IndexColumnProperty"; }
};

// The operator class of an index part.
class IndexOpClass final : public sqlschema::Attr {
 public:
  struct Param {
    std::string N, V;
    friend bool operator==(const Param&, const Param&) = default;
  };

  IndexOpClass() = default;
  explicit IndexOpClass(std::string name, bool is_default = false) : Name(std::move(name)), Default(is_default) {}
  std::string Name;
  // Whether the catalogue marks it as its type's default class.
  bool Default = false;
  std::vector<Param> Params;

  // Whether this is the default class of the part's column under the index's
  // method, so that it may be left out.
  base::Result<bool> DefaultFor(const sqlschema::Index* idx, const sqlschema::IndexPart* part) const;
  // Same name and parameters (the catalogue mark aside).
  bool Equal(const IndexOpClass& other) const;
  // "name" or "name(N=V, …)".
  std::string String() const;
  // Reads the String form; only its parameters can fail.
  base::Error UnmarshalText(std::string_view text);
  // Appends the parameters of "(…)" or the catalogue's "{…}".
  base::Error parseParams(std::string_view text);
  std::string_view TypeName() const override { return "*postgres.IndexOpClass"; }
};

// The operator of an exclusion constraint on a part; also an object.
class Operator final : public sqlschema::Attr, public sqlschema::Object {
 public:
  Operator() = default;
  explicit Operator(std::string name) : Name(std::move(name)) {}
  sqlschema::Schema* Schema = nullptr;
  std::string Name;
  sqlschema::AttrList Attrs;
  std::string_view TypeName() const override { return "*postgres.Operator"; }
};

// The columns a check references, in the catalogue's key order.
class CheckColumns final : public sqlschema::Attr {
 public:
  std::vector<std::string> Columns;
  std::string_view TypeName() const override { return "*postgres.CheckColumns"; }
};

// The check is declared NO INHERIT.
class NoInherit final : public sqlschema::Attr {
 public:
  std::string_view TypeName() const override { return "*postgres.NoInherit"; }
};

// ---- clauses ----

class Cascade final : public sqlschema::Clause {
 public:
  std::string_view TypeName() const override { return "*postgres.Cascade"; }
};

class Concurrently final : public sqlschema::Clause {
 public:
  std::string_view TypeName() const override { return "*postgres.Concurrently"; }
};

class NotValid final : public sqlschema::Clause {
 public:
  std::string_view TypeName() const override { return "*postgres.NotValid"; }
};

// The USING expression of a column type change.
class ConvertUsing final : public sqlschema::Clause {
 public:
  ConvertUsing() = default;
  explicit ConvertUsing(std::string x) : X(std::move(x)) {}
  std::string X;
  std::string_view TypeName() const override { return "*postgres.ConvertUsing"; }
};

// ---- changes ----

// Turns an existing unique index into a UNIQUE constraint (USING INDEX).
class AddUniqueConstraint final : public sqlschema::Change {
 public:
  AddUniqueConstraint(std::string name, sqlschema::Index* using_) : Name(std::move(name)), Using(using_) {}
  std::string Name;
  sqlschema::Index* Using;
  std::string_view TypeName() const override { return "*postgres.AddUniqueConstraint"; }
};

// Turns an existing unique index into the PRIMARY KEY (USING INDEX).
class AddPKConstraint final : public sqlschema::Change {
 public:
  AddPKConstraint(std::string name, sqlschema::Index* using_) : Name(std::move(name)), Using(using_) {}
  std::string Name;
  sqlschema::Index* Using;
  std::string_view TypeName() const override { return "*postgres.AddPKConstraint"; }
};

// ---- foreign-key actions ----

// A foreign-key action read from the catalogue's one-letter code.
class ReferenceOption final : public sqlschema::Scanner {
 public:
  ReferenceOption() = default;
  explicit ReferenceOption(std::string v) : V(std::move(v)) {}
  std::string V;
  // a: NO ACTION, c: CASCADE, d: SET DEFAULT, n: SET NULL, r: RESTRICT, in any
  // case; anything else (NULL too) fails.
  base::Error ScanValue(std::optional<std::string_view> v) override;
  std::string String() const { return V; }
  static constexpr std::string_view kGoTypeName = "postgres.ReferenceOption";
};

// ---- options ----

// The driver's own comparison options, decoded from DiffOptions.Extra.
struct DiffOptions {
  struct {
    bool Drop = false;
    bool Add = false;
    bool Create = false;
  } ConcurrentIndex;
};

// ---- operations ----

// An operator named without a redundant schema qualifier: with an unbound
// driver (empty `bound_schema`) every "schema.op" loses its qualifier.
Operator* NewOperator(Arena& arena, std::string_view bound_schema, std::string_view op);

// The storage parameters of the catalogue's option array ("{k=v,…}").
// autosummarize takes any of PostgreSQL's boolean spellings.
base::Result<IndexStorageParams> newIndexStorage(std::string_view text);

// PostgreSQL's reading of a boolean setting: true/false, yes/no, on/off, 1/0 in
// any case, and unique prefixes of the words.
std::optional<bool> ParseBoolSetting(std::string_view v);

}  // namespace tessaro::postgres
