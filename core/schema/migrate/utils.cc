// The desired schema description from the data model.

#include <algorithm>
#include <map>

#include "core/execution/graph/time/time.h"
#include "core/operation/node/value/sql.h"
#include "core/plan/sql/sql.h"
#include "core/schema/migrate/migrate.h"
#include "core/schema/model/search.h"
#include "sql/postgres/driver.h"
#include "sql/postgres/types.h"

namespace tessaro::migrate {

namespace {

namespace proto = directive::proto;
using sqlschema::Arena;
using sqlschema::Column;
using sqlschema::EnumType;
using sqlschema::Index;
using sqlschema::IndexPart;

using EnumLookup = std::map<std::string, EnumType*, std::less<>>;

// An array resolves through its element; a user-defined type named like one
// of the schema's enums becomes that enum type.
sqlschema::Type* resolveKnownUserDefinedType(const EnumLookup& enums, sqlschema::Type* t) {
  // The array is changed in place and returned itself. For an array of `mood` in a schema with an
  // enum `mood`, the array stays and its element becomes the EnumType.
  if (auto* arr = dynamic_cast<postgres::ArrayType*>(t)) {
    arr->Type = resolveKnownUserDefinedType(enums, arr->Type);
    return arr;
  }
  if (auto* udt = dynamic_cast<postgres::UserDefinedType*>(t)) {
    auto it = enums.find(udt->T);
    // Columns of one enum share the object that Build registered with the schema, so they all
    // point to the same definition.
    if (it != enums.end()) return it->second;
  }
  return t;
}

// Tests whether a unit was given, not its amount: a duration whose Hour points to 0 is not empty.
bool IsEmptyDuration(const graphtime::DurationValue& d) {
  return d.Millisecond == nullptr && d.Second == nullptr && d.Minute == nullptr && d.Hour == nullptr &&
         d.Day == nullptr && d.Week == nullptr && d.Month == nullptr && d.Year == nullptr && !d.IsDateOnly;
}

// The plain request time: no base, no deltas, no truncation, not a date.
bool IsRequestTime(const value::ValuePtr& v) {
  // A null value or another kind of node fails one of the two casts and gives false, so defaultSQL
  // can ask this of any default.
  auto* of = dynamic_cast<const value::Of*>(v.get());
  if (of == nullptr) return false;
  auto* c = dynamic_cast<const graphtime::Computed*>(of->Node.get());
  return c != nullptr && c->From == nullptr && IsEmptyDuration(c->Add) && IsEmptyDuration(c->Sub) &&
         c->TruncateTo == nullptr && !c->IsDateOnly;
}

// One table while it is built.
struct TableRecord {
  // Owned by the arena, as the columns are, so the pointers stay valid when the record is moved
  // into tables_.
  sqlschema::Table* table = nullptr;
  // The fields that got a column, in the order of SortedFields; this becomes the column order of
  // the table.
  std::vector<model::Field*> fields;
  // Keyed by the database column name, not by the field name.
  std::map<std::string, Column*, std::less<>> columns;
  model::Object* object = nullptr;

  std::string ColumnName(const model::Field* f) const {
    auto col = f->DCol();
    return col != nullptr ? col->name() : "";
  }
  // Keeps the order of the given fields and drops null ones and those without a built column: {a,
  // null, b} gives the columns of a and b.
  std::vector<Column*> columnSubset(const std::vector<model::Field*>& fields) const {
    std::vector<Column*> out;
    for (const model::Field* f : fields) {
      if (f == nullptr) continue;
      auto it = columns.find(ColumnName(f));
      if (it != columns.end()) out.push_back(it->second);
    }
    return out;
  }
  // Null when the object has no such field or the field got no column.
  Column* FirstColumn(std::string_view field) const {
    std::vector<Column*> cs = columnSubset({object->FindField(field)});
    return cs.empty() ? nullptr : cs[0];
  }
};

// Builds the realm in phases, each reading what the one before left behind: enums into enums_,
// tables into tables_, then the foreign keys between them. The maps are not cleared, so use a new
// Builder for each realm.
class Builder {
 public:
  Builder(const model::Model& m, Arena& arena) : m_(m), a_(arena) {}

