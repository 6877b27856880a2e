/*
 * Compares two descriptions of a PostgreSQL schema and reports the differences: change bits for
 * columns, yes or no for index details, and lists of changes for tables and schemas. Values are
 * brought to a common form first, with missing settings read as defaults and types compared as
 * text, so that spelling alone makes no change. Column defaults that still differ can be put to
 * the database through `conn`. Changes the rules do not support come back as errors.
 * AnnotateChanges works on a list of changes already made and marks index work as concurrent,
 * which the DDL code reads.
 */
#include "sql/postgres/internal/diff.h"

#include <cctype>

#include "absl/strings/ascii.h"
#include "lib/base/strings.h"
#include "sql/internal/sqlx/attrs.h"
#include "sql/internal/sqlx/builder.h"
#include "sql/internal/sqlx/sqlx.h"
#include "sql/postgres/internal/convert.h"

namespace tessaro::postgres::internal {

using sqlschema::AttrList;
using sqlschema::Column;
using sqlschema::EnumType;
using sqlschema::Index;
using sqlschema::IndexPart;
using sqlschema::Schema;
using sqlschema::Table;
using sqlx::Find;

namespace {

std::string Upper(std::string_view s) { return absl::AsciiStrToUpper(base::AsAbsl(s)); }
std::string Lower(std::string_view s) { return absl::AsciiStrToLower(base::AsAbsl(s)); }

// A null schema gives an empty name, which UserTypeName skips as a qualifier.
std::string SchemaName(const Schema* s) { return s != nullptr ? s->Name : std::string(); }

// `t` without a leading "schema." (or "\"schema\".") qualifier.
std::string TrimSchema(const std::string& t, std::string_view schema) {
  // The first character decides which form of prefix is tried. With the schema public, public.mood
  // becomes mood, and "public"."mood" becomes "mood" with its quotes kept.
  std::string prefix = t.starts_with('"') ? "\"" + std::string(schema) + "\"." : std::string(schema) + ".";
  return t.starts_with(prefix) ? t.substr(prefix.size()) : t;
}

// A user-defined type's name as the comparison sees it: without the qualifier
// of the column's schema, of the bound schema, of public or of pg_catalog (any
// of which the server may print or leave out depending on the search path),
// and lower-cased as the DDL writes it.
std::string UserTypeName(const std::string& t, const std::vector<std::string>& qualifiers) {
  // The first qualifier that matches ends the search, so at most one is removed. Empty ones are
  // skipped because their prefix would be a bare dot.
  for (const std::string& q : qualifiers) {
    if (q.empty()) continue;
    std::string trimmed = TrimSchema(t, q);
    if (trimmed != t) return Lower(trimmed);
  }
  return Lower(t);
}

// Two types compare by their canonical texts.
base::Result<bool> FormatsDiffer(const sqlschema::Type* from, const sqlschema::Type* to) {
  // A type that FormatType cannot write makes the comparison fail instead of counting as a change.
  BASE_ASSIGN_OR_RETURN(std::string t, FormatType(to));
  BASE_ASSIGN_OR_RETURN(std::string f, FormatType(from));
  return f != t;
}

template <class T>
bool Is(const sqlschema::Type* t) {
  return dynamic_cast<const T*>(t) != nullptr;
}

// Both sides are read through IdentityOf, which fills in the defaults, so an identity without a
// sequence equals one that starts at 1 and increments by 1. Gaining or losing the identity is a
// change in itself.
bool IdentityChanged(const AttrList& from, const AttrList& to) {
  std::optional<Identity> i1 = IdentityOf(from);
  std::optional<Identity> i2 = IdentityOf(to);
  if (i1.has_value() != i2.has_value()) return true;
  if (!i1) return false;
  return i1->Generation != i2->Generation || i1->Sequence->Start != i2->Sequence->Start ||
         i1->Sequence->Increment != i2->Sequence->Increment;
}

// Two equal expressions are no change, with MayWrap evening out the outer parentheses. Two
// different ones, or an expression on the new side alone, are errors. An expression on the old
// side alone returns true, which stands for dropping it.
base::Result<bool> GeneratedChanged(const Column* from, const Column* to) {
  auto* g1 = Find<sqlschema::GeneratedExpr>(from->Attrs);
  auto* g2 = Find<sqlschema::GeneratedExpr>(to->Attrs);
  if (g1 != nullptr && g2 != nullptr) {
    if (sqlx::MayWrap(g1->Expr) != sqlx::MayWrap(g2->Expr)) {
      return base::Errorf("changing the generation expression for a column %q is not supported", from->Name);
    }
    return false;
  }
  if (g2 != nullptr) {
    return base::Errorf("changing column %q to generated column is not supported (drop and add is required)",
                        from->Name);
  }
  return g1 != nullptr;
}

// Whether a text is exactly one single-quoted literal in PostgreSQL's standard
// form: every quote inside is doubled.
bool IsStandardLiteral(std::string_view s) {
  // The size check keeps a single quote character from serving as both the opening and the closing
  // one.
  if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') return false;
  std::string_view inner = s.substr(1, s.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\'') continue;
    // A quote inside must be followed by its twin, and the pair is then skipped. 'it''s' passes,
    // while 'a' || 'b' fails at the quote after a because a space follows it.
    if (i + 1 >= inner.size() || inner[i + 1] != '\'') return false;
    ++i;
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "''") + "'"; }

// Keeps a text that already is one literal and quotes the rest, so abc and 'abc' both give 'abc'.
// DefaultChanged relies on this to ignore quoting, and FormatDefault to avoid quoting twice.
std::string AsLiteral(std::string_view s) {
  if (IsStandardLiteral(s)) return std::string(s);
  return Quote(s);
}

// Removes the last cast if only letters and spaces follow it: 'abc'::character varying becomes
// 'abc'. A target such as varchar(10) contains digits and parentheses and leaves the text whole,
// as does a :: inside a literal, where the closing quote follows.
std::string TrimCast(std::string_view s) {
  size_t i = s.rfind("::");
  if (i == std::string_view::npos) return std::string(s);
  for (char c : s.substr(i + 2)) {
    if (!std::isalpha(static_cast<unsigned char>(c)) && c != ' ') return std::string(s);
  }
  return std::string(s.substr(0, i));
}

// ---- columns ----

base::Result<ChangeKind> DiffRules::ColumnChange(Table* from_table, Column* from, Column* to) {
  // Each test adds its bit to `k`, so one result can report several changes at once. An error from
  // a later test discards the bits gathered so far.
  ChangeKind k = sqlx::CommentChange(from->Attrs, to->Attrs);
  if (from->Type == nullptr || to->Type == nullptr) {
    return base::Errorf("postgres: missing type information for column %q", from->Name);
  }
  if (from->Type->Null != to->Type->Null) k |= sqlschema::ChangeNull;
  BASE_ASSIGN_OR_RETURN(bool type_changed, TypeChanged(from_table, from, to));
  if (type_changed) k |= sqlschema::ChangeType;
  BASE_ASSIGN_OR_RETURN(bool default_changed, DefaultChanged(from, to));
  if (default_changed) k |= sqlschema::ChangeDefault;
  if (IdentityChanged(from->Attrs, to->Attrs)) k |= sqlschema::ChangeAttr;
  BASE_ASSIGN_OR_RETURN(bool generated, GeneratedChanged(from, to));
  if (generated) k |= sqlschema::ChangeGenerated;
  return k;
}

// Decides by class first, then by a rule for the class. User-defined, enum and domain types
// compare by name, arrays by their element, and most built-in types by their formatted text.
base::Result<bool> DiffRules::TypeChanged(Table* from_table, Column* from, Column* to) {
  const sqlschema::Type* ft = from->Type->Type;
  const sqlschema::Type* tt = to->Type->Type;
  if (ft == nullptr || tt == nullptr) {
    return base::Errorf("postgres: missing type information for column %q", from->Name);
  }
  // Past this line both types have the same dynamic class, which is why the casts of `tt` below
  // are used without a null check.
  if (typeid(*ft) != typeid(*tt)) return true;
  if (auto* f = dynamic_cast<const UserDefinedType*>(ft)) {
    const std::string& t = dynamic_cast<const UserDefinedType*>(tt)->T;
    if (f->T == t) return false;
    // The bound schema is empty when there is no connection, and empty entries are skipped. For a
    // type in public, public.citext and citext therefore compare as equal.
    std::vector<std::string> qualifiers{conn != nullptr ? conn->schema : "", SchemaName(from_table->Schema), "public",
                                        "pg_catalog"};
    return UserTypeName(f->T, qualifiers) != UserTypeName(t, qualifiers);
  }
  // The schema counts only when both sides know theirs. A change in the enum's values is not a
  // type change here; SchemaObjectDiff reports it.
  if (auto* f = dynamic_cast<const EnumType*>(ft)) {
    auto* t = dynamic_cast<const EnumType*>(tt);
    return f->T != t->T || (f->Schema != nullptr && t->Schema != nullptr && f->Schema->Name != t->Schema->Name);
  }
  if (auto* f = dynamic_cast<const DomainType*>(ft)) {
    auto* t = dynamic_cast<const DomainType*>(tt);
    return f->T != t->T || (f->Schema != nullptr && t->Schema != nullptr && f->Schema->Name != t->Schema->Name);
  }
  if (auto* f = dynamic_cast<const XMLType*>(ft)) return f->T != dynamic_cast<const XMLType*>(tt)->T;
  if (auto* f = dynamic_cast<const CurrencyType*>(ft)) return f->T != dynamic_cast<const CurrencyType*>(tt)->T;
  if (auto* f = dynamic_cast<const ArrayType*>(ft)) {
    auto* t = dynamic_cast<const ArrayType*>(tt);
    // An array whose element type is unknown on either side compares as unchanged, since there is
    // nothing to format.
    if (f->Type == nullptr || t->Type == nullptr) return false;
    return FormatsDiffer(f->Type, t->Type);
  }
  // Sizes and precisions take part in the comparison through the formatted text. A type class with
  // neither a rule above nor a place in this list ends in the unsupported-type error below.
  if (Is<TextSearchType>(ft) || Is<sqlschema::SpatialType>(ft) || Is<OIDType>(ft) || Is<RangeType>(ft) ||
      Is<sqlschema::JSONType>(ft) || Is<IntervalType>(ft) || Is<sqlschema::TimeType>(ft) || Is<SerialType>(ft) ||
      Is<BitType>(ft) || Is<NetworkType>(ft) || Is<sqlschema::IntegerType>(ft) || Is<sqlschema::StringType>(ft) ||
      Is<sqlschema::BoolType>(ft) || Is<sqlschema::DecimalType>(ft) || Is<sqlschema::BinaryType>(ft) ||
      Is<sqlschema::UUIDType>(ft) || Is<sqlschema::FloatType>(ft)) {
    return FormatsDiffer(ft, tt);
  }
  return sqlx::NewUnsupportedTypeError(ft);
}

// Goes from cheap to costly: presence of a default, then the trimmed texts, then a query to the
// database. Two columns without a default are equal, and one default against none is a change.
base::Result<bool> DiffRules::DefaultChanged(Column* from, Column* to) {
  auto [fv, has_from] = sqlx::DefaultValue(from);
  auto [tv, has_to] = sqlx::DefaultValue(to);
  if (has_from != has_to) return true;
  if (!has_from) return false;
  // Casts to plain type names and quoting alone do not make a difference:
  // 'abc'::text, 'abc' and abc are one default.
  std::string fc = TrimCast(fv), tc = TrimCast(tv);
  if (fc == tc || AsLiteral(fc) == AsLiteral(tc)) return false;
  sqlschema::Expr* fx = sqlschema::UnderlyingExpr(from->Default);
  sqlschema::Expr* tx = sqlschema::UnderlyingExpr(to->Default);
  // Two literals are settled by their texts. A raw expression can mean the same while being
  // spelled differently, so the database is asked if there is a handle for it; without one,
  // different texts count as a change.
  bool raw = dynamic_cast<sqlschema::RawExpr*>(fx) != nullptr || dynamic_cast<sqlschema::RawExpr*>(tx) != nullptr;
  if (raw && conn != nullptr && conn->ExecQuerier != nullptr) {
    BASE_ASSIGN_OR_RETURN(bool equal, DefaultEqual(fx, tx));
    return !equal;
  }
  return true;
}

// Needs a non-null `conn`, which DefaultChanged checks before calling, and expressions that are
// either raw or literal. The server evaluates the comparison and the single boolean it returns is
// the answer.
base::Result<bool> DiffRules::DefaultEqual(sqlschema::Expr* from, sqlschema::Expr* to) {
  // A raw expression as written, a literal as a quoted literal; each side kept
  // one operand whatever operators it holds.
  auto operand = [](sqlschema::Expr* x) {
    if (auto* raw = dynamic_cast<sqlschema::RawExpr*>(x)) return sqlx::MayWrap(raw->X);
    return sqlx::MayWrap(AsLiteral(dynamic_cast<sqlschema::Literal*>(x)->V));
  };
  // The texts come from the database and from the developer's schema: the
  // statement runs read-only, alone and under a time-out.
  auto* runner = dynamic_cast<sqlschema::ReadOnlyQuerier*>(conn->ExecQuerier);
  // A handle without the read-only interface is an error; the query is not sent some other way.
  if (runner == nullptr) return base::New("postgres: the database handle cannot compare column defaults");
  // The raw expression 1 + 1 against the literal 2 gives SELECT (1 + 1) = ('2'). Without the
  // parentheses an operator inside one side could bind across the equals sign.
  std::string query = base::Sprintf("SELECT %s = %s", operand(from), operand(to));
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<sqlschema::Rows> rows,
                        runner->QueryReadOnlyContext(sqlschema::Context::Background(), query, {}));
  bool equal = false;
  BASE_RETURN_IF_ERROR(sqlx::ScanOne(*rows, &equal));
  return equal;
}

