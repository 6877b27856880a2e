// The parse of one model field: which shapes and directives are allowed on
// tables, views and embedded types, and the column description (@col) every
// column field leaves behind.

#include <utility>

#include "core/schema/model/model.h"
#include "lib/base/strcase.h"

namespace tessaro::model {

using directive::proto::Col;
using directive::proto::Ref;

Field::Field(Object* object, tree::Field* t_field, ev::Reporter add_err)
    : object_(object), t_field_(t_field), add_err_(std::move(add_err)) {}

namespace {

// Looking two levels deep is enough: [[Int]] and anything deeper match, [Int] does not. The first
// test also guards the access to elem.
bool IsNestedList(const graphql::Type& t) { return t.IsList() && t.elem->IsList(); }
// True for Int!, [Int]! and [Int!] alike, since a list can promise non-null at either level.
bool NonNullOrNonNullElem(const graphql::Type& t) { return t.non_null || (t.IsList() && t.elem->non_null); }

}  // namespace

// Gives the field's @col, or puts an empty one into the directive map first. The pointer is shared
// with the map, so names and types the column parsers set on it are what later readers of the map
// find.
std::shared_ptr<Col> Field::colOrNew() {
  std::shared_ptr<Col> col = DCol();
  if (col == nullptr) {
    col = std::make_shared<Col>();
    t_field_->DMap.Set("col", col);
  }
  return col;
}

// Checks the field and completes its directives, reporting problems through add_err_ and mostly
// carrying on, so that one run can show several mistakes. A resolver field and a nested list leave
// early, before any column is described.
void Field::parse() {
  const std::string& name = Name();
  // The naming linter runs only on names without an underscore, so a field gets one of the two
  // complaints, never both.
  if (name.find('_') != std::string::npos) {
    add_err_({ev::Message("field name must not contain '_', we recommend camelCase")});
  } else if (object_->model().Has("linter_naming_convention")) {
    // Only names that begin with a capital are warned about, and only when the model opts in. The
    // warning has level LOG_ONLY and carries the suggested name as a workaround.
    std::string want = base::ToLowerCamelCase(name);
    if (want != name && !name.empty() && name[0] >= 'A' && name[0] <= 'Z') {
      add_err_({ev::Message("Field name should be in camelCase"),
                ev::Level(ev::WarningLevel::LOG_ONLY, ev::ErrorTag::NAMING_LINTER),
                ev::Workarounds({{base::Sprintf("Rename to %q", want), "Field names should be in camelCase.", want}})});
    }
  }
  // This has to come before the check on arguments, which would refuse a resolver field that has
  // some.
  if (HasResolver()) {
    validateResolver();
    return;
  }
  if (!t_field_->definition->arguments.empty()) add_err_({ev::Message("Fields must not have arguments")});
  if (IsNestedList(GQLType())) {
    add_err_({ev::Message("Does not support nested array")});
    return;
  }
  if (object_->IsView()) {
    parseOnView();
  } else if (object_->IsTable()) {
    parseOnTable();
  } else {
    parseOnEmbed();
  }
  // Fields that carry a generated label are left out of the metrics. The others are counted even
  // when the parse above reported errors.
  if (GenFieldLabel() != nullptr) return;
  std::unique_ptr<feature::Metric> metric = MetricLabels(add_err_);
  object_->model().Tree().Inc(*metric);
}

// Sorts the field by its kind and, for each kind, names the directives allowed, reports wrong
// shapes and describes the column. A reference gets a @ref instead of a column of its own.
void Field::parseOnTable() {
  const ev::Reporter& r = add_err_;
  const dmap::DMap& dm = DMap();
  label::FieldKind kind = FieldKind();
  switch (kind) {
    case label::FieldKind::kRef: {
      Object* target = ObjectTo();
      if (target != nullptr && !target->IsTable()) {
        if (target->IsView()) {
          r({ev::Message("Table type cannot reference fields on views.")});
        } else {
          r({ev::Message("Table type cannot reference non-table type. Consider adding @table to %s.", TypeName())});
        }
      }
      dm.ExpectOnly(r, {"ref", "index", "unique"});
      // A plain reference needs no directive in the schema; the empty @ref lets later steps treat
      // written and implied references alike.
      if (!dm.Has("ref")) t_field_->DMap.Set("ref", std::make_shared<Ref>());
      if (dm.Has("embed")) {
        r({ev::Message("On table type, Please remove @embed on %s.%s for a foreign key reference or remove @table in "
                       "%s for an embedded column.",
                       object_->Name(), Name(), TypeName()),
           ev::On({.Directive = "embed"})});
      } else {
        // Set only without @embed, because with it the field could mean either a foreign key or an
        // embedded column.
        valid_ref_field_ = true;
      }
      return;
    }
    // For a field posts: [Post] on User, the message proposes a singular field on Post that points
    // back to User. No column is described.
    case label::FieldKind::kRefList:
      r(
          {ev::Message("Does not support array reference field. For one-to-many relation, define the singular "
                       "reference field like %s.%s: %s!",
                       TypeName(), object_->Singular(), object_->Name())});
      return;
    case label::FieldKind::kEnum:
    case label::FieldKind::kEnumList:
      // EnumTo is dereferenced without a test, so these two kinds must come with a definition.
      dm.ExpectOnly(r, {"col", "index", "default", "unique"});
      parseColumnEnum(*EnumTo());
      // Enum defaults are checked here like the scalars', so that a model
      // that compiled has nothing left to report.
      settleDefault();
      return;
    case label::FieldKind::kEmbed:
    case label::FieldKind::kEmbedList:
      // A missing @embed is reported but the column is still described. The empty scalar name
      // tells parseColumn that there is no scalar and that the type falls back to jsonb.
      dm.ExpectOnly(r, {"embed", "col", "index", "unique"});
      if (!dm.Has("embed")) {
        r({ev::Message(
            "Table type include a non-table type. Please add @embed to %s.%s for an embedded column or add "
            "@table to %s for a foreign key reference.",
            object_->Name(), Name(), TypeName())});
      }
      parseColumn("");
      return;
    case label::FieldKind::kScalar:
    case label::FieldKind::kScalarList: {
      // The list is built per field because two of its entries depend on the type and on the
      // model.
      std::vector<std::string_view> allowed = {"qtx_generated", "col", "index", "default", "unique"};
      // A search column is made of text values; a list of them has no text
      // form to index.
      if (TypeName() == "String" && !IsArray()) allowed.push_back("searchable");
      // A model that is itself marked with this directive does not accept it again on its fields.
      if (!object_->model().Has("qtx_deprecated")) allowed.push_back("qtx_deprecated");
      dm.ExpectOnly(r, allowed);
      // Only known scalars get a column and a settled default. ID has its own message because it
      // is a familiar GraphQL type that has no column type here.
      if (ScalarTo() != nullptr) {
        parseColumn(TypeName());
        settleDefault();
      } else if (TypeName() == "ID") {
        r({ev::Message("Unsupported type %s. Did you mean UUID or String?", TypeName())});
      } else {
        r({ev::Message("Table type does not support: %v", GQLType())});
      }
      return;
    }
    case label::FieldKind::kMetadata:
      r({ev::Message("`_metadata` type cannot be used on a user defined field")});
      dm.ExpectOnly(r, {});
      return;
    default:
      r({ev::Message("unexpected fieldKind %s", kind)});
      return;
  }
}

// Follows the same kinds as parseOnTable with narrower rules: every field must be nullable, and
// defaults and indexes are not accepted, so settleDefault is not called.
void Field::parseOnView() {
  const ev::Reporter& r = add_err_;
  const dmap::DMap& dm = DMap();
  if (NonNullOrNonNullElem(GQLType())) r({ev::Message("View type fields should all be nullable.")});
  label::FieldKind kind = FieldKind();
  switch (kind) {
    case label::FieldKind::kRef:
      dm.ExpectOnly(r, {"ref", "unique"});
      // With an explicit @ref, each of its two column lists goes to expectUnique, and ev::Then
      // adds the argument concerned to whatever is reported. Without one an empty @ref is stored,
      // as on tables.
      if (std::shared_ptr<Ref> ref = DRef()) {
        expectUnique(ev::Then(r, {ev::On({.Directive = "ref", .DirectiveArgument = "references"})}),
                     std::vector<std::string>(ref->references().begin(), ref->references().end()));
        expectUnique(ev::Then(r, {ev::On({.Directive = "ref", .DirectiveArgument = "fields"})}),
                     std::vector<std::string>(ref->fields().begin(), ref->fields().end()));
        // PostgreSQL has no foreign keys on views, so a constraint name could not take effect.
        if (!ref->constraint_name().empty()) {
          r({ev::Message("Cannot define foreign key constraint on a view"),
             ev::On({.Directive = "ref", .DirectiveArgument = "constraintName"})});
        }
      } else {
        t_field_->DMap.Set("ref", std::make_shared<Ref>());
      }
      valid_ref_field_ = true;
      return;
    case label::FieldKind::kRefList:
      dm.ExpectOnly(r, {});
      r({ev::Message("Does not support array reference field")});
      return;
    case label::FieldKind::kEnum:
    case label::FieldKind::kEnumList:
      dm.ExpectOnly(r, {"col", "unique"});
      parseColumnEnum(*EnumTo());
      return;
    case label::FieldKind::kEmbed:
    case label::FieldKind::kEmbedList:
      // Unlike on a table, @embed is not expected here: the shape of the type alone makes this a
      // jsonb column.
      dm.ExpectOnly(r, {});
      parseColumn("");
      return;
    case label::FieldKind::kScalar:
    case label::FieldKind::kScalarList:
      dm.ExpectOnly(r, {"qtx_generated", "col", "unique"});
      if (ScalarTo() != nullptr) {
        parseColumn(TypeName());
      } else if (TypeName() == "ID") {
        r({ev::Message("Unsupported type %s. Did you mean UUID or String?", TypeName())});
      } else {
        r({ev::Message("View type does not support: %v", GQLType())});
      }
      return;
    default:
      r({ev::Message("unexpected fieldKind %s", kind)});
      return;
  }
}

// Only checks, and describes no column: the parent's field holds the whole embedded object in one
// jsonb column. A model without the embed directive is not checked at all.
void Field::parseOnEmbed() {
  if (!object_->model().Has("embed")) return;
  const ev::Reporter& r = add_err_;
  DMap().ExpectOnly(r, {});
  if (NonNullOrNonNullElem(GQLType())) r({ev::Message("Embedded type fields should all be nullable.")});
  label::FieldKind kind = FieldKind();
  switch (kind) {
    // Both kinds of reference are refused, single and list, since a value inside a jsonb column
    // cannot carry a foreign key.
    case label::FieldKind::kRef:
    case label::FieldKind::kRefList:
      r(
          {ev::Message("Embedded type cannot include a reference field to the table %s. Please add @table to %s or use "
                       "a non-table type.",
                       TypeName(), object_->Name())});
      return;
    case label::FieldKind::kEnum:
    case label::FieldKind::kEnumList:
      r({ev::Message("Embedded type does not support: %v", GQLType())});
      return;
    // Embedded types may hold further embedded types, alone or in lists; their own fields are not
    // looked at from here.
    case label::FieldKind::kEmbed:
    case label::FieldKind::kEmbedList:
      return;
    case label::FieldKind::kScalar:
    case label::FieldKind::kScalarList:
      if (ScalarTo() == nullptr) {
        r({ev::Message("Embedded type does not support: %v%s", GQLType(),
                       TypeName() == "ID" ? ". Did you mean String?" : "")});
      }
      return;
    default:
      r({ev::Message("unexpected fieldKind %s", kind)});
      return;
  }
}

namespace {

// A name the developer gave (or a name never cut) that PostgreSQL would cut.
void CheckColumnName(const ev::Reporter& r, const std::string& name) {
  // The size is in bytes, not characters, as PostgreSQL counts it: a name with accented letters in
  // UTF-8 reaches the limit sooner than it seems. A name exactly at the limit passes.
  if (name.size() <= kMaxNameBytes) return;
  r({ev::Message("Column name %q should be shorter than 64 bytes.", name),
     ev::On({.Directive = "col", .DirectiveArgument = "name"})});
}

}  // namespace

// Completes @col for scalar and embedded fields: what the developer wrote is checked, what is
// missing is derived. An empty scalar_name stands for an embedded type. colOrNew comes first, so
// that validateColumnInput and the code below see the same @col.
void Field::parseColumn(std::string_view scalar_name) {
  std::shared_ptr<Col> col = colOrNew();
  validateColumnInput(scalar_name);
  if (col->name().empty()) {
    // A derived name is cut to fit, while a name the developer gave is refused when too long,
    // because cutting it would silently change what was asked for.
    col->set_name(CutName(camelToSnake(Name())));
  } else {
    CheckColumnName(add_err_, col->name());
  }
  if (col->data_type().empty()) {
    if (scalar_name.empty()) {
      col->set_data_type("jsonb");
    } else if (value::SQLDataTypePtr type = ColumnDataType()) {
      // Without a known column type the data type stays empty.
      col->set_data_type(type->ToSQLDataType().String());
    }
  } else {
    // The comparison is by exact text, so another spelling of the same PostgreSQL type is refused
    // too. The type check below still runs after this report.
    std::string uuid_type = scalar::UUID()->ToSQLDataType().String();
    if (scalar_name == "UUID" && col->data_type() != uuid_type) {
      add_err_({ev::Message("UUID field must use dataType:%q", uuid_type)});
    }
    // The declared type goes into the DDL as written: only type names pass.
    if (!IsTypeName(col->data_type())) {
      add_err_({ev::Message("Unsupported dataType %q. Use a PostgreSQL type name such as text, varchar(36), "
                            "numeric(10, 2) or integer[].",
                            col->data_type()),
                ev::On({.Directive = "col", .DirectiveArgument = "data_type"})});
    }
  }
  // The vector type comes from a PostgreSQL extension, so the model records the need for it
  // whether the data type was derived or written out.
  if (scalar_name == "Vector") object_->model().AddRequiredExtension("vector");
}

// The enum counterpart of parseColumn. The type is not open to choice: a written data type may
// only repeat the one derived from the enum.
void Field::parseColumnEnum(const userenum::Definition& e) {
  std::shared_ptr<Col> col = colOrNew();
  if (col->name().empty()) {
    std::string name = Name();
    // Lowers the first letter before the conversion, so that OrderState goes into camelToSnake as
    // orderState. Only ASCII capitals are touched.
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    col->set_name(camelToSnake(name));
  }
  // Enum column names are never cut, so a long one is refused instead.
  CheckColumnName(add_err_, col->name());
  // For an enum OrderStatus the type is order_status, and order_status[] for a list. It is
  // compared as plain text, so a written type for a list needs the brackets and must not be
  // quoted.
  std::string type = userenum::DBName(e.Name());
  if (IsArray()) type += "[]";
  if (col->data_type().empty()) {
    col->set_data_type(type);
  } else if (col->data_type() != type) {
    add_err_({ev::Message("Enum field can only use the user defined Postgres enum type %q", type),
              ev::On({.Directive = "col", .DirectiveArgument = "data_type"})});
  }
}

// A missing @col counts as size 0, so a Vector field without the directive gets the same report as
// one without a size. Embedded fields arrive with an empty name and take the second branch, where
// a positive size is refused.
void Field::validateColumnInput(std::string_view scalar_name) {
  std::shared_ptr<Col> col = DCol();
  int size = col != nullptr ? col->size() : 0;
  if (scalar_name == "Vector") {
    if (size <= 0) add_err_({ev::Message("Vector field must have @col directive with a non-zero size.")});
  } else if (size > 0) {
    add_err_({ev::Message("Setting @col(size) is currently not supported for non Vector fields.")});
  }
}

}  // namespace tessaro::model