  base::Result<sqlschema::Realm*> Build(std::string_view schema_name) {
    sqlschema::Schema* s = a_.New<sqlschema::Schema>(std::string(schema_name));
    // Enums come first because AddColumn looks up column types in enums_; an enum registered later
    // would leave its columns with a plain user-defined type.
    for (const auto& [name, def] : m_.Tree().DEnums) {
      auto* e = a_.New<EnumType>(def->DBName(), def->SupportedValues());
      e->Schema = s;
      s->AddObjects({e});
      enums_[e->T] = e;
    }
    std::vector<model::Field*> refs;
    for (model::Object* o : m_.SortedObjects()) {
      if (!o->DMap().Has("table")) continue;
      BASE_RETURN_IF_ERROR(BuildTable(o, &refs));
    }
    // Foreign keys wait until every table is built, because a reference may lead to a table later
    // in the sort order, or back to its own table.
    for (model::Field* f : refs) ForeignKey(f);
    std::vector<sqlschema::Table*> tables;
    for (const auto& [name, rec] : tables_) tables.push_back(rec.table);
    std::stable_sort(tables.begin(), tables.end(),
                     [](const sqlschema::Table* x, const sqlschema::Table* y) { return x->Name < y->Name; });
    s->AddTables(tables);
    sqlschema::Realm* r = a_.New<sqlschema::Realm>();
    r->AddSchemas({s});
    return r;
  }

 private:
  base::Error BuildTable(model::Object* o, std::vector<model::Field*>* refs) {
    TableRecord rec;
    rec.object = o;
    for (model::Field* f : o->SortedFields()) {
      switch (f->FieldKind()) {
        case label::FieldKind::kScalar:
        case label::FieldKind::kScalarList:
        case label::FieldKind::kEnum:
        case label::FieldKind::kEnumList:
        case label::FieldKind::kEmbed:
        case label::FieldKind::kEmbedList:
          BASE_RETURN_IF_ERROR(AddColumn(&rec, f));
          break;
        // A reference has no column of its own. Its key is made of other fields of the object,
        // which get their columns as scalars or enums, so only the constraint is left for later.
        case label::FieldKind::kRef:
          refs->push_back(f);
          break;
        // Resolvers, aggregates, reference lists and the other generated relations store nothing
        // in this table.
        default:
          break;
      }
    }

    // The primary key: unnamed, so the database names the constraint.
    std::vector<model::Field*> keys;
    for (const std::string& k : o->DTable()->key()) keys.push_back(o->FindField(k));
    Index* pk = a_.New<Index>();
    pk->Unique = true;
    int64_t seq = 0;
    // The sequence counts only keys that have a column, so it has no gaps: for keys a, x, b where
    // x has no column, a gets 0 and b gets 1.
    for (Column* c : rec.columnSubset(keys)) {
      IndexPart* part = a_.New<IndexPart>();
      part->SeqNo = seq++;
      part->C = c;
      pk->Parts.push_back(part);
      if (std::find(c->Indexes.begin(), c->Indexes.end(), pk) == c->Indexes.end()) c->Indexes.push_back(pk);
    }

    sqlschema::Table* t = a_.New<sqlschema::Table>(o->DBTable()->Name);
    t->AddColumns(rec.columnSubset(rec.fields));
    // The search column goes after the columns of the fields. This call also sets search_column_,
    // so it must come before buildSearchIndexes below.
    t->AddColumns(generatedColumns(o));
    for (Index* idx : buildIndexes(rec, o->DIndex())) t->AddIndexes({idx});
    for (Index* idx : buildUniqueIndexes(rec, o->DUnique())) t->AddIndexes({idx});
    for (Index* idx : buildSearchIndexes(t)) t->AddIndexes({idx});
    pk->Table = t;
    t->PrimaryKey = pk;
    for (IndexPart* part : pk->Parts) {
      if (t->Column(part->C->Name) == nullptr) t->Columns.push_back(part->C);
    }
    rec.table = t;
    // The record is stored only when complete; a failure in AddColumn returns earlier and leaves
    // no entry for the table.
    tables_[t->Name] = std::move(rec);
    return {};
  }

