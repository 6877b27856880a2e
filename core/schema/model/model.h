#pragma once

// The data model: the schema tree of one compilation normalised into tables,
// views, embedded types and root types (Object) with their fields (Field).
//
//   std::shared_ptr<model::Model> m = model::Normalize(r, tree, sources);
//
// Normalize checks the rules of types, keys, fields, columns, defaults and
// references, reports every problem through the reporter and writes what the
// author left out (SQL table and column names, singular and plural names, the
// implicit `id` key, key rewrites, foreign-key fields and constraint names)
// back into the directive argument messages of the tree, so that every later
// reader sees the completed values and never derives them again. Only a cycle
// of required references makes it give nothing.
//
// The phases run in a fixed order: track objects and fields, root types,
// per-object field parsing (type rules, fields and columns, defaults), keys
// and references, index and unique normalisation with the schema-wide name
// check, reference checks.
//
// Threads: built on the compiling thread. Every order (SortedObjects,
// SortedFields) and every column default (DBDefault) is settled before
// Normalize returns; generated fields added afterwards (AddGenerateLabels)
// refresh their object's order at once. Once the model is shared, requests
// read it from many threads and nothing in it changes.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engineapi/env/env.h"
#include "core/engineapi/metrics/feature/feature.h"
#include "core/engineapi/source/source.h"
#include "core/ev/ev.h"
#include "core/operation/node/filter/filter.h"
#include "core/operation/node/gql/gql.h"
#include "core/operation/node/node.h"
#include "core/operation/node/value/value.h"
#include "core/schema/directive/dmap/dmap.h"
#include "core/schema/directive/proto/proto.h"
#include "core/schema/migrate/erm/erm.h"
#include "core/schema/model/enum/user/user.h"
#include "core/schema/model/fieldkind/fieldkind.h"
#include "core/schema/model/scalar/scalar.h"
#include "core/schema/model/template/template.h"
#include "core/schema/tree/label/label.h"
#include "core/schema/tree/tree.h"
#include "lib/base/result.h"
#include "lib/graphql/printer.h"

namespace tessaro::model {

class Model;
class Object;
class Field;

// Facts about the database that the schema needs.
struct Metadata {
  // The PostgreSQL extensions, each once, in the order of their first
  // addition ("vector", "uuid-ossp"). JSON key "requiredExtensions".
  std::vector<std::string> RequiredExtensions;
};

// Normalises `tree` into a model; nothing when a cycle of required
// references stops it (reported). Every other problem is reported and the
// model is returned: the caller decides from the reporter whether to go on.
std::shared_ptr<Model> Normalize(const ev::Reporter& r, std::shared_ptr<tree::Tree> tree, source::Sources sources);

class Model {
 public:
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  ~Model();

  // The schema tree; the model works on it in place.
  tree::Tree& Tree() const { return *tree_; }
  const std::shared_ptr<tree::Tree>& TreePtr() const { return tree_; }
  // The user's schema sources, file name to text.
  const source::Sources Sources;

  // The root objects; null when the schema has no such root type.
  Object* Query = nullptr;
  Object* Mutation = nullptr;
  Object* Subscription = nullptr;
  // Every other object type of the tree except the prelude's internal ones
  // (_Doc, _Service, _Metadata), by type name.
  std::map<std::string, Object*, std::less<>> MObjects;
  model::Metadata Metadata;

  const engineenv::Env& Env() const { return *tree_->Env; }
  // The preview flag test of the service.
  bool Has(std::string_view flag) const { return tree_->Has(flag); }

  // The objects of MObjects by type name in byte order.
  const std::vector<Object*>& SortedObjects() const { return sorted_objects_; }
  // The object of MObjects with that name; null when none.
  Object* FindObject(std::string_view name) const;

  // The normalized schema text and, after it, each of the extension
  // documents "input", "relation", "query" and "mutation" that exists,
  // each followed by a line feed.
  base::Result<std::string> SDL(const std::vector<graphql::SDLOption>& options = {}) const;

  // Appends the extension unless it is already listed.
  void AddRequiredExtension(std::string_view name);
  bool HasRequiredExtension(std::string_view name) const;

  // The parse context of templates: the tree's environment and an empty CEL
  // input. The reporter is not used.
  template_::ParseArgsInfo ParseArgsInfo(const ev::Reporter& r) const;

 private:
  friend std::shared_ptr<Model> Normalize(const ev::Reporter& r, std::shared_ptr<tree::Tree> tree,
                                          source::Sources sources);
  friend class Object;
  friend class Field;

  Model(std::shared_ptr<tree::Tree> tree, source::Sources sources);

