// Variable definitions: which names and types an operation may declare, the
// node that stands for each variable, and its compiled default.

#include <set>

#include "absl/base/attributes.h"
#include "absl/synchronization/mutex.h"
#include "core/ev/ev.h"
#include "core/operation/node/data/data.h"
#include "core/operation/node/variable/variable.h"
#include "core/operation/operation.h"
#include "core/schema/model/enum/enum.h"
#include "core/schema/model/model.h"
#include "core/schema/model/scalar/scalar.h"
#include "core/schema/tree/label/label.h"
#include "lib/graphql/literal.h"

namespace tessaro::operation {

namespace {

// The tree completes input types lazily while it expands a default; loaders
// sharing one tree run their expansions one at a time.
ABSL_CONST_INIT absl::Mutex default_expansion_mu(absl::kConstInit);

}  // namespace

bool IsReservedVariableName(std::string_view name) {
  static const std::set<std::string, std::less<>> reserved = {"in",   "true",    "false", "null",
                                                              "auth", "request", "this"};
  return reserved.contains(name);
}

VarNode Loader::parseVar(const ev::Reporter& r, const graphql::VariableDefinition& def) const {
  const std::string& name = def.variable;
  if (IsReservedVariableName(name)) {
    r({ev::Message("cannot use reserved identifier `%s` as variable name", name)});
    return nullptr;
  }
  if (name.find('_') != std::string::npos) {
    r({ev::Message("variable name must not contain '_', we recommend camelCase")});
    return nullptr;
  }
  const std::string& type_name = def.type.Name();
  // A list at any depth is one list of the named type's data, whose
  // elements must not be null when the innermost list's are declared so.
  auto wrap = [&](value::DataTypePtr t) -> value::DataTypePtr {
    if (!def.type.IsList()) return t;
    const graphql::Type* list = &def.type;
    while (list->elem->IsList()) list = list->elem.get();
    return std::make_shared<const value::List>(std::move(t), list->elem->non_null);
  };
  auto reference = [&](value::DataTypePtr t) -> VarNode {
    return std::make_shared<const variable::Variable>(name, wrap(std::move(t)));
  };
  if (auto it = enum_::BuiltinEnums().find(type_name); it != enum_::BuiltinEnums().end()) {
    return reference(it->second);
  }
  const auto& user_enums = model_->Tree().DEnums;
  if (auto it = user_enums.find(type_name); it != user_enums.end()) return reference(it->second);
  if (auto it = scalar::ColumnScalars().find(type_name); it != scalar::ColumnScalars().end()) {
    return reference(it->second);
  }
  if (type_name == "ID") {
    r({ev::Message("Unsupported type %s. Did you mean UUID or String?", def.type.String())});
    return nullptr;
  }
  auto [object_name, suffix] = label::ParsePerTypeSuffix(type_name);
  if (suffix == "Key" || suffix == "Data") {
    const model::Object* object = model_->FindObject(object_name);
    if (object == nullptr) {
      r({ev::Message("unexpected object %s", object_name)});
      return nullptr;
    }
    if (suffix == "Data") {
      r({ev::Message("cannot use %s as a variable (please use one variable for each field instead, ex: `{foo: $foo}`)",
                     type_name)});
      return nullptr;
    }
    // A key given as a variable is the payload of a key written inline.
    auto columns = std::make_shared<data::ColumnSet>();
    std::vector<value::ObjectEntry> entries;
    for (const model::Field* key : object->Keys()) {
      if (key == nullptr) continue;
      entries.push_back(
          value::ObjectEntry{.Name = key->Name(), .Type = key->ColumnDataType(), .NonNull = key->NonNull()});
      columns->Columns.push_back(key->Column());
    }
    auto var = std::make_shared<const variable::Variable>(
        name, wrap(std::make_shared<const value::Object>(std::move(entries))));
    columns->Val = var;
    return std::make_shared<const data::Data>(std::move(columns), data::TableUpdate{});
  }
  r({ev::Message("does not support %v as an input variable", def.type.String())});
  return nullptr;
}

graph::NodePtr LoadContext::parseVarDefault(const ev::Reporter& r, const graphql::VariableDefinition& def,
                                            const value::DataTypePtr& type) {
  if (def.default_value == nullptr) return nullptr;
  // The document is shared by the operation; the default is completed on a
  // copy.
  std::unique_ptr<graphql::Value> value = def.default_value->Clone();
  {
    absl::MutexLock lock(&default_expansion_mu);
    if (base::Error err = Model().Tree().ResolveDefaultValue(value.get(), def.type)) {
      r({ev::Message("default value cannot be expanded: %v", err)});
    }
  }
  base::Result<std::optional<base::Value>> plain = graphql::LiteralToValue(*value);
  if (!plain.ok()) {
    r({ev::Message("default value cannot be loaded: %v", plain.error())});
    return nullptr;
  }
  base::Result<base::Value> resolved = type->ResolveVar(dryRunCtx(), plain->value_or(base::Value()));
  if (!resolved.ok()) {
    ev::Error(ev::Then(r, {ev::Message("default value ")}), resolved.error());
    return nullptr;
  }
  return std::make_shared<const graph::Literal>(std::move(resolved).value());
}

}  // namespace tessaro::operation