// Returns the identity with its defaults filled in, or nothing if there is none. Callers may
// dereference Sequence without a check, as IdentityChanged and IdentityClause do.
std::optional<Identity> IdentityOf(const AttrList& attrs) {
  Identity* found = Find<Identity>(attrs);
  if (found == nullptr) return std::nullopt;
  Identity id = *found;
  if (id.Generation.empty()) id.Generation = "BY DEFAULT";
  if (id.Sequence == nullptr) {
    // The new sequence comes from the arena of the attribute it was found on, so its lifetime
    // follows that arena and not the returned copy.
    id.Sequence = sqlschema::ArenaOf(found).New<postgres::Sequence>(1, 1);
  } else {
    // `id` copies the pointer and not the sequence, so a zero replaced here is also replaced in
    // the attribute itself.
    if (id.Sequence->Start == 0) id.Sequence->Start = 1;
    if (id.Sequence->Increment == 0) id.Sequence->Increment = 1;
  }
  return id;
}

// ---- indexes ----

IndexStorageParams* StorageParamsOf(const AttrList& attrs) {
  auto* p = Find<IndexStorageParams>(attrs);
  if (p == nullptr) return nullptr;
  // Settings that all equal the defaults are treated as no settings at all: 0 or 128 pages without
  // AutoSummarize gives null. IndexAttrChanged then sees no difference from an index without the
  // attribute, and the DDL writes no WITH clause.
  if (p->AutoSummarize || (p->PagesPerRange != 0 && p->PagesPerRange != 128)) return p;
  return nullptr;
}

