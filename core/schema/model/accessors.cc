// What every consumer asks a model field: its kind, column and data type,
// aggregates, usage metric and the rows it leads to; and the check of fields
// served by a custom resolver.

#include <typeinfo>
#include <utility>

#include "core/engineapi/metrics/metric/metric.h"
#include "core/schema/model/model.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "lib/base/exit.h"

namespace tessaro::model {

// The order of the tests decides the kind when several apply: a resolver wins over everything, and
// an enum type wins over a generated label. Aggregates are recognised before the type is looked up
// as an object, embeds before relations.
label::FieldKind Field::FieldKind() const {
  if (HasResolver()) return label::FieldKind::kResolver;
  if (HasEnum()) return IsArray() ? label::FieldKind::kEnumList : label::FieldKind::kEnum;
  if (TypeName() == "_Metadata") return label::FieldKind::kMetadata;
  if (Name() == "__typename") return label::FieldKind::kTypeName;
  const label::GeneratedFieldPtr& label = GenFieldLabel();
  if (label != nullptr) {
    switch (label->GenFieldContext().Kind) {
      case label::GenFieldKind::kTableCount:
        return label::FieldKind::kTableCount;
      case label::GenFieldKind::kFieldCount:
        return label::FieldKind::kFieldCount;
      case label::GenFieldKind::kSum:
        return label::FieldKind::kSum;
      case label::GenFieldKind::kAvg:
        return label::FieldKind::kAvg;
      case label::GenFieldKind::kMin:
        return label::FieldKind::kMin;
      case label::GenFieldKind::kMax:
        return label::FieldKind::kMax;
      default:
        break;
    }
  }
  Object* target = ObjectTo();
  // Any type name that is not an object of the model counts as a scalar here, even if ScalarTo
  // finds nothing for it.
  if (target == nullptr) return IsArray() ? label::FieldKind::kScalarList : label::FieldKind::kScalar;
  // Needs the model's embed feature. Without it, a field leading to an object that is neither
  // table nor view falls through to the relation and reference kinds below.
  if (object_->model().Has("embed") && !target->IsTable() && !target->IsView()) {
    return IsArray() ? label::FieldKind::kEmbedList : label::FieldKind::kEmbed;
  }
  if (label != nullptr) {
    switch (label->GenFieldContext().Kind) {
      case label::GenFieldKind::kQueryMultipleOneToMany:
        return label::FieldKind::kRelationOneToManyField;
      case label::GenFieldKind::kQuerySingleOneToOne:
        return label::FieldKind::kRelationOneToOneField;
      case label::GenFieldKind::kQueryMultipleManyToMany:
        return label::FieldKind::kRelationManyToManyField;
      default:
        break;
    }
  }
  // An object type without a relation label is a reference declared on this side.
  return IsArray() ? label::FieldKind::kRefList : label::FieldKind::kRef;
}

const std::string& Field::TypeName() const { return GQLType().Name(); }

// Matches by the bare type name, so a list of an enum has an enum too.
bool Field::HasEnum() const { return object_->model().Tree().DEnums.contains(TypeName()); }

scalar::ScalarPtr Field::ScalarTo() const {
  auto it = scalar::ColumnScalars().find(TypeName());
  return it == scalar::ColumnScalars().end() ? nullptr : it->second;
}

userenum::DefinitionPtr Field::EnumTo() const {
  const auto& enums = object_->model().Tree().DEnums;
  auto it = enums.find(TypeName());
  return it == enums.end() ? nullptr : it->second;
}

Object* Field::ObjectTo() const { return object_->model().FindObject(TypeName()); }

// On a table only the directive makes an embed, as other object types there are relations. Outside
// tables any field with an object type is one.
bool Field::isEmbed() const {
  if (DMap().Has("embed")) return true;
  if (object_->IsTable()) return false;
  return ObjectTo() != nullptr;
}

bool Field::IsPrimaryKey() const {
  for (Field* key : object_->Keys()) {
    // Compares identity, so a field of the same name on another object is not a match.
    if (key == this) return true;
  }
  return false;
}

std::string Field::DBColumn() const {
  auto col = DCol();
  return col != nullptr ? col->name() : std::string();
}

std::string Field::DBDataType() const {
  auto col = DCol();
  return col != nullptr ? col->data_type() : std::string();
}

// Describes a single element: unlike ColumnDataType, a list field gets no list wrapper. Null when
// the type is neither a column scalar nor an enum.
template_::ParamPtr Field::FieldParam() const {
  if (scalar::ScalarPtr s = ScalarTo()) {
    auto col = DCol();
    if (col != nullptr && col->size() > 0) return std::make_shared<scalar::WithSize>(s, col->size());
    return s;
  }
  return EnumTo();
}

value::SQLDataTypePtr Field::ColumnDataType() const {
  value::SQLDataTypePtr type;
  if (scalar::ScalarPtr s = ScalarTo()) {
    auto col = DCol();
    // An unset size reads as 0 in protobuf, so only a positive size wraps the scalar.
    if (col != nullptr && col->size() > 0) {
      type = std::make_shared<scalar::WithSize>(s, col->size());
    } else {
      type = s;
    }
  } else if (userenum::DefinitionPtr e = EnumTo()) {
    type = e;
  }
  // The size belongs to the element: a list of a scalar with size 3 becomes List(WithSize(scalar,
  // 3)). An unknown type stays null instead of becoming a list of nothing.
  if (type != nullptr && IsArray()) return std::make_shared<value::List>(type);
  return type;
}

// Null for generated fields and for table fields without a column record, such as references. On
// an object that is not a table, the column carries just the field name and value type, since it
// has no place in the database.
erm::ColumnPtr Field::Column() const {
  if (GenFieldLabel() != nullptr) return nullptr;
  if (auto col = DCol()) return erm::Column::Make(Name(), col->name(), col->data_type(), ColumnDataType());
  if (object_->IsTable()) return nullptr;
  return erm::Column::Make(Name(), "", "", ColumnDataType());
}

// List fields support no aggregates, even when their element type does, because only the single
// kinds are matched.
std::vector<label::GenFieldKind> Field::SupportedAggregates() const {
  switch (FieldKind()) {
    case label::FieldKind::kEnum:
      return {label::GenFieldKind::kFieldCount};
    case label::FieldKind::kScalar:
      if (scalar::ScalarPtr s = ScalarTo()) return s->SupportedAggregates();
      return {};
    default:
      return {};
  }
}

Field* Field::OfField() const {
  if (!fieldkind::IsAggregate(FieldKind())) return nullptr;
  // The label can be read without a null check: FieldKind gives the aggregate kinds only when
  // there is one.
  const std::string from = GenFieldLabel()->GenFieldContext().FromField;
  // An aggregate over whole rows, not over one field, names no source field.
  if (from.empty()) return nullptr;
  return object_->FindField(from);
}

std::unique_ptr<feature::Metric> Field::MetricLabels(const ev::Reporter& r) const {
  label::FieldKind kind = FieldKind();
  const auto& table = metric::PerFieldKind();
  auto it = table.find(label::Name(kind));
  if (it == table.end()) {
    r({ev::Message("PerFieldKind didn't define a metric name for field kind: %v", kind)});
    // An unmapped kind is reported but still gets a metric, so the caller never receives null.
    return std::make_unique<metric::Name>(metric::NestedUnknown());
  }
  // An aggregate is labelled with the scalar of the field it is computed from: a sum over `price`
  // carries the scalar of `price`, not that of the sum field.
  const Field* of = OfField();
  scalar::ScalarPtr s = of != nullptr ? of->ScalarTo() : ScalarTo();
  return std::make_unique<metric::WithLabels>(it->second, s != nullptr ? s->Name() : std::string(),
                                              std::string(object_->Type()));
}

std::shared_ptr<node::Embed> Field::NewEmbed() const {
  auto out = std::make_shared<node::Embed>();
  // The node gets its own copy, so changing its column does not touch the one Column returned.
  if (erm::ColumnPtr col = Column()) out->Column = std::make_shared<erm::Column>(*col);
  out->SelectionSet->TypeName = TypeName();
  out->SelectionSet->Mode = IsArray() ? gql::ModeList : gql::ModeSingle;
  return out;
}

namespace {

// For each index of the child names, the child's field equals the parent's
// field of the same index; none, one, or an And of them.
filter::FilterPtr refFilter(const Object& parent, const Object& child, const std::vector<std::string>& parent_names,
                            const std::vector<std::string>& child_names) {
  std::vector<filter::FilterPtr> eqs;
  // Names pair by position, and surplus names on either side are ignored. With child names
  // tenantID, userID and parent names tenantID, id, the result is an And of two equalities:
  // tenantID with tenantID, userID with id.
  for (size_t i = 0; i < child_names.size() && i < parent_names.size(); ++i) {
    Field* c = child.FindField(child_names[i]);
    Field* p = parent.FindField(parent_names[i]);
    eqs.push_back(
        std::make_shared<filter::ColumnEq>(c != nullptr ? c->Column() : nullptr, p != nullptr ? p->Column() : nullptr));
  }
  // Null stands for no condition, which Join accepts on either side.
  if (eqs.empty()) return nullptr;
  if (eqs.size() == 1) return eqs.front();
  return std::make_shared<filter::And>(std::move(eqs));
}

std::vector<std::string> Names(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// The caller's filter joined with the join condition.
filter::FilterPtr Join(const filter::FilterPtr& f, const filter::FilterPtr& cond) {
  if (cond == nullptr) return f;
  if (f == nullptr) return cond;
  // Extends an existing And instead of nesting it: And(a, b) joined with c gives And(a, b, c). The
  // list is copied because the caller may still hold the old filter.
  if (auto a = std::dynamic_pointer_cast<const filter::And>(f)) {
    std::vector<filter::FilterPtr> list = a->Filters;
    list.push_back(cond);
    return std::make_shared<filter::And>(std::move(list));
  }
  return std::make_shared<filter::And>(std::vector<filter::FilterPtr>{f, cond});
}

}  // namespace

// Selects the rows this field leads to, with the caller's filter, which may be null, joined to the
// condition that ties them to the parent row. Where that condition comes from depends on which
// side declares the reference.
std::shared_ptr<node::Select> Field::NewRelSelect(filter::FilterPtr f) const {
  Object* target = ObjectTo();
  if (target == nullptr) {
    base::BrokenInvariant("NewRelSelect on %s.%s: %v is not a relation field", object_->Name(), Name(), GQLType());
  }
  gql::Mode mode = IsArray() ? gql::ModeList : gql::ModeSingle;
  filter::FilterPtr where;
  // The reference is declared on this field, so this object's key fields must equal the target's
  // referenced fields.
  if (auto ref = DRef()) {
    where = Join(f, refFilter(*object_, *target, Names(ref->fields()), Names(ref->references())));
  } else if (const label::GeneratedFieldPtr& l = GenFieldLabel()) {
    // The reference field of `o` named `name`, which the label was made from.
    auto refOf = [&](const Object* o, const std::string& name) {
      Field* ref_field = o != nullptr ? o->FindField(name) : nullptr;
      std::shared_ptr<directive::proto::Ref> ref = ref_field != nullptr ? ref_field->DRef() : nullptr;
      if (ref == nullptr)
        base::BrokenInvariant("NewRelSelect on %s.%s: no reference %s", object_->Name(), Name(), name);
      return ref;
    };
    // The reference is declared on the target and points back here, so the roles swap: the parent
    // supplies the referenced fields and the target the key fields. The one-to-one case below
    // differs only in its label.
    if (auto one = std::dynamic_pointer_cast<const label::QueryOneToManyField>(l)) {
      auto back = refOf(target, one->Ref);
      where = Join(f, refFilter(*object_, *target, Names(back->references()), Names(back->fields())));
    } else if (auto one = std::dynamic_pointer_cast<const label::QueryOneToOneField>(l)) {
      auto back = refOf(target, one->Ref);
      where = Join(f, refFilter(*object_, *target, Names(back->references()), Names(back->fields())));
    } else if (auto many = std::dynamic_pointer_cast<const label::QueryManyToManyField>(l)) {
      // The joining table holds one reference to each side. For User.groups through Membership,
      // ToRef ties Membership to Group and FromRef ties it to User.
      Object* via = object_->model().FindObject(many->ViaTable);
      auto to = refOf(via, many->ToRef);
      auto from = refOf(via, many->FromRef);
      std::shared_ptr<node::Select> join = via->NewSelect(gql::ModeList);
      // The joining rows are tied to the target row here; the tie to the parent row goes into the
      // inner filter, together with the caller's filter.
      join->Where = refFilter(*target, *via, Names(to->references()), Names(to->fields()));
      filter::FilterPtr inner = Join(f, refFilter(*object_, *via, Names(from->references()), Names(from->fields())));
      // A target row is kept when more than 0 joining rows match. Testing existence, not joining
      // directly, returns each target once even if several joining rows lead to it.
      auto count = std::make_shared<filter::Cmp>(std::string(filter::CmpGt), std::make_shared<literal::Int>(0));
      where = filter::Field::Make(join, std::make_shared<filter::Exist>(count, inner));
    } else {
      base::BrokenInvariant("NewRelSelect didn't handle %s %v", typeid(*l).name(), l->GenFieldContext().Name);
    }
  } else {
    base::BrokenInvariant("NewRelSelect on %s.%s: %v is not a relation field", object_->Name(), Name(), GQLType());
  }
  std::shared_ptr<node::Select> out = target->NewSelect(mode);
  // NewSelect may give null, which is passed on to the caller.
  if (out != nullptr) out->Where = std::move(where);
  return out;
}

// Reports each broken rule and carries on, so one run shows all problems of the field.
void Field::validateResolver() {
  const ev::Reporter& r = add_err_;
  DMap().ExpectOnly(r, {"resolver"});
  // Elements must be nullable as well: `[T]` passes, `[T!]` is reported. The element type is read
  // only after the list test, since a single type has none.
  if (NonNull() || (IsArray() && GQLType().elem->non_null)) {
    r({ev::Message("Customized resolver response should be nullable.")});
  }
  for (const auto& arg : t_field_->definition->arguments) {
    // Arguments are limited to the column scalars, so input objects are reported, each at its own
    // argument.
    if (!scalar::ColumnScalars().contains(arg->type.Name())) {
      r({ev::Message("Customized resolver does not support argument type: %v", arg->type),
         ev::On({.Argument = arg->name})});
    }
  }
  // An object result must not be a table. Any other result must be a column scalar or Void, which
  // is allowed by name because it is tested apart from the scalars.
  if (Object* target = ObjectTo()) {
    if (target->IsTable()) {
      r({ev::Message("Customized resolver should return a non-table type, but %s has @table", TypeName())});
    }
  } else if (ScalarTo() == nullptr && TypeName() != "Void") {
    r({ev::Message("Customized resolver type does not support: %v", GQLType())});
  }
}

}  // namespace tessaro::model