  // A field without a column record is skipped and counts as success. An unknown data type or a
  // failing default ends the whole build.
  base::Error AddColumn(TableRecord* rec, model::Field* f) {
    std::shared_ptr<proto::Col> col = f->DCol();
    if (col == nullptr) return {};
    BASE_ASSIGN_OR_RETURN(sqlschema::Type * type, postgres::ParseType(a_, col->data_type()));
    type = resolveKnownUserDefinedType(enums_, type);
    rec->fields.push_back(f);
    Column* c = a_.New<Column>(col->name());
    // The second argument is nullability, the reverse of the field's NonNull.
    c->Type = a_.New<sqlschema::ColumnType>(type, !f->NonNull());
    rec->columns[c->Name] = c;
    return Default(c, f);
  }

  base::Error Default(Column* c, model::Field* f) {
    BASE_ASSIGN_OR_RETURN(std::optional<std::string> text, defaultSQL(m_.Env(), f->DBDefault()));
    // Without a text the column keeps no default, which is not an error; defaultSQL decides which
    // values have none.
    if (text.has_value()) c->Default = a_.New<sqlschema::RawExpr>(*text);
    return {};
  }

  // The search column; the model's own functions give its name and
  // expression, so migration, planner and model agree.
  std::vector<Column*> generatedColumns(model::Object* o) {
    std::optional<model::SearchableFields> sf = model::SearchableFieldsOf(*o);
    // An object without searchable fields leaves search_column_ as it was, which is null between
    // tables.
    if (!sf.has_value() || sf->Fields.empty()) return {};
    Column* c = a_.New<Column>(model::SearchColumnName(*o, sf->Fields, sf->Language));
    // False makes the column not nullable.
    c->Type = a_.New<sqlschema::ColumnType>(a_.New<postgres::TextSearchType>("tsvector"), false);
    sqlschema::ReplaceOrAppend(&c->Attrs,
                               a_.New<sqlschema::GeneratedExpr>(model::SearchColumnExpression(sf->Fields, sf->Language)));
    // Handed over to buildSearchIndexes, which indexes this very column.
    search_column_ = c;
    return {c};
  }

  std::vector<Index*> buildIndexes(const TableRecord& rec, const std::vector<std::shared_ptr<proto::Index>>& list) {
    std::vector<Index*> out;
    for (const auto& msg : list) {
      Index* idx = a_.New<Index>(msg->name());
      std::string method, opclass;
      switch (msg->type()) {
        case proto::GIN:
          method = "GIN";
          break;
        case proto::HASH:
          method = "HASH";
          break;
        case proto::HNSW:
        case proto::IVFFLAT:
          method = msg->type() == proto::HNSW ? "hnsw" : "ivfflat";
          // Applies to both vector index types; a vector method other than COSINE and L2 gets the
          // inner product class.
          opclass = msg->vector_method() == proto::COSINE ? "vector_cosine_ops"
                    : msg->vector_method() == proto::L2   ? "vector_l2_ops"
                                                          : "vector_ip_ops";
          break;
        default:
          break;
      }
      // BTREE and unlisted types add no attribute, which leaves the index method to the database's
      // default.
      if (!method.empty()) idx->AddAttrs({a_.New<postgres::IndexType>(method)});
      for (int i = 0; i < msg->fields_size(); ++i) {
        IndexPart* part = a_.New<IndexPart>();
        part->C = rec.FirstColumn(msg->fields(i));
        // Orders pair with fields by position, and the list may be shorter: fields a, b with the
        // single order DESC make a descending and leave b as it is. Other index types ignore the
        // orders.
        if (msg->type() == proto::BTREE && i < msg->order_size()) part->Desc = msg->order(i) == proto::DESC;
        if (!opclass.empty()) part->AddAttrs({a_.New<postgres::IndexOpClass>(opclass)});
        idx->Parts.push_back(part);
      }
      out.push_back(idx);
    }
    return out;
  }

  std::vector<Index*> buildUniqueIndexes(const TableRecord& rec,
                                         const std::vector<std::shared_ptr<proto::Unique>>& list) {
    std::vector<Index*> out;
    for (const auto& msg : list) {
      Index* idx = a_.New<Index>(msg->index_name(), true);
      for (const std::string& f : msg->fields()) {
        IndexPart* part = a_.New<IndexPart>();
        part->C = rec.FirstColumn(f);
        idx->Parts.push_back(part);
      }
      out.push_back(idx);
    }
    return out;
  }