namespace {

// Takes the test as a member function pointer, so one search serves both kinds of constraint. The
// first match in attribute order wins, and null means there is none.
Constraint* ConstOf(const AttrList& attrs, bool (Constraint::*is)() const) {
  for (sqlschema::Attr* a : attrs) {
    auto* c = dynamic_cast<Constraint*>(a);
    if (c != nullptr && (c->*is)()) return c;
  }
  return nullptr;
}

// An index without a stated method is a B-tree in PostgreSQL, so leaving it out equals writing
// btree in either case.
std::string Method(const AttrList& attrs) {
  auto* t = Find<IndexType>(attrs);
  return t != nullptr ? Upper(t->T) : "BTREE";
}

// Order matters: INCLUDE (a, b) against INCLUDE (b, a) is reported as a change. Columns compare by
// name because the two sides are separate objects.
bool IndexIncludeChanged(const AttrList& from, const AttrList& to) {
  auto* i1 = Find<IndexInclude>(from);
  auto* i2 = Find<IndexInclude>(to);
  if ((i1 == nullptr) != (i2 == nullptr)) return true;
  if (i1 == nullptr) return false;
  if (i1->Columns.size() != i2->Columns.size()) return true;
  for (size_t i = 0; i < i1->Columns.size(); ++i) {
    if (i1->Columns[i]->Name != i2->Columns[i]->Name) return true;
  }
  return false;
}

// Without the attribute the direction decides, as in PostgreSQL: descending means nulls first,
// ascending means nulls last. An explicit ordering that matches this is then no change.
IndexColumnProperty NullOrdering(const IndexPart* p) {
  if (auto* prop = Find<IndexColumnProperty>(p->Attrs)) return *prop;
  return IndexColumnProperty(p->Desc, !p->Desc);
}

}  // namespace

