// Objects: tables, views and embedded types; their names, keys, field order,
// and the order in which references are resolved.

#include <algorithm>
#include <map>
#include <utility>

#include "absl/strings/str_join.h"
#include "core/schema/model/internal/internal.h"
#include "core/schema/model/model.h"
#include "lib/base/exit.h"
#include "lib/base/plural.h"
#include "lib/base/strcase.h"
#include "lib/graphql/error.h"

namespace tessaro::model {

using directive::proto::Table;
using directive::proto::View;
using internal::AtPosition;

// Holds plain pointers to the model and the tree object, so both must outlive this Object. No
// Field exists yet; trackField makes them one by one.
Object::Object(Model* model, tree::Object* t_object, ev::Reporter add_err)
    : model_(model), t_object_(t_object), add_err_(std::move(add_err)) {}

Object::~Object() = default;

// Wraps a field that the tree object already has, so the tree must be changed first; without a
// tree field the result is null and nothing is added. A second call for a tracked name would
// destroy the earlier Field and leave pointers to it dangling, so generateField calls this only
// for names new to the tree.
Field* Object::trackField(std::string_view name) {
  tree::Field* tf = t_object_->FindField(name);
  if (tf == nullptr) return nullptr;
  ev::Reporter scope = ev::Then(add_err_, {ev::On({.Field = std::string(name)}), AtPosition(tf->Position())});
  auto f = std::make_unique<Field>(this, tf, std::move(scope));
  Field* out = f.get();
  MFields[std::string(name)] = std::move(f);
  // After normalisation only generated fields are added, on the compiling
  // thread, before the model is shared: the order is refreshed right here.
  // Ranks end with the field's name, so the order is total and inserting the
  // new field where it belongs gives what sorting all again would, without
  // re-sorting the roots once per generated query and mutation.
  if (!model_->normalizing_) {
    // The binary search relies on sorted_fields_ already being in FieldOrder, the same comparison
    // sortFields uses.
    auto at = std::upper_bound(sorted_fields_.begin(), sorted_fields_.end(), out, [](const Field* a, const Field* b) {
      return tree::FieldOrder(a->TField(), b->TField());
    });
    sorted_fields_.insert(at, out);
  }
  return out;
}

// Sorts a new list of borrowed pointers; the Fields stay owned by MFields.
std::vector<Field*> Object::sortFields() const {
  std::vector<Field*> out;
  out.reserve(MFields.size());
  for (const auto& [name, f] : MFields) out.push_back(f.get());
  std::stable_sort(out.begin(), out.end(),
                   [](const Field* a, const Field* b) { return tree::FieldOrder(a->TField(), b->TField()); });
  return out;
}

// During normalisation trackField leaves sorted_fields_ alone, so the order is worked out on each
// call. The result is a copy in both cases, which lets callers add fields while looping over it,
// as resolveOtherRefs does; fields added meanwhile are not part of that loop.
std::vector<Field*> Object::SortedFields() const {
  if (model_->normalizing_) return sortFields();
  return sorted_fields_;
}

Field* Object::FindField(std::string_view name) const {
  auto it = MFields.find(name);
  return it == MFields.end() ? nullptr : it->second.get();
}

std::shared_ptr<Table> Object::DTable() const { return DMap().Get<Table>("table"); }
std::shared_ptr<View> Object::DView() const { return DMap().Get<View>("view"); }

// Builds a new table description on each call: name and key columns for a table, name or SQL text
// for a view, null for an object with neither directive.
erm::TablePtr Object::DBTable() const {
  if (auto table = DTable()) {
    auto out = std::make_shared<erm::Table>();
    out->Name = table->name();
    for (const std::string& key : table->key()) {
      Field* f = FindField(key);
      erm::ColumnPtr col = f != nullptr ? f->Column() : nullptr;
      if (col == nullptr) {
        // The key is all or nothing. With key [a, b] where b has no column, the column of a is
        // dropped as well, because part of a key does not identify a row.
        out->PKColumns.clear();
        break;
      }
      out->PKColumns.push_back(std::move(col));
    }
    return out;
  }
  if (auto view = DView()) {
    auto out = std::make_shared<erm::Table>();
    if (!view->name().empty()) {
      out->Name = view->name();
    } else {
      out->RawSQL = view->sql();
    }
    return out;
  }
  return nullptr;
}

// A singular set on the directive wins; otherwise the type name with its first ASCII capital
// lowered, so `OrderItem` gives `orderItem`.
std::string Object::Singular() const {
  if (auto table = DTable(); table && !table->singular().empty()) return table->singular();
  if (auto view = DView(); view && !view->singular().empty()) return view->singular();
  std::string out = Name();
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

// The fallback starts from Singular(), so a custom singular shapes the plural too. If Pluralize
// returns the word unchanged, an "s" is added so that the two derived names differ.
std::string Object::Plural() const {
  if (auto table = DTable(); table && !table->plural().empty()) return table->plural();
  if (auto view = DView(); view && !view->plural().empty()) return view->plural();
  std::string singular = Singular();
  std::string plural = base::Pluralize(singular);
  if (plural == singular) plural += "s";
  return plural;
}

// One entry per key name, in key order, and null where no field has that name. Once
// resolveFieldRefs has run, a reference in the key is replaced by its foreign-key fields. Objects
// without @table give an empty list.
std::vector<Field*> Object::Keys() const {
  std::vector<Field*> out;
  if (auto table = DTable()) {
    for (const std::string& key : table->key()) out.push_back(FindField(key));
  }
  return out;
}

std::shared_ptr<gql::SelectionSet> Object::NewSelectionSet(gql::Mode mode) const {
  auto out = std::make_shared<gql::SelectionSet>();
  out->TypeName = Name();
  out->Mode = mode;
  return out;
}

// Gives null for an object with no table or view behind it, since there is nothing to select from.
std::shared_ptr<node::Select> Object::NewSelect(gql::Mode mode) const {
  erm::TablePtr table = DBTable();
  if (table == nullptr) return nullptr;
  auto out = std::make_shared<node::Select>();
  out->SelectionSet = NewSelectionSet(mode);
  out->From = std::move(table);
  return out;
}

// The roots are recognised by identity with the model's pointers, before any directive is looked
// at.
std::string_view Object::Type() const {
  if (this == model_->Query) return "query";
  if (this == model_->Mutation) return "mutation";
  if (this == model_->Subscription) return "subscription";
  if (IsTable()) return "table";
  if (IsView()) return "view";
  return "embed";
}

// Adds the field to the tree, tracks it and parses it at once, because parseTable and resolveRefs
// add fields after the parse loop over the object's fields has taken its list.
base::Error Object::addImplicitField(std::unique_ptr<graphql::FieldDefinition> def, const dmap::DMap& dm) {
  // Copied now, because `def` is moved into the tree on the next line.
  std::string name = def->name;
  if (base::Error err = t_object_->AddImplicitField(std::move(def), dm)) return err;
  if (Field* f = trackField(name)) f->parse();
  return base::Error();
}

// Unlike addImplicitField, this does not parse the new field.
void Object::generateField(const ev::Reporter& r, label::GeneratedFieldPtr label, const graphql::Position& pos) {
  std::string name = label->GenFieldContext().Name;
  // Has to be asked before GenerateField, since afterwards the lookup could not tell a new field
  // from an old one. A name that existed keeps its Field.
  bool existed = t_object_->FindField(name) != nullptr;
  t_object_->GenerateField(r, std::move(label), pos);
  if (!existed) trackField(name);
}

// ---- parse ----

void Object::parseFields() {
  if (Name().find('_') != std::string::npos) {
    add_err_({ev::Message("type name must not contain '_', we recommend PascalCase")});
  } else if (model_->Has("linter_naming_convention")) {
    // Only a warning, and only for names without an underscore, which are already reported as
    // errors above. The suggested rename is the very name compared with.
    std::string want = base::ToCamelCase(Name());
    if (want != Name()) {
      add_err_({ev::Message("Type name should be in PascalCase"),
                ev::Level(ev::WarningLevel::LOG_ONLY, ev::ErrorTag::NAMING_LINTER),
                ev::Workarounds({{base::Sprintf("Rename to %q", want), "Type names should be in PascalCase.", want}})});
    }
  }
  // Fields are parsed before the directive is handled. An implicit `id` that parseTable adds later
  // is parsed by addImplicitField instead.
  for (Field* f : SortedFields()) f->parse();
  if (IsView()) {
    if (IsTable()) add_err_({ev::Message("Only allow one of @view or @table")});
    parseView();
  } else if (IsTable()) {
    parseTable();
  } else if (!model_->Has("embed") && model_->Has("disallow_embed_type")) {
    // Reached only with neither directive present, the model's `embed` flag off and
    // `disallow_embed_type` on.
    add_err_({ev::Message("Should be annotated with @table or @view")});
  }
}

namespace {

// A name given in a directive that PostgreSQL would cut.
void CheckNameLength(const ev::Reporter& r, std::string_view what, const std::string& name,
                     std::string_view directive) {
  // The size is in bytes, not characters: a name of 40 two-byte letters counts as 80 and is
  // reported.
  if (name.size() <= kMaxNameBytes) return;
  r({ev::Message("%s name %q should be shorter than 64 bytes.", what, name),
     ev::On({.Directive = std::string(directive), .DirectiveArgument = "name"})});
}

}  // namespace

// Completes @table in place: key, table name, singular and plural. Most problems are reported and
// parsing goes on, so one run can show several; failing to add the implicit key ends it early.
void Object::parseTable() {
  std::shared_ptr<Table> table = DTable();
  expectUnique(ev::Then(add_err_, {ev::On({.Directive = "table", .DirectiveArgument = "key"})}),
               internal::ToVector(table->key()));

  // With no key given, `id` becomes the key. A declared `id` field is used as it is and has to
  // pass the same checks below as a key written by hand.
  if (table->key().empty()) {
    table->add_key("id");
    if (FindField("id") == nullptr) {
      auto def = std::make_unique<graphql::FieldDefinition>();
      def->name = "id";
      // Non-null, so the implicit field passes the nullability check of the key loop.
      def->type = graphql::Type::Named("UUID", true);
      def->description =
          "✨ Implicit primary key field. It's a UUID column default to a generated new value. See `@table` for how "
          "to customize it.";
      auto dflt = std::make_shared<directive::proto::Default>();
      dflt->set_expr("uuidV4()");
      auto generated = std::make_shared<directive::proto::QTXGenerated>();
      generated->set_from(Name());
      generated->set_purpose("IMPLICIT_KEY_FIELD");
      dmap::DMap dm;
      dm.Set("default", dflt);
      dm.Set("qtx_generated", generated);
      if (base::Error err = addImplicitField(std::move(def), dm)) {
        add_err_({ev::Message("cannot add implicit id field: %v", err)});
        return;
      }
    }
  }

  // Only a known, non-array, non-null field is marked as primary key. The suffix index makes each
  // report point at the offending element of `key`.
  for (int i = 0; i < table->key_size(); ++i) {
    const std::string& key = table->key(i);
    ev::Reporter r = ev::Then(add_err_, {ev::On({.Directive = "table", .DirectiveArgument = "key", .SuffixIndex = i})});
    Field* f = FindField(key);
    if (f == nullptr) {
      r({ev::Message("Reference an unknown field: %s", key)});
    } else if (f->IsArray()) {
      r({ev::Message("Reference an array field: %s", key)});
    } else if (f->NonNull()) {
      f->TField().PrimaryKey = true;
      // The key of the referenced object must be settled before this one, so it is noted for
      // resolveFieldRefs. An unknown type may leave a null here, which that walk skips.
      if (f->DMap().Has("ref")) resolve_field_refs_dependency_.push_back(model_->FindObject(f->TypeName()));
    } else {
      r({ev::Message("Reference a nullable field: %s", key)});
    }
  }

  // Only names given explicitly are compared. The ordered map and the sorted field names keep the
  // reports in a stable order.
  std::map<std::string, std::vector<std::string>> by_column;
  for (Field* f : SortedFields()) {
    if (auto col = f->DCol(); col && !col->name().empty()) by_column[col->name()].push_back(f->Name());
  }
  for (auto& [column, fields] : by_column) {
    if (fields.size() < 2) continue;
    std::sort(fields.begin(), fields.end());
    add_err_({ev::Message("Column name %q is assigned to multiple fields: %s", column, absl::StrJoin(fields, ", "))});
  }

  // The default is filled in before the length check, so a name derived from a long type name is
  // checked as well.
  if (table->name().empty()) table->set_name(camelToSnake(Name()));
  CheckNameLength(add_err_, "Table", table->name(), "table");
  table->set_singular(Singular());
  table->set_plural(Plural());
  // Derived plurals always differ from the singular, so this catches an explicit one, such as
  // singular and plural both given as "sheep".
  if (table->plural() == table->singular()) {
    add_err_({ev::Message("Must differ from its singular name %q", table->singular()),
              ev::On({.Directive = "table", .DirectiveArgument = "plural"})});
  }
}

void Object::parseView() {
  std::shared_ptr<View> view = DView();
  if (!view->name().empty() && !view->sql().empty()) {
    add_err_({ev::Message("Please specify only one of @view(name) or @view(sql)"), ev::On({.Directive = "view"})});
  }
  // With neither name nor SQL given, the view is taken to be named after the type. A view given by
  // SQL alone keeps an empty name, which DBTable reads as the sign to use the SQL.
  if (view->name().empty() && view->sql().empty()) view->set_name(camelToSnake(Name()));
  if (!view->name().empty()) CheckNameLength(add_err_, "View", view->name(), "view");
  // The view's SQL is the developer's own, used as written; it is never
  // combined with request data, but a NUL would cut it short.
  if (view->sql().find('\0') != std::string::npos) {
    add_err_({ev::Message("SQL text must not contain a NUL character"),
              ev::On({.Directive = "view", .DirectiveArgument = "sql"})});
  }
  view->set_singular(Singular());
  view->set_plural(Plural());
  if (view->plural() == view->singular()) {
    add_err_({ev::Message("Must differ from its singular name %q", view->singular()),
              ev::On({.Directive = "view", .DirectiveArgument = "plural"})});
  }
}

// ---- references ----

base::Error Model::resolveAllRefs() {
  // Keys first, each after the keys it points at, so that every key is made
  // of column fields before any reference defaults to it; then the other
  // references, which need only the keys of their targets.
  for (Object* o : sorted_objects_) {
    // Each start gets an empty path, and objects already finished return at once. The first cycle
    // stops the whole resolution.
    if (base::Error err = o->resolveFieldRefs({})) return err;
  }
  for (Object* o : sorted_objects_) o->resolveOtherRefs();
  return base::Error();
}

// A depth-first walk over the objects this key refers to. Status 1 marks an object still being
// resolved, 2 a finished one. The path is passed by value, so each branch reports only its own
// route.
base::Error Object::resolveFieldRefs(std::vector<std::string> path) {
  path.push_back(Name());
  if (resolve_field_refs_status_ == 1) {
    // The name was pushed just before, so it stands in the path twice. For path A, B, C, B the
    // part from the first B is kept, giving "B -> C -> B" without the A that merely led there.
    auto first = std::find(path.begin(), path.end(), Name());
    std::vector<std::string> cycle(first, path.end());
    return graphql::ListAsError({graphql::ErrorAtPosition(
        Position(), base::Sprintf("unexpected cycle of required reference fields: %s", absl::StrJoin(cycle, " -> ")))});
  }
  if (resolve_field_refs_status_ == 2) return base::Error();
  resolve_field_refs_status_ = 1;
  for (Object* dep : resolve_field_refs_dependency_) {
    if (dep == nullptr) continue;
    if (base::Error err = dep->resolveFieldRefs(path)) return err;
  }
  std::shared_ptr<Table> table = DTable();
  if (table != nullptr) {
    // Only references inside the key are resolved here. Their targets are finished by now, so
    // defaulting to a target's key picks up its rewritten form.
    for (Field* f : SortedFields()) {
      if (f->IsPrimaryKey() && f->DMap().Has("ref")) f->resolveRefs();
    }
  }
  resolve_field_refs_status_ = 2;
  if (table == nullptr) return base::Error();
  // Collected in a separate list because the loop below is still reading the old key. With key
  // [order, line], where `order` points at an object keyed by `id`, the result is [orderId, line].
  google::protobuf::RepeatedPtrField<std::string> rewritten;
  for (const std::string& key : table->key()) {
    Field* f = FindField(key);
    std::shared_ptr<directive::proto::Ref> ref = f != nullptr ? f->DRef() : nullptr;
    if (ref == nullptr) {
      *rewritten.Add() = key;
      continue;
    }
    for (const std::string& fk : ref->fields()) {
      *rewritten.Add() = fk;
      // Implicit foreign-key fields did not exist when parseTable marked the key, so the mark is
      // set here. The reference field keeps its own mark.
      if (Field* fk_field = FindField(fk)) fk_field->TField().PrimaryKey = true;
    }
  }
  *table->mutable_key() = std::move(rewritten);
  return base::Error();
}

// Visits key references again too; resolveRefs returns at once for those already done.
void Object::resolveOtherRefs() {
  for (Field* f : SortedFields()) f->resolveRefs();
}

// Belongs after resolveAllRefs, because the check compares completed `references` with rewritten
// keys.
void Object::validateReferenceFields() {
  for (Field* f : SortedFields()) f->validateReference();
}

// ---- indexes and uniques ----

std::vector<std::shared_ptr<directive::proto::Index>> Object::DIndex() const {
  std::vector<std::shared_ptr<directive::proto::Index>> out;
  for (const dmap::MessagePtr& m : DMap().GetRepeatable("index")) {
    auto index = std::dynamic_pointer_cast<directive::proto::Index>(m);
    // Another message type under this name is treated as a broken program invariant, not as a
    // schema error to report.
    if (index == nullptr) base::BrokenInvariant("@index of %s holds %T", Name(), dmap::Printed{*m});
    out.push_back(std::move(index));
  }
  return out;
}

std::vector<std::shared_ptr<directive::proto::Unique>> Object::DUnique() const {
  std::vector<std::shared_ptr<directive::proto::Unique>> out;
  for (const dmap::MessagePtr& m : DMap().GetRepeatable("unique")) {
    auto unique = std::dynamic_pointer_cast<directive::proto::Unique>(m);
    if (unique == nullptr) base::BrokenInvariant("@unique of %s holds %T", Name(), dmap::Printed{*m});
    out.push_back(std::move(unique));
  }
  return out;
}

// True if the names equal a @unique or the table's key, in the same order and number: [a, b]
// matches neither [b, a] nor [a, b, c].
bool Object::HasPKorUniqueIndex(const std::vector<std::string>& names) const {
  auto equal = [&](const google::protobuf::RepeatedPtrField<std::string>& list) {
    return std::equal(names.begin(), names.end(), list.begin(), list.end());
  };
  for (const auto& unique : DUnique()) {
    if (equal(unique->fields())) return true;
  }
  if (auto table = DTable()) return equal(table->key());
  // Without a table there is no key, so only an empty list of names passes.
  return names.empty();
}

}  // namespace tessaro::model