  std::vector<Index*> buildSearchIndexes(sqlschema::Table* t) {
    if (search_column_ == nullptr) return {};
    Index* idx = a_.New<Index>(search_column_->Name + "_idx");
    idx->Table = t;
    idx->AddAttrs({a_.New<postgres::IndexType>("GIN")});
    IndexPart* part = a_.New<IndexPart>();
    part->C = search_column_;
    idx->Parts.push_back(part);
    // Cleared so that the next table, if it has no search column, does not get an index on this
    // one.
    search_column_ = nullptr;
    return {idx};
  }

  // Both tables must already be in tables_, since `at` throws for a missing name; Build keeps this
  // by calling here only after its table loop.
  void ForeignKey(model::Field* f) {
    TableRecord& src = tables_.at(f->object().DBTable()->Name);
    model::Object* target = m_.FindObject(f->TypeName());
    TableRecord& dst = tables_.at(target->DBTable()->Name);
    std::shared_ptr<proto::Ref> ref = f->DRef();
    auto* fk = a_.New<sqlschema::ForeignKey>(ref->constraint_name());
    std::vector<model::Field*> fields;
    for (const std::string& name : ref->fields()) fields.push_back(f->object().FindField(name));
    // The key links both ways: the constraint lists its columns, and each column lists the
    // constraint once.
    for (Column* c : src.columnSubset(fields)) {
      fk->Columns.push_back(c);
      if (std::find(c->ForeignKeys.begin(), c->ForeignKeys.end(), fk) == c->ForeignKeys.end()) {
        c->ForeignKeys.push_back(fk);
      }
    }
    // Pairs with fk->Columns by position, so both lists must follow the same order of key fields.
    fk->RefColumns = dst.columnSubset(f->FKReferences());
    fk->RefTable = dst.table;
    // A NonNull reference cannot be cleared, so deleting the target row deletes the referring rows
    // too; a nullable one is set to null and the rows stay.
    fk->OnDelete = std::string(f->NonNull() ? sqlschema::Cascade : sqlschema::SetNull);
    fk->Table = src.table;
    src.table->ForeignKeys.push_back(fk);
  }

  const model::Model& m_;
  Arena& a_;
  EnumLookup enums_;
  std::map<std::string, TableRecord, std::less<>> tables_;
  // Set only between generatedColumns and buildSearchIndexes of the same table.
  Column* search_column_ = nullptr;
};

}  // namespace

// Has three outcomes: a text, no text when there is no default or the database cannot express it,
// and an error when the conversion fails for another reason.
base::Result<std::optional<std::string>> defaultSQL(const engineenv::Env& env, value::ValuePtr v) {
  if (v == nullptr) return std::optional<std::string>();
  if (IsRequestTime(v)) {
    // The database's own clock stands in for the request time, so the default also works for rows
    // inserted outside a request. The data type is read from the old value before v is replaced.
    v = std::make_shared<value::SQLLiteral>(nullptr, plansql::Format("CURRENT_TIMESTAMP"), v->DataType());
  }
  base::Result<std::string> text = value::ToSQL(env, v).BuildStatic();
  if (text.ok()) return std::optional<std::string>(*text);
  // A default only the request can compute (a date, an offset or truncated
  // time, a CEL expression) has no database form: the column gets none.
  if (base::As<plansql::ErrHasParams>(text.error()) != nullptr) return std::optional<std::string>();
  return base::Errorf("failed to convert default value %v to sql: %w", v, text.error());
}

// The schema objects point to each other with raw pointers into the arena. The result holds the
// arena together with the realm, so the pointers live as long as the result; on an error the arena
// and everything in it are freed.
base::Result<sqlschema::Owned<sqlschema::Realm>> modelToSchema(const model::Model& m, std::string_view schema_name) {
  auto arena = std::make_shared<Arena>();
  Builder b(m, *arena);
  BASE_ASSIGN_OR_RETURN(sqlschema::Realm * r, b.Build(schema_name));
  return sqlschema::Share(std::move(arena), r);
}

}  // namespace tessaro::migrate