Constraint* UniqueConst(const AttrList& attrs) { return ConstOf(attrs, &Constraint::IsUnique); }
Constraint* ExcludeConst(const AttrList& attrs) { return ConstOf(attrs, &Constraint::IsExclude); }

// Missing attributes are read as the server's defaults before comparing. Comments and constraints
// are not looked at here.
bool DiffRules::IndexAttrChanged(const AttrList& from, const AttrList& to) {
  if (Method(from) != Method(to)) return true;
  auto* nd1 = Find<IndexNullsDistinct>(from);
  auto* nd2 = Find<IndexNullsDistinct>(to);
  // Nulls are distinct by default, so a missing attribute equals one with V set to true.
  if ((nd1 == nullptr || nd1->V) != (nd2 == nullptr || nd2->V)) return true;
  auto* p1 = Find<IndexPredicate>(from);
  auto* p2 = Find<IndexPredicate>(to);
  if ((p1 == nullptr) != (p2 == nullptr)) return true;
  // The old side may carry outer parentheses that the new side lacks: (a > 1) against a > 1 is no
  // change. The wrapping is tried on the new side only.
  if (p1 != nullptr && p1->P != p2->P && p1->P != sqlx::MayWrap(p2->P)) return true;
  if (IndexIncludeChanged(from, to)) return true;
  IndexStorageParams* s1 = StorageParamsOf(from);
  IndexStorageParams* s2 = StorageParamsOf(to);
  if ((s1 == nullptr) != (s2 == nullptr)) return true;
  return s1 != nullptr && (s1->AutoSummarize != s2->AutoSummarize || s1->PagesPerRange != s2->PagesPerRange);
}