  void trackAll(const ev::Reporter& r);
  void parseRoot(Object& root);
  // Keys and references; a cycle of required references is the error.
  base::Error resolveAllRefs();
  // Index and unique normalisation of every table and view, then the check
  // that index, unique and search column names are used once.
  void normalizeIndexNames(const ev::Reporter& r);
  // Settles every order: from here on SortedFields reads its cache.
  void settle();

  std::shared_ptr<tree::Tree> tree_;
  // Every tracked object (roots and prelude types included), by type name.
  std::map<std::string, std::unique_ptr<Object>, std::less<>> objects_;
  std::vector<Object*> sorted_objects_;
  // While true, orders are recomputed on every read: ranks change as keys,
  // columns and foreign keys are filled in.
  bool normalizing_ = true;
};

// One object type: a table (@table), a view (@view), an embedded type or a
// root type.
class Object {
 public:
  Object(Model* model, tree::Object* t_object, ev::Reporter add_err);
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object();

  Model& model() const { return *model_; }
  tree::Object& TObject() const { return *t_object_; }
  // Every tracked field, by name.
  std::map<std::string, std::unique_ptr<Field>, std::less<>> MFields;

  const std::string& Name() const { return t_object_->Name(); }
  const graphql::Position& Position() const { return t_object_->Position(); }
  const dmap::DMap& DMap() const { return t_object_->DMap; }
  // The object's reporter: model location {Object: name}, at the definition.
  const ev::Reporter& AddErr() const { return add_err_; }

  bool IsTable() const { return t_object_->DMap.Has("table"); }
  bool IsView() const { return t_object_->DMap.Has("view"); }
  // The @table or @view message; null without one.
  std::shared_ptr<directive::proto::Table> DTable() const;
  std::shared_ptr<directive::proto::View> DView() const;

  // The SQL table of a table or view; null for embedded and root types.
  erm::TablePtr DBTable() const;
  // The stored singular and plural names, else the defaults.
  std::string Singular() const;
  std::string Plural() const;
  // The fields named by @table(key), in key order; null where a name has no
  // field; empty for views and embedded types.
  std::vector<Field*> Keys() const;
  // Every tracked field in the one field order.
  std::vector<Field*> SortedFields() const;
  Field* FindField(std::string_view name) const;

  std::shared_ptr<gql::SelectionSet> NewSelectionSet(gql::Mode mode) const;
  // A Select of DBTable; null when DBTable is.
  std::shared_ptr<node::Select> NewSelect(gql::Mode mode) const;
  // "query", "mutation", "subscription", "table", "view" or "embed".
  std::string_view Type() const;

  // The @index and @unique lists in order.
  std::vector<std::shared_ptr<directive::proto::Index>> DIndex() const;
  std::vector<std::shared_ptr<directive::proto::Unique>> DUnique() const;
  // Whether `names` equals, in order, the fields of one unique entry or the
  // current @table(key) (an empty list matches an object without @table).
  bool HasPKorUniqueIndex(const std::vector<std::string>& names) const;

  // Adds an implicit field to the tree, tracks it and parses it; the tree's
  // failure unchanged (nothing tracked then).
  base::Error addImplicitField(std::unique_ptr<graphql::FieldDefinition> def, const dmap::DMap& dm);
  // Adds a labelled generated field to the tree and tracks it.
  void generateField(const ev::Reporter& r, label::GeneratedFieldPtr label, const graphql::Position& pos);

 private:
  friend class Model;
  friend class Field;
  friend std::shared_ptr<Model> Normalize(const ev::Reporter& r, std::shared_ptr<tree::Tree> tree,
                                          source::Sources sources);

  Field* trackField(std::string_view name);
  std::vector<Field*> sortFields() const;

  void parseFields();
  void parseTable();
  void parseView();
  // Resolves the key's references after those of the tables the key points
  // at, then rewrites the key to column fields; the error of a cycle.
  base::Error resolveFieldRefs(std::vector<std::string> path);
  // The references outside the key.
  void resolveOtherRefs();
  void validateReferenceFields();
  // Index and unique normalisation of this table or view.
  void normalizeFieldIndexes();
  void normalizeFieldUnique();

  Model* model_;
  tree::Object* t_object_;
  std::vector<Field*> sorted_fields_;
  ev::Reporter add_err_;
  std::vector<Object*> resolve_field_refs_dependency_;
  // 0 not started, 1 in progress, 2 done.
  int resolve_field_refs_status_ = 0;
};

// One field of an object: authored, implicit or generated.
class Field {
 public:
  Field(Object* object, tree::Field* t_field, ev::Reporter add_err);
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;

