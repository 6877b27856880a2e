/*
 * Describes object data types to CEL as named struct types and reads their fields out of maps.
 * FillTypesMap walks a data type recursively and stores one Shape per object in dataTypes; the
 * public lookups search there first and hand unknown names to baseProvider. The field readers that
 * FindStructFieldType returns run later, on the values themselves, and use just the names they
 * captured, so they do not consult dataTypes again.
 */
#include "core/cel/types/provider.h"

#include "core/execution/graph/graph.h"
#include "lib/base/format.h"
#include "lib/cel/value.h"

namespace tessaro::celtypes {

namespace {

constexpr std::string_view kVariablesStruct = "qtx.request.variables";

::cel::Value GetFrom(const std::string& struct_name, const std::string& field, const ::cel::Value& v) {
  // Null has its own message and no ErrMissing cause, so a null parent does not read as an absent
  // field.
  if (v.is_null()) return ::cel::Value::Error(base::Errorf("cannot read fields of null (reading %q)", field));
  if (v.is_map()) {
    // A key that is present with a null value returns that null; absence means that the key itself
    // is not there.
    if (const ::cel::Value* found = v.map().FindString(field)) return *found;
    // An absent variable reads as "$name is missing", an absent field as
    // "field name is missing"; callers recognise the absence by the cause.
    return ::cel::Value::Error(base::Errorf("%s%s %w", struct_name == kVariablesStruct ? "$" : "field ", field,
                                          graph::ErrMissing()));
  }
  return ::cel::Value::Error(base::Errorf("internal error: expected struct %s to contain a map[string]any, got %s",
                                        struct_name, v.TypeName()));
}

}  // namespace

::cel::Type QtxTypeProvider::FillTypesMap(const std::string& name, const value::DataType& data_type) {
  if (const auto* list = dynamic_cast<const value::List*>(&data_type)) {
    if (list->Elem == nullptr) return ::cel::Type::List(::cel::Type::Dyn());
    return ::cel::Type::List(FillTypesMap(name + "[]", *list->Elem));
  }
  if (const auto* object = dynamic_cast<const value::Object*>(&data_type)) {
    Shape shape;
    for (const value::ObjectEntry& e : object->Entries) {
      // Skipping before the recursion also keeps a later duplicate from replacing the nested
      // shapes registered under the same dotted name.
      if (shape.contains(e.Name)) continue;  // the first entry of a name counts
      ::cel::Type t = e.Type ? FillTypesMap(name + "." + e.Name, *e.Type) : ::cel::Type::Dyn();
      shape.emplace(e.Name, e.NonNull ? t : ::cel::Type::Nullable(t));
    }
    dataTypes.insert_or_assign(name, std::move(shape));
    return ::cel::Type::Struct(name);
  }
  return data_type.CELType().value_or(::cel::Type::Dyn());
}

const QtxTypeProvider::Shape* QtxTypeProvider::Find(std::string_view name) const {
  auto it = dataTypes.find(name);
  return it == dataTypes.end() ? nullptr : &it->second;
}

std::optional<::cel::Type> QtxTypeProvider::FindStructType(std::string_view name) const {
  if (Find(name)) return ::cel::Type::Struct(std::string(name));
  return baseProvider->FindStructType(name);
}

std::optional<std::vector<std::string>> QtxTypeProvider::FindStructFieldNames(std::string_view name) const {
  const Shape* shape = Find(name);
  if (shape == nullptr) return baseProvider->FindStructFieldNames(name);
  std::vector<std::string> names;
  names.reserve(shape->size());
  // The names come out in the map's byte order, not in the order of the object's entries.
  for (const auto& [field, type] : *shape) names.push_back(field);
  return names;
}

std::optional<::cel::FieldType> QtxTypeProvider::FindStructFieldType(std::string_view struct_name,
                                                                   std::string_view field) const {
  const Shape* shape = Find(struct_name);
  if (shape == nullptr) return baseProvider->FindStructFieldType(struct_name, field);
  auto it = shape->find(field);
  // A registered struct hides the base provider's: an unknown field ends here and is not looked up
  // there.
  if (it == shape->end()) return std::nullopt;
  ::cel::FieldType ft{it->second};
  // The captures are owned strings because the string_view arguments may be gone when the reader
  // runs.
  ft.is_set = [f = std::string(field)](const ::cel::Value& v) { return v.is_map() && v.map().FindString(f) != nullptr; };
  ft.get_from = [s = std::string(struct_name), f = std::string(field)](const ::cel::Value& v) { return GetFrom(s, f, v); };
  return ft;
}

}  // namespace tessaro::celtypes