// Compares the parts at position `i`, which must exist in both indexes. Null ordering comes first
// and applies to exclusion constraints too, before their early return.
bool DiffRules::IndexPartAttrChanged(Index* from, Index* to, int i) {
  const IndexPart* p1 = from->Parts[i];
  const IndexPart* p2 = to->Parts[i];
  IndexColumnProperty o1 = NullOrdering(p1);
  IndexColumnProperty o2 = NullOrdering(p2);
  if (o1.NullsFirst != o2.NullsFirst || o1.NullsLast != o2.NullsLast) return true;
  // The parts of exclusion constraints compare by their operators alone. The
  // constraint is an attribute of the index the parts belong to.
  if (ExcludeConst(from->Attrs) != nullptr && ExcludeConst(to->Attrs) != nullptr) {
    auto* op1 = Find<Operator>(p1->Attrs);
    auto* op2 = Find<Operator>(p2->Attrs);
    return (op1 != nullptr ? op1->Name : "") != (op2 != nullptr ? op2->Name : "");
  }
  auto* c1 = Find<IndexOpClass>(p1->Attrs);
  auto* c2 = Find<IndexOpClass>(p2->Attrs);
  if (c1 != nullptr && c2 != nullptr) return !c1->Equal(*c2);
  if (c1 == nullptr && c2 == nullptr) return false;
  // One side names a class: it changed unless that class is the default one.
  const IndexOpClass* c = c1 != nullptr ? c1 : c2;
  // The class is checked against the index and part it was found on, because the default depends
  // on them.
  base::Result<bool> is_default = c1 != nullptr ? c->DefaultFor(from, p1) : c->DefaultFor(to, p2);
  // The result has no room for an error, so a failed lookup counts as no change.
  return is_default.ok() && !*is_default;
}

