/*
 * Turns a GraphQL schema and a connector's operations into the ConnectorInfo model that the
 * platform generators take as input. Builder first makes a record for each schema type, then links
 * the records to one another and flattens the key types, and only then walks the operations, whose
 * variables and selections point at those records. A nested object selection gets a partial type
 * of its own, holding just the fields selected there. Most problems end the build with an error,
 * while enums that client libraries do not support are logged and left out. GenerateConnectorInfo
 * loads the operations from a connector's sources and hands them to NewConnectorInfo, which runs
 * the builder.
 */
#include "sdkgen/parser/parser.h"

#include <glog/logging.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/operation/gqlloader/gqlloader.h"
#include "lib/base/format.h"
#include "lib/graphql/parser.h"

namespace tessaro::sdkparser {
namespace {

using sdkmodel::ConnectorInfo;
using sdkmodel::FieldInfo;
using sdkmodel::TypeInfo;
using sdkmodel::TypeKind;

constexpr std::array<std::string_view, 5> kNativeScalars = {"ID", "Int", "String", "Float", "Boolean"};
// The built-in enums client libraries know; the prelude's others (intervals,
// similarity methods) never reach one.
constexpr std::array<std::string_view, 2> kSupportedBuiltInEnums = {"OrderDirection", "Search_QueryFormat"};

template <size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// Marked to stay out of client libraries.
bool Hidden(const graphql::DirectiveList& directives) {
  // Either directive alone is enough. Operations, variables and selections are all tested with
  // this, so a hidden fragment spread takes everything the fragment would bring in with it.
  return graphql::FindDirective(directives, "redact") != nullptr ||
         graphql::FindDirective(directives, "retired") != nullptr;
}

// The order of the tests decides. Composite types and enums are settled before the name's ending
// is looked at, so an enum called Foo_Key stays an enum; what reaches the suffix test is a scalar:
// Movie_Key becomes a type key, UUID a custom scalar.
TypeKind KindOf(const graphql::Definition& def) {
  if (def.IsComposite() || def.kind == graphql::DefinitionKind::kInputObject) return TypeKind::kComposite;
  if (In(kNativeScalars, def.name)) return TypeKind::kNativeScalar;
  if (def.kind == graphql::DefinitionKind::kEnum) return TypeKind::kEnum;
  if (def.name.ends_with("_Key")) return TypeKind::kTypeKey;
  return TypeKind::kCustomScalar;
}

// Connectors are validated against the schema, which has no subscription
// root, so a subscription never gets this far; should one, it is refused
// rather than generated as something it is not.
base::Result<sdkmodel::OperationKind> KindOf(const graphql::OperationDefinition& op) {
  switch (op.operation) {
    case graphql::OperationType::kQuery:
      return sdkmodel::OperationKind::kQuery;
    case graphql::OperationType::kMutation:
      return sdkmodel::OperationKind::kMutation;
    case graphql::OperationType::kSubscription:
      break;
  }
  return base::Errorf("operation %s: a %s cannot be generated", op.name, graphql::OperationTypeName(op.operation));
}

// Null gives false, so a caller still has to deal with a type that was not found. An enum the
// project declares passes under any name, since only built-in ones are held against the table.
bool UnsupportedEnum(const TypeInfo* t) {
  return t != nullptr && t->Kind == TypeKind::kEnum && t->BuiltIn && !In(kSupportedBuiltInEnums, t->Name);
}

// [Movie!]! gives true and Movie gives false; a list of lists gives false as well.
bool IsListOfNamed(const graphql::Type& type) { return type.IsList() && !type.elem->IsList(); }

// The field names of the first @table's `key` arguments: one string or a
// list of strings each. An argument holding a variable cannot be evaluated
// and is skipped with a log line.
std::set<std::string> KeyFields(const graphql::Definition& def, const graphql::Directive& table) {
  // A set, so a name given twice counts once and the order of the arguments is lost; PopulateType
  // takes the order from the type's own fields. An empty result makes it fall back to the field
  // id.
  std::set<std::string> keys;
  for (const graphql::Argument& arg : table.arguments) {
    if (arg.name != "key" || !arg.value) continue;
    if (arg.value->HasVariable()) {
      LOG(ERROR) << base::Sprintf("Error extracting key fields from table directive for type %s: %v", def.name,
                                  base::Sprintf("variable in %s cannot be evaluated", arg.value->String()));
      continue;
    }
    if (arg.value->IsStringLike()) {
      keys.insert(arg.value->raw);
    } else if (arg.value->kind == graphql::ValueKind::kList) {
      for (const graphql::ChildValue& item : arg.value->children) {
        if (item.value && item.value->IsStringLike()) keys.insert(item.value->raw);
      }
    }
  }
  return keys;
}

// Nullability is that of the outermost type: [Movie!]! gives TypeName Movie, IsList true and
// IsNullable false, while [Movie!] is nullable. TypeInfo stays unset here and is linked at the end
// of ExtractTypes.
FieldInfo SchemaField(const graphql::FieldDefinition& f) {
  FieldInfo out;
  out.Name = f.name;
  out.Description = f.description;
  out.TypeName = f.type.Name();
  out.IsNullable = !f.type.non_null;
  out.IsList = IsListOfNamed(f.type);
  out.HasDefaultValue = f.default_value != nullptr;
  return out;
}

// Comment lines as a description: each without one "#" and then one blank,
// joined by line feeds, trailing line feeds dropped.
std::string CommentText(const std::vector<std::string>* lines) {
  if (lines == nullptr) return "";
  std::string out;
  for (std::string_view line : *lines) {
    // At most one "#" and one blank go, in that order, so deeper indentation survives: "#   x"
    // becomes "  x". A bare "#" between two lines stays as an empty line; at the end it is dropped
    // with the trailing line feeds.
    if (line.starts_with("#")) line.remove_prefix(1);
    if (line.starts_with(" ")) line.remove_prefix(1);
    out.append(line);
    out += '\n';
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// What one selection set yields, with its fragments already flattened into it.
struct Selected {
  std::vector<FieldInfo> fields;
  // Every key field of the parent type selected under its own name.
  bool all_keys = false;
};

// Made for a single Build over a fresh ConnectorInfo: the lists of the model are appended to and
// never cleared. It keeps references, so the model, schema and document must outlive it.
class Builder {
 public:
  Builder(ConnectorInfo& info, const graphql::Schema& schema, const graphql::QueryDocument& doc)
      : info_(info), schema_(schema), doc_(doc) {}

  // The order matters. Key expansion needs the field links ExtractTypes sets, and the operations
  // need expanded keys, because ExtractSelectionSet compares selected fields with the expanded
  // names.
  base::Error Build() {
    BASE_RETURN_IF_ERROR(ExtractTypes());
    BASE_RETURN_IF_ERROR(ExpandKeyTypes());
    ExtractScalarKeys();
    if (base::Error err = ExtractVariableDefinitions()) {
      return base::Errorf("cannot extract variable definitions: %w", err);
    }
    if (base::Error err = ExtractOperationDefinitions()) {
      return base::Errorf("cannot extract operation definitions: %w", err);
    }
    FilterEnums();
    return base::Error();
  }

 private:
  // The builder owns the model it fills, so it writes into the records.
  TypeInfo* Find(std::string_view name) const {
    auto it = info_.Types.find(std::string(name));
    return it == info_.Types.end() ? nullptr : info_.Writable(it->second);
  }

  // One entry per schema type, then each filled in, then every field linked
  // to the entry of its type.
  base::Error ExtractTypes() {
    // Entries come first for all types, as PopulateType looks up its own and a field may name a
    // type defined further on.
    for (const auto& def : schema_.types()) {
      if (info_.Types.contains(def->name)) continue;
      info_.Types[def->name] = info_.NewType({.Name = def->name, .Kind = KindOf(*def), .BuiltIn = def->built_in});
    }
    for (const auto& def : schema_.types()) BASE_RETURN_IF_ERROR(PopulateType(*def));
    // Linking has to wait until every type is filled in: PopulateType replaces the entry of a key
    // type with a new record, and a link made earlier would still point at the old one. The copied
    // fields of the key types are linked here too, since those records are in Types by now.
    for (auto& [name, type] : info_.Types) {
      for (FieldInfo& f : Find(name)->Fields) {
        f.TypeInfo = Find(f.TypeName);
        if (f.TypeInfo == nullptr) return base::Errorf("Type %s not found in full typeMap", f.TypeName);
      }
    }
    return base::Error();
  }

  base::Error PopulateType(const graphql::Definition& def) {
    TypeInfo* type = Find(def.name);
    for (const auto& f : def.fields) type->Fields.push_back(SchemaField(*f));
    if (def.kind == graphql::DefinitionKind::kEnum) {
      for (const auto& v : def.enum_values) type->Values.push_back({.Name = v->name, .TypeName = "String"});
    }
    const graphql::Directive* table = graphql::FindDirective(def.directives, "table");
    if (KindOf(def) != TypeKind::kComposite || table == nullptr) return base::Error();
    const std::string key_name = def.name + "_Key";
    if (schema_.FindType(key_name) == nullptr) {
      return base::Errorf("@table directive found for %s but no %s type found in schema", def.name, key_name);
    }
    // Key fields are picked by walking the type's fields, so they come in schema order: with title
    // declared before year, keys "year" and "title" give title, year. A key name that matches no
    // field is ignored.
    const std::set<std::string> keys = KeyFields(def, *table);
    TypeInfo key{.Name = key_name, .Kind = TypeKind::kTypeKey};
    for (const FieldInfo& f : type->Fields) {
      if (keys.empty() ? f.Name == "id" : keys.contains(f.Name)) key.Fields.push_back(f);
    }
    // Without a matching field the scalar's plain entry stays in Types with no fields.
    // ExpandKeyTypes passes over it, and a key of another table that refers to this type fails in
    // ExpandKeys.
    if (key.Fields.empty()) return base::Error();
    TypeInfo* stored = info_.NewType(std::move(key));
    info_.Types[key_name] = stored;
    type->KeyTypeInfo = stored;
    type->HasPrimaryKeyFields = true;
    return base::Error();
  }

  // A key field that refers to another table stands for that table's key
  // fields, named after the referring field: author + id → authorId.
  base::Error ExpandKeys(TypeInfo* key) {
    // Depth first, with two sets: expanded_ holds finished keys, so a key shared by several tables
    // is expanded once and not prefixed again; expanding_ holds those on the current path. Meeting
    // one of the latter means a cycle, such as A keyed by a field of type B and B by a field of
    // type A, which would otherwise recurse without end.
    if (expanded_.contains(key)) return base::Error();
    if (!expanding_.insert(key).second) return base::Errorf("key type %s refers to itself", key->Name);
    std::vector<FieldInfo> fields;
    for (const FieldInfo& f : key->Fields) {
      if (f.TypeInfo == nullptr || f.TypeInfo->Kind != TypeKind::kComposite) {
        fields.push_back(f);
        continue;
      }
      TypeInfo* ref = f.TypeInfo->KeyTypeInfo == nullptr ? nullptr : info_.Writable(f.TypeInfo->KeyTypeInfo);
      if (ref == nullptr) {
        return base::Errorf("key field %s of %s refers to %s, which has no key fields", f.Name, key->Name,
                            f.TypeInfo->Name);
      }
      // The referred key is expanded before it is read, so a chain of references ends in fields
      // that are no longer composite.
      BASE_RETURN_IF_ERROR(ExpandKeys(ref));
      for (const FieldInfo& sub : ref->Fields) {
        // Only the name changes; type, nullability and description are those of the referred key's
        // field, not of the referring one.
        FieldInfo copy = sub;
        copy.Name = f.Name + sdkmodel::UpperCamelCase(sub.Name);
        fields.push_back(std::move(copy));
      }
    }
    // Replaced only after the loop, which is still reading the old fields. The record itself stays
    // the same, so pointers to it see the expanded fields.
    key->Fields = std::move(fields);
    expanding_.erase(key);
    expanded_.insert(key);
    return base::Error();
  }

  base::Error ExpandKeyTypes() {
    for (auto& [name, type] : info_.Types) {
      if (type->Kind == TypeKind::kTypeKey && !type->Fields.empty()) BASE_RETURN_IF_ERROR(ExpandKeys(Find(name)));
    }
    for (auto& [name, type] : info_.Types) {
      if (type->Kind != TypeKind::kTypeKey && type->HasPrimaryKeyFields) Find(name)->KeyTypeInfo = Find(name + "_Key");
    }
    return base::Error();
  }

  // Runs after the key types are filled, so the list holds records with their fields. A key scalar
  // that belongs to no table is listed too, with none. Sorting by name makes the result
  // independent of the order of the schema.
  void ExtractScalarKeys() {
    for (const auto& def : schema_.types()) {
      if (def->kind == graphql::DefinitionKind::kScalar && def->name.ends_with("_Key")) {
        info_.KeyTypes.push_back(Find(def->name));
      }
    }
    std::sort(info_.KeyTypes.begin(), info_.KeyTypes.end(),
              [](const TypeInfo* a, const TypeInfo* b) { return a->Name < b->Name; });
  }

  // Over every operation and variable, hidden ones included: library code
  // may still meet their input types.
  base::Error ExtractVariableDefinitions() {
    for (const auto& op : doc_.operations) {
      for (const auto& var : op->variable_definitions) {
        const std::string& type_name = var->type.Name();
        TypeInfo* type = Find(type_name);
        if (UnsupportedEnum(type)) {
          LOG(ERROR) << base::Sprintf("Enum type %s is not supported but found in operation %s", type_name, op->name);
          continue;
        }
        // A vector stops the whole build, where an unsupported enum just above is only logged and
        // passed over.
        if (type_name == "Vector") {
          return base::Errorf("vector type is not supported but found in operation %s", op->name);
        }
        const graphql::Definition* def = schema_.FindType(type_name);
        if (type != nullptr && def != nullptr &&
            (def->IsComposite() || def->kind == graphql::DefinitionKind::kInputObject)) {
          // Added once per use: two operations taking the same input type put it in the list
          // twice. Scalars and enums are not added.
          info_.VariableTypes.push_back(type);
        }
      }
    }
    return base::Error();
  }

  base::Error ExtractOperationDefinitions() {
    for (const auto& op : doc_.operations) {
      if (Hidden(op->directives)) continue;
      sdkmodel::OperationInfo out;
      out.Name = op->name;
      BASE_ASSIGN_OR_RETURN(out.Kind, KindOf(*op));
      out.Description = Comments(op->position);
      for (const auto& var : op->variable_definitions) {
        if (Hidden(var->directives)) continue;
        const std::string& type_name = var->type.Name();
        TypeInfo* type = Find(type_name);
        if (type == nullptr) return base::Errorf("Variable Type %s not found in full typeMap", type_name);
        if (UnsupportedEnum(type)) {
          LOG(ERROR) << base::Sprintf("Enum type %s is not supported but found in operation %s", type_name, op->name);
          // Only the variable is dropped; the operation is still generated without it.
          continue;
        }
        out.Variables.push_back({.Name = var->variable,
                                 .TypeName = type_name,
                                 .TypeInfo = type,
                                 .IsNullable = !var->type.non_null,
                                 .IsList = IsListOfNamed(var->type),
                                 .HasDefaultValue = var->default_value != nullptr,
                                 .Description = Comments(var->position)});
      }
      // The root has no parent type and so no key to look for.
      base::Result<Selected> response = ExtractSelectionSet(op->selection_set, nullptr);
      if (!response.ok()) {
        return base::Errorf("cannot extract selection set for operation %s: %w", op->name, response.error());
      }
      out.Response = std::move(response->fields);
      info_.Operations.push_back(std::move(out));
    }
    return base::Error();
  }

  // `keys` starts with the parent's key fields and loses each one that turns up; what is left at
  // the end was not selected. The names are the expanded ones, so a key field authorId is met by a
  // selected field authorId, not by author { id }.
  base::Result<Selected> ExtractSelectionSet(const graphql::SelectionSet& set, const TypeInfo* parent) {
    std::set<std::string> keys;
    if (parent != nullptr && parent->KeyTypeInfo != nullptr) {
      for (const FieldInfo& f : parent->KeyTypeInfo->Fields) keys.insert(f.Name);
    }
    const size_t key_count = keys.size();
    Selected out;
    for (const auto& sel : set) {
      if (Hidden(sel->directives)) continue;
      if (const graphql::Field* field = sel->AsField()) {
        base::Result<std::optional<FieldInfo>> entry = SelectedField(*field, keys);
        if (!entry.ok()) return entry.error();
        if (entry->has_value()) out.fields.push_back(std::move(**entry));
        continue;
      }
      const graphql::SelectionSet* inner = nullptr;
      if (const graphql::InlineFragment* inline_fragment = sel->AsInlineFragment()) {
        inner = &inline_fragment->selection_set;
      } else if (const graphql::FragmentSpread* spread = sel->AsFragmentSpread()) {
        const graphql::FragmentDefinition* def =
            spread->definition != nullptr ? spread->definition : doc_.FindFragment(spread->name);
        if (def == nullptr) return base::Errorf("fragment %s is not defined", spread->name);
        inner = &def->selection_set;
      }
      if (inner == nullptr) continue;
      // A fragment's fields join this level as if written here. The inner call works on its own
      // set of keys, so the ones it found are taken off this set by name; otherwise an id selected
      // through a fragment would not count.
      BASE_ASSIGN_OR_RETURN(Selected flattened, ExtractSelectionSet(*inner, parent));
      for (FieldInfo& f : flattened.fields) {
        keys.erase(f.Name);
        out.fields.push_back(std::move(f));
      }
    }
    // The count guards against a parent without key fields, whose set is empty from the start and
    // would pass for complete.
    out.all_keys = key_count >= 1 && keys.empty();
    return out;
  }

  // One selected field; none for a field of an enum no library supports.
  base::Result<std::optional<FieldInfo>> SelectedField(const graphql::Field& field, std::set<std::string>& keys) {
    const graphql::FieldDefinition* def = field.definition;
    const std::string type_name = def != nullptr ? def->type.Name() : "";
    TypeInfo* type = def != nullptr ? Find(type_name) : nullptr;
    if (type == nullptr) {
      return base::Errorf("Type %s not found in full typeMap for SelectionSet field %s", type_name, field.name);
    }
    if (UnsupportedEnum(type)) {
      LOG(ERROR) << base::Sprintf("Enum type %s is not supported", type_name);
      return std::optional<FieldInfo>();
    }
    FieldInfo entry;
    entry.Description = def->description;
    entry.FullTypeInfo = type;
    // An alias equal to the field's own name (title: title) counts as none.
    const bool aliased = !field.alias.empty() && field.alias != field.name;
    entry.Name = aliased ? field.alias : field.name;
    if (type->Kind == TypeKind::kComposite) {
      // Each selection gets a new record, so two selections of Movie can hold different fields.
      // Unaliased it is named Movie, under the alias best Movie.best. The complete schema type
      // stays reachable through FullTypeInfo.
      TypeInfo* partial = info_.NewType(
          {.Name = aliased ? type->Name + "." + field.alias : type->Name, .Kind = TypeKind::kPartial, .BuiltIn = false});
      entry.TypeName = partial->Name;
      entry.TypeInfo = partial;
      if (!field.selection_set.empty()) {
        // The schema type is passed as parent, not the partial one, which has no key information
        // yet.
        BASE_ASSIGN_OR_RETURN(Selected sub, ExtractSelectionSet(field.selection_set, type));
        partial->Fields = std::move(sub.fields);
        partial->KeyTypeInfo = type->KeyTypeInfo;
        // On a partial type this tells whether the whole key was selected. With Movie keyed by id,
        // { id title } gives true, while { title } and { movieId: id } give false.
        partial->HasPrimaryKeyFields = sub.all_keys;
      }
    } else {
      entry.TypeName = type->Name;
      entry.TypeInfo = type;
    }
    entry.IsList = IsListOfNamed(def->type);
    entry.IsNullable = !def->type.non_null;
    if (keys.contains(field.name)) {
      if (!aliased) {
        keys.erase(field.name);
      } else {
        LOG(WARNING) << base::Sprintf(
            "WARNING - key field %s is aliased %s and aliased name does not match primary key field", field.name,
            field.alias);
      }
    }
    if (entry.TypeInfo->Name == "Vector") {
      return base::Errorf("invalid field info: %w",
                          base::Errorf("%s vector type is not supported",
                                       base::Sprintf("SelectionSet field %s:", entry.Name)));
    }
    return std::optional<FieldInfo>(std::move(entry));
  }

  // Built-in enums outside the supported table land in neither list.
  void FilterEnums() {
    for (auto& [name, type] : info_.Types) {
      if (type->Kind != TypeKind::kEnum) continue;
      if (In(kSupportedBuiltInEnums, type->Name)) {
        info_.BuiltInEnums.push_back(type);
      } else if (!type->BuiltIn) {
        info_.UserEnums.push_back(type);
      }
    }
  }

  // The comment lines above the token at `pos`.
  std::string Comments(const graphql::Position& pos) {
    if (!pos.source) return "";
    // Comment groups are computed once per source, at the first position asked for in it, and
    // looked up by the line and column of the token below them.
    auto [it, fresh] = comments_.try_emplace(pos.source.get());
    if (fresh) it->second = graphql::CommentGroups(pos.source->text);
    auto group = it->second.find({pos.line, pos.column});
    return CommentText(group == it->second.end() ? nullptr : &group->second);
  }

  ConnectorInfo& info_;
  const graphql::Schema& schema_;
  const graphql::QueryDocument& doc_;
  std::set<const TypeInfo*> expanded_;
  std::set<const TypeInfo*> expanding_;
  std::map<const graphql::Source*, std::map<std::pair<int, int>, std::vector<std::string>>> comments_;
};

}  // namespace

// The field definitions must already be bound in the document: SelectedField fails on a field
// without one.
base::Result<ConnectorInfo> NewConnectorInfo(std::string_view spec_version, std::string_view service_id,
                                             std::string_view location, std::string_view connector_id,
                                             const graphql::Schema& schema, const graphql::QueryDocument& document) {
  ConnectorInfo info;
  info.ID = std::string(connector_id);
  info.ServiceInfo = {.APIVersion = std::string(spec_version),
                      .ID = std::string(service_id),
                      .Location = std::string(location)};
  BASE_RETURN_IF_ERROR(Builder(info, schema, document).Build());
  return info;
}

base::Result<ConnectorInfo> GenerateConnectorInfo(const config::Config& project, const config::Connector& connector,
                                                  const graphql::Schema& schema, std::string_view location) {
  // A connector without files is loaded as an empty set of sources. Load errors are reported ahead
  // of a missing document.
  gqlloader::Loaded loaded = gqlloader::LoadQuery(schema, connector.Files.value_or(source::Sources{}));
  if (!loaded.Errors.empty()) return graphql::ListAsError(loaded.Errors);
  if (!loaded.Document) return base::New("no query found in connector");
  return NewConnectorInfo(project.SpecVersion, project.ServiceID, location, connector.ConnectorID, schema,
                          *loaded.Document);
}

}  // namespace tessaro::sdkparser