  Object& object() const { return *object_; }
  tree::Field& TField() const { return *t_field_; }
  const std::string& Name() const { return t_field_->Name(); }
  const graphql::Position& Position() const { return t_field_->Position(); }
  const graphql::Type& GQLType() const { return t_field_->definition->type; }
  const dmap::DMap& DMap() const { return t_field_->DMap; }
  // The field's reporter: {Object, Field}, at the field, then the object.
  const ev::Reporter& AddErr() const { return add_err_; }

  // ---- classification ----
  label::FieldKind FieldKind() const;
  // The named type (the innermost for a list); empty without a type.
  const std::string& TypeName() const;
  bool IsArray() const { return GQLType().IsList(); }
  bool NonNull() const { return GQLType().non_null; }
  // Null for authored and implicit fields.
  const label::GeneratedFieldPtr& GenFieldLabel() const { return t_field_->GeneratedField; }
  bool HasResolver() const { return DMap().Has("resolver"); }
  bool HasEnum() const;
  scalar::ScalarPtr ScalarTo() const;
  userenum::DefinitionPtr EnumTo() const;
  Object* ObjectTo() const;
  // Carries @embed; else not on a table; else whether the type is a model
  // object.
  bool isEmbed() const;
  bool IsPrimaryKey() const;

  // ---- columns ----
  std::shared_ptr<directive::proto::Col> DCol() const { return DMap().Get<directive::proto::Col>("col"); }
  std::shared_ptr<directive::proto::Ref> DRef() const { return DMap().Get<directive::proto::Ref>("ref"); }
  // @col(name) and @col(dataType); empty without @col.
  std::string DBColumn() const;
  std::string DBDataType() const;
  // The column default settled while the field was parsed; null for none.
  value::ValuePtr DBDefault() const { return db_default_; }
  // The scalar (sized when @col(size) > 0) or user enum, as a list for a
  // list field; null for other types.
  value::SQLDataTypePtr ColumnDataType() const;
  // The same without the list.
  template_::ParamPtr FieldParam() const;
  // A new column descriptor; null for generated fields and for fields of a
  // table without @col.
  erm::ColumnPtr Column() const;
  std::vector<label::GenFieldKind> SupportedAggregates() const;
  // The aggregated field of an aggregate; null otherwise.
  Field* OfField() const;
  // The usage metric of the field; "nested.unknown" (reported) for a kind
  // without a metric name.
  std::unique_ptr<feature::Metric> MetricLabels(const ev::Reporter& r) const;

  // ---- reads ----
  std::shared_ptr<node::Embed> NewEmbed() const;
  // The select of the rows a reference or relation leads to, with `filter`
  // joined to the join condition. Any other field is a broken invariant.
  std::shared_ptr<node::Select> NewRelSelect(filter::FilterPtr filter) const;

  // ---- references ----
  std::string FKConstraint() const;
  // The owner's fields named by @ref(fields); null for a missing name.
  std::vector<Field*> FKFields() const;
  // The target's fields named by @ref(references); null for a missing name.
  std::vector<Field*> FKReferences() const;

 private:
  friend class Object;
  friend class Model;

  void parse();
  void parseOnTable();
  void parseOnView();
  void parseOnEmbed();
  void parseColumn(std::string_view scalar_name);
  void parseColumnEnum(const userenum::Definition& e);
  void validateColumnInput(std::string_view scalar_name);
  // The column default; reports problems. Settled once per field.
  value::ValuePtr parseDefaults();
  void settleDefault();
  void resolveRefs();
  void validateReference();
  void validateResolver();
  // The Col message, made and stored when missing.
  std::shared_ptr<directive::proto::Col> colOrNew();

  Object* object_;
  tree::Field* t_field_;
  ev::Reporter add_err_;
  bool valid_ref_field_ = false;
  bool ref_resolved_ = false;
  bool default_settled_ = false;
  value::ValuePtr db_default_;
};

// The default SQL name of a type or field: "_" before every capital A to Z,
// one leading "_" dropped, lower-cased (UserProfile → user_profile, SQLView
// → s_q_l_view).
std::string camelToSnake(std::string_view name);

// Reports each value seen before ("Duplicated value: %s") with the index of
// its first occurrence.
void expectUnique(const ev::Reporter& r, const std::vector<std::string>& values);

// A derived SQL name of 64 bytes or more: its first 40 and last 23 bytes.
std::string CutName(std::string name);

// The longest SQL name PostgreSQL keeps whole.
inline constexpr size_t kMaxNameBytes = 63;

// Whether `text` reads as a PostgreSQL type name: words or quoted
// identifiers, optionally qualified by ".", an optional modifier "(n)" or
// "(n, m)" (more words may follow it: timestamp(3) with time zone), and
// optional array brackets. Words that would continue a column definition
// (NOT, NULL, DEFAULT, REFERENCES, …) are refused.
bool IsTypeName(std::string_view text);

}  // namespace tessaro::model