// Recognises the names PostgreSQL gives to unnamed unique constraints. For table t and columns a
// and b that is t_a_b_key, or the same with a positive number appended, such as t_a_b_key1. An
// index with an expression part returns false at once, since no column name can be put in.
bool DiffRules::IsGeneratedIndexName(Table* t, Index* idx) {
  std::vector<std::string> columns;
  for (const IndexPart* p : idx->Parts) {
    if (p->C == nullptr) return false;
    columns.push_back(p->C->Name);
  }
  std::string generated = base::Sprintf("%s_%s_key", t->Name, base::Join(columns, "_"));
  if (idx->Name == generated) return true;
  std::string_view rest = idx->Name;
  if (rest.starts_with(generated)) rest.remove_prefix(generated.size());
  int64_t n = 0;
  return base::ParseInt64(rest, &n) && n > 0;
}

// An empty action is read as NO ACTION, the server's default, so leaving it out equals writing it.
bool DiffRules::ReferenceChanged(const sqlschema::ReferenceOption& from, const sqlschema::ReferenceOption& to) {
  auto norm = [](const std::string& o) { return o.empty() ? std::string(sqlschema::NoAction) : o; };
  return norm(from) != norm(to);
}

// ---- schemas and tables ----

namespace {

// The schema's attributes without the comment the server gives "public".
AttrList SkipDefaultComment(const Schema* s) {
  AttrList attrs = s->Attrs;
  auto* c = Find<sqlschema::Comment>(attrs);
  // Only this exact text on public or on an unnamed schema is dropped; another comment there takes
  // part in the comparison. The schema's own list stays untouched, as the filtering builds a copy.
  if ((s->Name.empty() || s->Name == "public") && c != nullptr && c->Text == "standard public schema") {
    AttrList kept;
    for (sqlschema::Attr* a : attrs) {
      if (dynamic_cast<sqlschema::Comment*>(a) == nullptr) kept.push_back(a);
    }
    return kept;
  }
  return attrs;
}

}  // namespace

// Both sides are filtered, so the server's default comment on one side and no comment on the other
// give no change.
Changes DiffRules::SchemaAttrDiff(Schema* from, Schema* to) {
  Changes changes;
  if (sqlschema::ChangePtr c = sqlx::CommentDiff(SkipDefaultComment(from), SkipDefaultComment(to))) {
    changes.push_back(c);
  }
  return changes;
}

