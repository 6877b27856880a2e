// The pieces DDL statements are made of: column definitions, defaults, type
// names, index creations and the index clause, key, foreign-key, unique,
// exclusion and check constraints, and comment statements.

#include "absl/strings/ascii.h"
#include "lib/base/strings.h"
#include "sql/internal/sqlx/attrs.h"
#include "sql/internal/sqlx/sqlx.h"
#include "sql/postgres/internal/convert.h"
#include "sql/postgres/internal/diff.h"
#include "sql/postgres/internal/plan.h"

namespace tessaro::postgres::internal {

using sqlschema::ChangePtr;
using sqlschema::Column;
using sqlschema::Index;
using sqlschema::IndexPart;
using sqlschema::Table;
using sqlx::Builder;
using sqlx::Find;

namespace {

// Index methods are compared through this, so "btree" and "BTREE" count as the same default
// method.
std::string Upper(std::string_view s) { return absl::AsciiStrToUpper(base::AsAbsl(s)); }

// Builds the forward and the reverse statement from one shared beginning: `head`, then whatever
// `target` writes to name the object. They differ only in the text after IS. A comment going from
// a to b gives a Cmd ending in IS 'b' and a Reverse ending in IS 'a'.
std::shared_ptr<sqlmigrate::Change> CommentStmt(const PlanState& s, std::initializer_list<std::string_view> head,
                                                const std::function<void(Builder&)>& target, std::string_view to,
                                                std::string_view from, std::string comment, const ChangePtr& source) {
  Builder b = s.Build(head);
  target(b);
  // The clone has to be taken after the target is written and before IS. Earlier it would lack the
  // object's name, later it would already hold the new text.
  Builder rev = b.Clone();
  b.P("IS", Quote(to));
  rev.P("IS", Quote(from));
  auto c = std::make_shared<sqlmigrate::Change>();
  c->Cmd = b.String();
  c->Reverse = rev.String();
  c->Comment = std::move(comment);
  c->Source = source;
  return c;
}

// Whether the part's null ordering is the one its direction implies.
bool ImpliedNullOrder(const IndexPart* p) {
  auto* prop = Find<IndexColumnProperty>(p->Attrs);
  if (prop == nullptr) return true;
  // PostgreSQL puts nulls last in ascending order and first in descending order. The result is
  // false only when the opposite flag stands alone, such as NullsFirst without NullsLast on an
  // ascending part; with neither flag set the ordering counts as implied.
  return p->Desc ? (prop->NullsFirst || !prop->NullsLast) : (prop->NullsLast || !prop->NullsFirst);
}

// Writes nothing unless StorageParamsOf finds a setting away from its default. That check also
// ensures that `params` gets at least one entry, so WITH is not followed by empty parentheses.
void Storage(Builder& b, const sqlschema::AttrList& attrs) {
  IndexStorageParams* p = StorageParamsOf(attrs);
  if (p == nullptr) return;
  std::vector<std::string> params;
  if (p->AutoSummarize) params.push_back("autosummarize = true");
  // Zero and 128 are left out, by the same test StorageParamsOf makes, and the two must stay in
  // step. AutoSummarize with 64 pages gives both settings; with 128 pages it gives autosummarize =
  // true alone.
  if (p->PagesPerRange != 0 && p->PagesPerRange != 128) {
    params.push_back(base::Sprintf("pages_per_range = %d", p->PagesPerRange));
  }
  b.P("WITH").Wrap([&](Builder& b) { b.WriteString(base::Join(params, ", ")); });
}

// Callers place this after the key parts and before the WITH clause, where PostgreSQL's grammar
// expects it. Without the attribute nothing is written.
void Include(Builder& b, const sqlschema::AttrList& attrs) {
  if (auto* inc = Find<IndexInclude>(attrs)) {
    b.P("INCLUDE").Wrap(
        [&](Builder& b) { b.MapComma(inc->Columns, [](const Column* c, Builder& b) { b.Ident(c->Name); }); });
  }
}

}  // namespace

// `id` must have a non-null Sequence; IdentityOf guarantees that by filling one in. `head` is the
// wording before the generation mode, for which ColumnDef passes GENERATED.
void IdentityClause(Builder& b, std::string_view head, const Identity& id) {
  b.P(head, id.Generation, "AS IDENTITY");
  const Sequence* seq = id.Sequence;
  // Only values other than 1 are written, and the parentheses only if at least one is. Start 100
  // with increment 1 gives (START WITH 100), while 1 and 1 end the clause after AS IDENTITY.
  if (seq->Start != 1 || seq->Increment != 1) {
    b.Wrap([&](Builder& b) {
      if (seq->Start != 1) b.P("START WITH").Int64(seq->Start);
      if (seq->Increment != 1) b.P("INCREMENT BY").Int64(seq->Increment);
    });
  }
}

// A check without a name is written without CONSTRAINT, which leaves the naming to PostgreSQL.
// CHECK requires parentheses around its expression, hence MayWrap, and NO INHERIT has to follow
// the expression.
void CheckClause(Builder& b, const sqlschema::Check* c) {
  if (!c->Name.empty()) b.P("CONSTRAINT").Ident(c->Name);
  b.P("CHECK", sqlx::MayWrap(c->Expr));
  if (Find<NoInherit>(c->Attrs) != nullptr) b.P("NO INHERIT");
}

// Writes name, type, nullability, default, collation and then the identity or generation clause.
// Text goes into `b` while the checks are still running, so after an error the builder holds a
// partial definition that must not be used.
base::Error PlanState::ColumnDef(Builder& b, const Column* c) const {
  if (c->Type == nullptr || c->Type->Type == nullptr) {
    return base::Errorf("postgres: missing type information for column %q", c->Name);
  }
  b.Ident(c->Name);
  BASE_ASSIGN_OR_RETURN(std::string t, TypeText(c->Type->Type));
  b.P(t);
  // A serial type implies NOT NULL in PostgreSQL, so a nullable serial column is refused instead
  // of being written with a NULL that contradicts its type.
  if (!c->Type->Null) {
    b.P("NOT", "NULL");
  } else if (auto* s = dynamic_cast<const SerialType*>(c->Type->Type)) {
    return base::Errorf("NOT NULL constraint is required for %s column %q", s->T, c->Name);
  } else {
    b.P("NULL");
  }
  if (c->Default != nullptr) FormatDefault(b, c->Type->Type, c->Default);
  // Collation is the one attribute this loop writes. Comments need statements of their own, checks
  // are passed over, and identity and generation follow below. Another kind of attribute is an
  // error, so that it does not vanish from the DDL unnoticed.
  for (const sqlschema::Attr* a : c->Attrs) {
    if (auto* coll = dynamic_cast<const sqlschema::Collation*>(a)) {
      b.P("COLLATE").Ident(coll->V);
    } else if (dynamic_cast<const sqlschema::Comment*>(a) == nullptr && dynamic_cast<const Identity*>(a) == nullptr &&
               dynamic_cast<const sqlschema::GeneratedExpr*>(a) == nullptr &&
               dynamic_cast<const sqlschema::Check*>(a) == nullptr) {
      return base::Errorf("unexpected column attribute: %T", a);
    }
  }
  auto* gen = Find<sqlschema::GeneratedExpr>(c->Attrs);
  std::optional<Identity> id = IdentityOf(c->Attrs);
  // PostgreSQL allows one or the other on a column, so the pair is refused before either clause is
  // written.
  if (id.has_value() && gen != nullptr) {
    return base::Errorf("both identity and generation expression specified for column %q", c->Name);
  }
  if (id.has_value()) IdentityClause(b, "GENERATED", *id);
  if (gen != nullptr) b.P("GENERATED ALWAYS AS", sqlx::MayWrap(gen->Expr), "STORED");
  return {};
}

// Literals of boolean and numeric types are written bare, the others quoted: 5 on an integer
// column gives DEFAULT 5, abc on a text column gives DEFAULT 'abc', and a value that already is a
// quoted literal stays as it is. Raw expressions are copied unchanged.
void PlanState::FormatDefault(Builder& b, const sqlschema::Type* t, const sqlschema::Expr* x) const {
  if (auto* lit = dynamic_cast<const sqlschema::Literal*>(x)) {
    bool plain = dynamic_cast<const sqlschema::BoolType*>(t) != nullptr ||
                 dynamic_cast<const sqlschema::DecimalType*>(t) != nullptr ||
                 dynamic_cast<const sqlschema::IntegerType*>(t) != nullptr ||
                 dynamic_cast<const sqlschema::FloatType*>(t) != nullptr;
    b.P("DEFAULT", plain ? lit->V : AsLiteral(lit->V));
  } else if (auto* raw = dynamic_cast<const sqlschema::RawExpr*>(x)) {
    // A serial column's default is its sequence, which the type implies.
    if (dynamic_cast<const SerialType*>(t) == nullptr) b.P("DEFAULT", raw->X);
  }
}

// Enum, domain and composite types are written as quoted names with a schema prefix, and the rest
// is left to FormatType. An enum mood in schema app gives "app"."mood".
base::Result<std::string> PlanState::TypeText(const sqlschema::Type* t) const {
  auto named = [&](const sqlschema::Type* t) -> std::optional<std::string> {
    if (auto* e = dynamic_cast<const sqlschema::EnumType*>(t)) return TypeIdent(e->Schema, e->T);
    if (auto* d = dynamic_cast<const DomainType*>(t)) return TypeIdent(d->Schema, d->T);
    if (auto* c = dynamic_cast<const CompositeType*>(t)) return TypeIdent(c->Schema, c->T);
    return std::nullopt;
  };
  if (std::optional<std::string> n = named(t)) return *n;
  // The element type is named separately because the prefix goes before its name and the brackets
  // after it, as in "app"."mood"[]. Arrays of other elements fall through to FormatType.
  if (auto* a = dynamic_cast<const ArrayType*>(t)) {
    if (std::optional<std::string> n = named(a->Type)) return *n + "[]";
  }
  return FormatType(t);
}

std::string PlanState::TypeIdent(const sqlschema::Schema* s, std::string_view name) const {
  return SchemaPrefix(s) + QuoteIdent(name);
}

// A SchemaQualifier in the plan options overrides the schema's own name: set but empty it removes
// the prefix, set to x it gives "x". even for a null schema. When it is unset the schema's name is
// used, and a null or unnamed schema gives no prefix.
std::string PlanState::SchemaPrefix(const sqlschema::Schema* s) const {
  if (PlanOptions.SchemaQualifier.has_value()) {
    return PlanOptions.SchemaQualifier->empty() ? "" : QuoteIdent(*PlanOptions.SchemaQualifier) + ".";
  }
  return s != nullptr && !s->Name.empty() ? QuoteIdent(s->Name) + "." : "";
}

// Each index becomes a change of its own, appended in list order. An error in one definition ends
// the loop with the changes of the earlier indexes already appended.
base::Error PlanState::AddIndexes(const ChangePtr& source, const Table* t,
                                  const std::vector<sqlschema::AddIndex*>& adds) {
  for (const sqlschema::AddIndex* add : adds) {
    const Index* idx = add->I;
    // DiffRules::AnnotateChanges attaches this marker. It is applied to the CREATE and to its
    // reverse DROP alike, and PostgreSQL refuses both concurrent forms inside a transaction block.
    bool concurrently = Find<Concurrently>(add->Extra) != nullptr;
    Builder b = Build({"CREATE"});
    if (idx->Unique) b.P("UNIQUE");
    b.P("INDEX");
    if (concurrently) b.P("CONCURRENTLY");
    b.Ident(idx->Name).P("ON").Table(t);
    BASE_RETURN_IF_ERROR(IndexDef(b, idx));
    auto c = std::make_shared<sqlmigrate::Change>();
    c->Cmd = b.String();
    c->Comment = base::Sprintf("create index %q to table: %q", idx->Name, t->Name);
    c->Source = source;
    // An index without a name cannot be named to drop it.
    if (!idx->Name.empty()) {
      Builder rev = Build({"DROP INDEX"});
      if (concurrently) rev.P("CONCURRENTLY");
      // DROP INDEX names the index without its table, and an index lives in the schema of its
      // table, so that schema's prefix is put in front of the index name.
      if (t->Schema != nullptr) rev.WriteString(SchemaPrefix(t->Schema));
      rev.Ident(idx->Name);
      c->Reverse = rev.String();
    }
    Append(c);
  }
  return {};
}

// Follows the order PostgreSQL's grammar fixes after the table name: method, parts, INCLUDE, NULLS
// NOT DISTINCT, WITH, WHERE. Moving one of these steps gives a statement the server rejects.
base::Error PlanState::IndexDef(Builder& b, const Index* idx) const {
  if (auto* t = Find<IndexType>(idx->Attrs); t != nullptr && Upper(t->T) != "BTREE") b.P("USING", t->T);
  BASE_RETURN_IF_ERROR(IndexParts(b, idx));
  Include(b, idx->Attrs);
  // Treating nulls as distinct is the server's default, so a missing attribute and one with V set
  // to true both write nothing.
  if (auto* nd = Find<IndexNullsDistinct>(idx->Attrs); nd != nullptr && !nd->V) b.P("NULLS NOT DISTINCT");
  Storage(b, idx->Attrs);
  if (auto* p = Find<IndexPredicate>(idx->Attrs)) b.P("WHERE", p->P);
  // The known attributes were written above by lookup; this pass only catches kinds that no step
  // handles. A new attribute kind has to be added here and considered for the similar lists in
  // KeyBody and ExcludeDef.
  for (const sqlschema::Attr* a : idx->Attrs) {
    if (dynamic_cast<const sqlschema::Comment*>(a) == nullptr && dynamic_cast<const IndexType*>(a) == nullptr &&
        dynamic_cast<const IndexInclude*>(a) == nullptr && dynamic_cast<const Constraint*>(a) == nullptr &&
        dynamic_cast<const IndexPredicate*>(a) == nullptr && dynamic_cast<const IndexStorageParams*>(a) == nullptr &&
        dynamic_cast<const IndexNullsDistinct*>(a) == nullptr) {
      return base::Errorf("postgres: unexpected index attribute: %T", a);
    }
  }
  return {};
}

// A part is a column or a raw expression, and the column wins if it is set. PartAttrs runs
// straight after the name, so a part's options land before the comma that starts the next part.
base::Error PlanState::IndexParts(Builder& b, const Index* idx) const {
  return b.WrapErr([&](Builder& b) {
    return b.MapCommaErr(idx->Parts, [&](const IndexPart* p, Builder& b) -> base::Error {
      if (p->C != nullptr) {
        b.Ident(p->C->Name);
      } else if (auto* raw = dynamic_cast<const sqlschema::RawExpr*>(p->X)) {
        // Inside the list PostgreSQL wants an operator expression in parentheses of its own, as in
        // ((a + b)).
        b.P(sqlx::MayWrap(raw->X));
      } else {
        return base::Errorf("postgres: unexpected index part expression: %T", p->X);
      }
      return PartAttrs(b, idx, p);
    });
  });
}

// The order is again the grammar's: COLLATE, operator class, DESC, null ordering, and WITH plus
// the operator for exclusion constraints.
base::Error PlanState::PartAttrs(Builder& b, const Index* idx, const IndexPart* part) const {
  if (auto* c = Find<sqlschema::Collation>(part->Attrs)) b.P("COLLATE").Ident(c->V);
  if (auto* op = Find<IndexOpClass>(part->Attrs)) {
    // The default operator class is left out of the text. Finding out whether it is the default
    // can fail, and that error ends the whole definition.
    BASE_ASSIGN_OR_RETURN(bool is_default, op->DefaultFor(idx, part));
    if (!is_default) b.P(op->String());
  }
  if (part->Desc) b.P("DESC");
  for (const sqlschema::Attr* a : part->Attrs) {
    if (auto* prop = dynamic_cast<const IndexColumnProperty*>(a)) {
      // A null ordering is written only where it departs from the one the direction implies. A
      // descending part with only NullsLast set gives DESC NULLS LAST; with only NullsFirst set it
      // gives DESC alone.
      if (part->Desc) {
        if (!prop->NullsFirst && prop->NullsLast) b.P("NULLS LAST");
      } else if (!prop->NullsLast && prop->NullsFirst) {
        b.P("NULLS FIRST");
      }
    } else if (dynamic_cast<const IndexOpClass*>(a) == nullptr &&
               dynamic_cast<const sqlschema::Collation*>(a) == nullptr && dynamic_cast<const Operator*>(a) == nullptr) {
      return base::Errorf("postgres: unexpected index part attribute: %T", a);
    }
  }
  // The constraint is an attribute of the index while the operator belongs to the part, so each
  // part must bring its own. A column room with the operator = gives "room" WITH =.
  if (ExcludeConst(idx->Attrs) != nullptr) {
    auto* op = Find<Operator>(part->Attrs);
    if (op == nullptr) return base::Errorf("missing operator for exclude constraint %q", idx->Name);
    if (op->Name.empty()) return base::Errorf("empty operator for exclude constraint %q", idx->Name);
    b.P("WITH", op->Name);
  }
  return {};
}

// A key with an empty Symbol is left for the server to name. Empty OnUpdate and OnDelete are left
// out, which means NO ACTION in PostgreSQL; DiffRules::ReferenceChanged reads an empty action the
// same way.
void PlanState::ForeignKeys(Builder& b, const std::vector<sqlschema::ForeignKey*>& list) const {
  b.MapIndent(list, [](const sqlschema::ForeignKey* fk, Builder& b) {
    if (!fk->Symbol.empty()) b.P("CONSTRAINT").Ident(fk->Symbol);
    b.P("FOREIGN KEY").Wrap([&](Builder& b) {
      b.MapComma(fk->Columns, [](const Column* c, Builder& b) { b.Ident(c->Name); });
    });
    b.P("REFERENCES").Table(fk->RefTable).Wrap([&](Builder& b) {
      b.MapComma(fk->RefColumns, [](const Column* c, Builder& b) { b.Ident(c->Name); });
    });
    if (!fk->OnUpdate.empty()) b.P("ON UPDATE", fk->OnUpdate);
    if (!fk->OnDelete.empty()) b.P("ON DELETE", fk->OnDelete);
  });
}

// All refusals come before this method's first write, though UniqueDef has by then written the
// constraint's name. NULLS NOT DISTINCT goes before the column list here, unlike in IndexDef,
// because the grammar for constraints differs from that for indexes.
base::Error PlanState::KeyBody(Builder& b, const Index* idx) const {
  // PostgreSQL's key constraints take plain column lists: whatever only an
  // index can express is refused instead of written.
  auto refuse = [&](std::string_view what) {
    return base::Errorf("postgres: index %q cannot be written as a key constraint: %s", idx->Name, what);
  };
  if (auto* t = Find<IndexType>(idx->Attrs); t != nullptr && Upper(t->T) != "BTREE") return refuse("USING " + t->T);
  if (Find<IndexPredicate>(idx->Attrs) != nullptr) return refuse("a WHERE predicate");
  for (const IndexPart* p : idx->Parts) {
    if (p->C == nullptr) return refuse("an expression part");
    if (p->Desc) return refuse("a descending part");
    // Descending parts were refused one line earlier, so what fails here is an ascending part that
    // puts nulls first.
    if (!ImpliedNullOrder(p)) return refuse("NULLS FIRST");
    if (Find<sqlschema::Collation>(p->Attrs) != nullptr) return refuse("a part collation");
    if (auto* op = Find<IndexOpClass>(p->Attrs)) {
      BASE_ASSIGN_OR_RETURN(bool is_default, op->DefaultFor(idx, p));
      if (!is_default) return refuse("operator class " + op->String());
    }
  }
  // IndexPredicate is absent from this list because a predicate was already refused above.
  for (const sqlschema::Attr* a : idx->Attrs) {
    if (dynamic_cast<const sqlschema::Comment*>(a) == nullptr && dynamic_cast<const IndexType*>(a) == nullptr &&
        dynamic_cast<const IndexInclude*>(a) == nullptr && dynamic_cast<const Constraint*>(a) == nullptr &&
        dynamic_cast<const IndexStorageParams*>(a) == nullptr &&
        dynamic_cast<const IndexNullsDistinct*>(a) == nullptr) {
      return base::Errorf("postgres: unexpected index attribute: %T", a);
    }
  }
  if (auto* nd = Find<IndexNullsDistinct>(idx->Attrs); nd != nullptr && !nd->V) b.P("NULLS NOT DISTINCT");
  // `C` is non-null for each part at this point, since expression parts were refused above.
  b.Wrap([&](Builder& b) { b.MapComma(idx->Parts, [](const IndexPart* p, Builder& b) { b.Ident(p->C->Name); }); });
  Include(b, idx->Attrs);
  Storage(b, idx->Attrs);
  return {};
}

// The unique constraint is looked up first, so an index that carried both kinds would be written
// as UNIQUE.
base::Error PlanState::ConstraintDef(Builder& b, const Index* idx) const {
  if (UniqueConst(idx->Attrs) != nullptr) return UniqueDef(b, idx);
  if (ExcludeConst(idx->Attrs) != nullptr) return ExcludeDef(b, idx);
  return base::Errorf("unexpected constraint type for index %q", idx->Name);
}

base::Error PlanState::UniqueDef(Builder& b, const Index* idx) const {
  Constraint* c = UniqueConst(idx->Attrs);
  if (c == nullptr) return base::Errorf("index %q is not a unique constraint", idx->Name);
  // The constraint's own name takes precedence and the index's name fills in when it is empty.
  b.P("CONSTRAINT").Ident(c->N.empty() ? idx->Name : c->N).P("UNIQUE");
  return KeyBody(b, idx);
}

// Parts go through IndexParts instead of KeyBody, so expressions, directions and operator classes
// are accepted here, and PartAttrs demands an operator for each part.
base::Error PlanState::ExcludeDef(Builder& b, const Index* idx) const {
  Constraint* c = ExcludeConst(idx->Attrs);
  if (c == nullptr) return base::Errorf("index %q is not an exclude constraint", idx->Name);
  b.P("CONSTRAINT").Ident(c->N.empty() ? idx->Name : c->N).P("EXCLUDE");
  if (auto* t = Find<IndexType>(idx->Attrs); t != nullptr && Upper(t->T) != "BTREE") b.P("USING", t->T);
  BASE_RETURN_IF_ERROR(IndexParts(b, idx));
  Include(b, idx->Attrs);
  Storage(b, idx->Attrs);
  // The constraint form wants its predicate in parentheses.
  if (auto* p = Find<IndexPredicate>(idx->Attrs)) b.P("WHERE", sqlx::MayWrap(p->P));
  for (const sqlschema::Attr* a : idx->Attrs) {
    if (dynamic_cast<const IndexNullsDistinct*>(a) != nullptr) {
      return base::Errorf("postgres: index %q cannot be written as an exclusion constraint: NULLS NOT DISTINCT",
                          idx->Name);
    }
    if (dynamic_cast<const sqlschema::Comment*>(a) == nullptr && dynamic_cast<const IndexType*>(a) == nullptr &&
        dynamic_cast<const IndexInclude*>(a) == nullptr && dynamic_cast<const Constraint*>(a) == nullptr &&
        dynamic_cast<const IndexPredicate*>(a) == nullptr && dynamic_cast<const IndexStorageParams*>(a) == nullptr) {
      return base::Errorf("postgres: unexpected index attribute: %T", a);
    }
  }
  return {};
}

std::shared_ptr<sqlmigrate::Change> PlanState::SchemaComment(const ChangePtr& source, const sqlschema::Schema* s,
                                                         std::string_view to, std::string_view from) const {
  return CommentStmt(
      *this, {"COMMENT ON SCHEMA"}, [&](Builder& b) { b.Ident(s->Name); }, to, from,
      base::Sprintf("set comment to schema: %q", s->Name), source);
}

std::shared_ptr<sqlmigrate::Change> PlanState::TableComment(const ChangePtr& source, const Table* t,
                                                            std::string_view to, std::string_view from) const {
  return CommentStmt(
      *this, {"COMMENT ON TABLE"}, [&](Builder& b) { b.Table(t); }, to, from,
      base::Sprintf("set comment to table: %q", t->Name), source);
}

std::shared_ptr<sqlmigrate::Change> PlanState::ColumnComment(const ChangePtr& source, const Table* t, const Column* c,
                                                         std::string_view to, std::string_view from) const {
  return CommentStmt(
      *this, {"COMMENT ON COLUMN"}, [&](Builder& b) { b.Table(t).WriteByte('.').Ident(c->Name); }, to, from,
      base::Sprintf("set comment to column: %q on table: %q", c->Name, t->Name), source);
}

// COMMENT ON INDEX names the index without its table, so the prefix is taken from the table's
// schema.
std::shared_ptr<sqlmigrate::Change> PlanState::IndexComment(const ChangePtr& source, const Table* t, const Index* idx,
                                                        std::string_view to, std::string_view from) const {
  return CommentStmt(
      *this, {"COMMENT ON INDEX"}, [&](Builder& b) { b.P(SchemaPrefix(t->Schema) + QuoteIdent(idx->Name)); }, to, from,
      base::Sprintf("set comment to index: %q on table: %q", idx->Name, t->Name), source);
}

// Comments are separate statements in PostgreSQL and need existing objects, so the statements that
// create the table, its columns and its indexes must come earlier in the plan. The previous text
// is passed as empty, which makes each reverse end in IS ''. Missing and empty comments append
// nothing.
void PlanState::AddComments(const ChangePtr& source, const Table* t) {
  if (auto* c = Find<sqlschema::Comment>(t->Attrs); c != nullptr && !c->Text.empty()) {
    Append(TableComment(source, t, c->Text, ""));
  }
  for (const Column* col : t->Columns) {
    if (auto* c = Find<sqlschema::Comment>(col->Attrs); c != nullptr && !c->Text.empty()) {
      Append(ColumnComment(source, t, col, c->Text, ""));
    }
  }
  for (const Index* idx : t->Indexes) {
    if (auto* c = Find<sqlschema::Comment>(idx->Attrs); c != nullptr && !c->Text.empty()) {
      Append(IndexComment(source, t, idx, c->Text, ""));
    }
  }
}

}  // namespace tessaro::postgres::internal