// Gives the PARTITION BY clause as text, which TableAttrDiff also uses to compare two keys.
// Columns a and b under range give PARTITION BY RANGE ("a", "b"). An unknown strategy or an empty
// part list is an error.
base::Result<std::string> FormatPartition(const Partition* p) {
  std::string t = Upper(p->T);
  if (t != "HASH" && t != "LIST" && t != "RANGE") return base::Errorf("unknown partition type: %q", t);
  if (p->Parts.empty()) return base::New("missing parts for partition key");
  sqlx::Builder b = sqlx::Builder::Postgres();
  b.P("PARTITION BY", t).Wrap([&](sqlx::Builder& b) {
    b.MapComma(p->Parts, [](const PartitionPart* part, sqlx::Builder& b) {
      if (part->C != nullptr) {
        b.Ident(part->C->Name);
      } else if (auto* raw = dynamic_cast<const sqlschema::RawExpr*>(part->X)) {
        b.WriteString(sqlx::MayWrap(raw->X));
      }
    });
  });
  return b.String();
}

// Collects comment and check changes, while a difference in the partition key is an error:
// PostgreSQL cannot alter the key of an existing table. An error returns no changes, not even the
// comment change already found.
base::Result<Changes> DiffRules::TableAttrDiff(Table* from, Table* to) {
  Changes changes;
  if (sqlschema::ChangePtr c = sqlx::CommentDiff(from->Attrs, to->Attrs)) changes.push_back(c);
  auto* p1 = Find<Partition>(from->Attrs);
  auto* p2 = Find<Partition>(to->Attrs);
  if (p1 == nullptr && p2 != nullptr) {
    return base::Errorf("partition key cannot be added to %q (drop and add is required)", to->Name);
  }
  if (p1 != nullptr && p2 == nullptr) {
    return base::Errorf("partition key cannot be dropped from %q (drop and add is required)", from->Name);
  }
  // Both keys exist here, since the mixed cases returned above. Comparing their formatted texts
  // ignores the letter case of the strategy but not the order of the parts.
  if (p1 != nullptr) {
    BASE_ASSIGN_OR_RETURN(std::string f, FormatPartition(p1));
    BASE_ASSIGN_OR_RETURN(std::string t, FormatPartition(p2));
    if (f != t) {
      return base::Errorf("partition key of table %q cannot be changed from %s to %s (drop and add is required)",
                          to->Name, f, t);
    }
  }
  // The callback adds NO INHERIT to what CheckDiff compares, so two checks that differ only in
  // that attribute are not taken as equal.
  Changes checks = sqlx::CheckDiff(from, to, [](const sqlschema::Check* c1, const sqlschema::Check* c2) {
    return (Find<NoInherit>(c1->Attrs) != nullptr) == (Find<NoInherit>(c2->Attrs) != nullptr);
  });
  changes.insert(changes.end(), checks.begin(), checks.end());
  return changes;
}

// ---- schema objects ----

namespace {

// Matches by exact name and returns null if the schema has no such enum. Objects of other kinds
// are passed over.
EnumType* FindEnum(const Schema* s, const std::string& name) {
  for (sqlschema::Object* o : s->Objects) {
    auto* e = dynamic_cast<EnumType*>(o);
    if (e != nullptr && e->T == name) return e;
  }
  return nullptr;
}

}  // namespace

// Reports no changes at realm level, whatever the two realms hold.
base::Result<Changes> DiffRules::RealmObjectDiff(sqlschema::Realm*, sqlschema::Realm*) { return Changes{}; }

// Handles enums and skips the other objects. The first loop reports drops and modifications in the
// old schema's order, the second adds what only the new schema has. A renamed enum therefore
// appears as a drop followed by an add.
base::Result<Changes> DiffRules::SchemaObjectDiff(Schema* from, Schema* to) {
  Changes changes;
  for (sqlschema::Object* o : from->Objects) {
    auto* e1 = dynamic_cast<EnumType*>(o);
    if (e1 == nullptr) continue;
    EnumType* e2 = FindEnum(to, e1->T);
    if (e2 == nullptr) {
      changes.push_back(std::make_shared<sqlschema::DropObject>(e1));
    } else if (e1->Values != e2->Values) {
      changes.push_back(std::make_shared<sqlschema::ModifyObject>(e1, e2));
    }
  }
  for (sqlschema::Object* o : to->Objects) {
    auto* e1 = dynamic_cast<EnumType*>(o);
    if (e1 != nullptr && FindEnum(from, e1->T) == nullptr)
      changes.push_back(std::make_shared<sqlschema::AddObject>(e1));
  }
  return changes;
}

// Two views are reported as having equal attributes in every case.
bool DiffRules::ViewAttrChanged(sqlschema::View*, sqlschema::View*) { return false; }

// ---- annotation ----

namespace {

// Turns the settings into options and rejects unknown names and wrong types, so a misspelt setting
// gives an error instead of being ignored. With null settings the default options are returned.
base::Result<DiffOptions> DecodeExtra(const sqlschema::ExtraSettings& extra) {
  DiffOptions opts;
  const base::Value& v = extra.Settings;
  if (v.is_null()) return opts;
  if (!v.is_object()) return base::New("postgres: decoding extra settings: expected an object of settings");
  for (const auto& [key, block] : *v.object()) {
    if (key != "concurrent_index") return base::Errorf("postgres: decoding extra settings: unknown setting %q", key);
    if (!block.is_object()) return base::New("postgres: decoding extra settings: concurrent_index must be a block");
    for (const auto& [flag, value] : *block.object()) {
      // Picks the field the flag name stands for. Null means an unknown name and must be tested
      // before the write below.
      bool* target = flag == "drop"     ? &opts.ConcurrentIndex.Drop
                     : flag == "add"    ? &opts.ConcurrentIndex.Add
                     : flag == "create" ? &opts.ConcurrentIndex.Create
                                        : nullptr;
      if (target == nullptr) {
        return base::Errorf("postgres: decoding extra settings: unknown setting concurrent_index.%s", flag);
      }
      if (!value.is_bool()) {
        return base::Errorf("postgres: decoding extra settings: concurrent_index.%s must be a boolean", flag);
      }
      *target = value.bool_value();
    }
  }
  return opts;
}

}  // namespace

// Adds the Concurrently marker to index changes in place, for PlanState::AddIndexes to read. Each
// call appends again, so it should run once per list. The settings are decoded before the loop, so
// a bad setting leaves the changes untouched.
base::Error DiffRules::AnnotateChanges(Changes& changes, const sqlschema::DiffOptions& opts) {
  if (!opts.Extra.has_value()) return {};
  // The cast gives null unless the value has exactly this type, and an unexpected type is reported
  // by name instead of being ignored.
  const auto* extra = std::any_cast<sqlschema::ExtraSettings>(&opts.Extra);
  if (extra == nullptr) {
    return base::Errorf("postgres: unexpected DiffOptions.Extra type %s",
                        base::internal::DemangledName(opts.Extra.type().name()));
  }
  BASE_ASSIGN_OR_RETURN(DiffOptions o, DecodeExtra(*extra));
  // Only index changes nested in a ModifyTable are marked; other top-level changes are passed
  // over.
  for (const sqlschema::ChangePtr& c : changes) {
    auto* mt = dynamic_cast<sqlschema::ModifyTable*>(c.get());
    if (mt == nullptr) continue;
    for (const sqlschema::ChangePtr& nested : mt->Changes) {
      if (auto* d = dynamic_cast<sqlschema::DropIndex*>(nested.get()); d != nullptr && o.ConcurrentIndex.Drop) {
        // The marker is allocated through the change that will hold it, here and for AddIndex
        // below, so the pointer does not depend on this function's locals.
        d->Extra.push_back(d->Owned().New<Concurrently>());
      }
      if (auto* a = dynamic_cast<sqlschema::AddIndex*>(nested.get());
          a != nullptr && (o.ConcurrentIndex.Add || o.ConcurrentIndex.Create)) {
        a->Extra.push_back(a->Owned().New<Concurrently>());
      }
    }
  }
  return {};
}

}  // namespace tessaro::postgres::internal
