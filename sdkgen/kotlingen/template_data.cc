#include "sdkgen/kotlingen/template_data.h"

#include <algorithm>
#include <map>

#include "lib/base/format.h"
#include "sdkgen/kotlingen/kotlin_types.h"

namespace tessaro::kotlingen {

using kotlinast::FunctionParameter;

bool IsKotlinIdentifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  bool only_underscores = true;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
    if (!ok) return false;
    if (c != '_') only_underscores = false;
  }
  return !only_underscores;
}

std::vector<FunctionParameter> OperationData::RequiredVariables() const {
  if (!VariablesClassOrUnit.DataClass) return {};
  return VariablesClassOrUnit.DataClass->RequiredConstructorParameters();
}

std::vector<FunctionParameter> OperationData::OptionalVariables() const {
  if (!VariablesClassOrUnit.DataClass) return {};
  return VariablesClassOrUnit.DataClass->OptionalConstructorParameters();
}

KotlinKind KotlinKindOf(sdkmodel::OperationKind kind) {
  switch (kind) {
    case sdkmodel::OperationKind::kQuery:
      return {.Word = "query", .Class = "Query", .List = "queries", .Title = "Queries"};
    case sdkmodel::OperationKind::kMutation:
      return {.Word = "mutation", .Class = "Mutation", .List = "mutations", .Title = "Mutations"};
  }
  return {};
}

int ConnectorRootData::QueryCount() const {
  return static_cast<int>(std::count_if(Operations.begin(), Operations.end(), [](const OperationData& op) {
    return op.Kind == sdkmodel::OperationKind::kQuery;
  }));
}

int ConnectorRootData::MutationCount() const {
  return static_cast<int>(std::count_if(Operations.begin(), Operations.end(), [](const OperationData& op) {
    return op.Kind == sdkmodel::OperationKind::kMutation;
  }));
}

const OperationData* ConnectorRootData::SampleOperation(sdkmodel::OperationKind kind) const {
  for (const OperationData& op : Operations) {
    if (op.Kind == kind) return &op;
  }
  return nullptr;
}

const OperationData* ConnectorRootData::SampleOperationWithNoVariables(sdkmodel::OperationKind kind) const {
  for (const OperationData& op : Operations) {
    if (op.Kind == kind && !op.VariablesClassOrUnit.DataClass) return &op;
  }
  return nullptr;
}

const OperationData* ConnectorRootData::SampleOperationWithRequiredVariables(sdkmodel::OperationKind kind) const {
  const OperationData* best = nullptr;
  size_t most = 0;
  for (const OperationData& op : Operations) {
    if (op.Kind != kind) continue;
    const size_t required = op.RequiredVariables().size();
    if (required > most) {
      best = &op;
      most = required;
    }
  }
  return best;
}

const OperationData* ConnectorRootData::SampleOperationWithOptionalVariables(sdkmodel::OperationKind kind) const {
  const OperationData* best = nullptr;
  size_t most_optional = 0;
  size_t its_required = 0;
  for (const OperationData& op : Operations) {
    if (op.Kind != kind) continue;
    const size_t optional = op.OptionalVariables().size();
    const size_t required = op.RequiredVariables().size();
    if (optional == 0) continue;
    if (best == nullptr || optional > most_optional || (optional == most_optional && required < its_required)) {
      best = &op;
      most_optional = optional;
      its_required = required;
    }
  }
  return best;
}

bool ConnectorRootData::HasEnumsNeedingValueSerializer() const {
  return std::any_of(Enums.begin(), Enums.end(),
                     [](const kotlinast::EnumClass& e) { return !e.EnumValueSerializerClass.empty(); });
}

namespace {

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The first name (in the operations' order) that two or more operations
// share, with the names of those operations; empty when none is shared.
std::pair<std::string, std::string> FirstConflict(const std::vector<OperationData>& ops,
                                                  std::string OperationData::*name) {
  std::map<std::string, std::vector<std::string>> by_name;
  for (const OperationData& op : ops) by_name[op.*name].push_back(op.Name);
  for (const OperationData& op : ops) {
    const std::vector<std::string>& sharing = by_name[op.*name];
    if (sharing.size() > 1) return {op.*name, JoinNames(sharing)};
  }
  return {};
}

}  // namespace

base::Result<ConnectorRootData> NewConnectorRootData(const sdkmodel::ConnectorInfo& info,
                                                     const config::SDKOptions& options) {
  std::string date_class = options.KotlinDateClass.empty() ? std::string(kDefaultKotlinDateClass)
                                                          : options.KotlinDateClass;
  if (date_class != kDefaultKotlinDateClass && date_class != kJavaTimeLocalDate &&
      date_class != kKotlinxDatetimeLocalDate) {
    return base::Errorf("invalid kotlinDateClass: %v (valid values are: %v)", date_class,
                        base::Sprintf("%s, %s, %s", kDefaultKotlinDateClass, kJavaTimeLocalDate,
                                      kKotlinxDatetimeLocalDate));
  }

  ConnectorRootData root;
  root.KotlinPackage = options.Package;
  root.Connector = ConnectorData{.Name = info.ID,
                                 .Location = info.ServiceInfo.Location,
                                 .ServiceID = info.ServiceInfo.ID,
                                 .KotlinClass = info.UpperCamelCaseID() + "Connector"};
  // The class name is printed as it stands; an id that camel case cannot
  // turn into a name (a leading digit, a full stop) would give a package
  // that does not compile.
  if (!IsKotlinIdentifier(root.Connector.KotlinClass)) {
    return base::Errorf("connector id %q cannot name a Kotlin class: %q is not a Kotlin identifier", info.ID,
                        root.Connector.KotlinClass);
  }

  KotlinTypeRegistry registry;
  for (const sdkmodel::OperationInfo& op : info.Operations) {
    const std::string kind(KotlinKindOf(op.Kind).Class);
    OperationData data{.Name = op.Name,
                       .Kind = op.Kind,
                       .KotlinClass = op.UpperCamelCaseName() + kind,
                       .ConnectorVariable = op.LowerCamelCaseName(),
                       .KotlinRefClass = kind + "Ref",
                       .KotlinResultClass = kind + "Result",
                       .KotlinSuperInterface = "Generated" + kind,
                       .Connector = root.Connector};
    if (!IsKotlinIdentifier(data.KotlinClass) || !IsKotlinIdentifier(data.ConnectorVariable)) {
      return base::Errorf("initializing operation failed: %v (%w)", op.Name,
                          base::Errorf("the name gives no Kotlin identifiers (class %q, property %q)",
                                       data.KotlinClass, data.ConnectorVariable));
    }
    base::Result<kotlinast::DataClassOrUnit> variables =
        NewKotlinDataClassOrUnitForOperationVariables(op, data.KotlinClass, date_class, registry);
    if (!variables.ok()) return base::Errorf("initializing operation failed: %v (%w)", op.Name, variables.error());
    data.VariablesClassOrUnit = std::move(*variables);
    base::Result<kotlinast::DataClass> response =
        NewKotlinDataClassForOperationResponse(op, data.KotlinClass, date_class, registry);
    if (!response.ok()) return base::Errorf("initializing operation failed: %v (%w)", op.Name, response.error());
    data.DataClassOrUnit.DataClass = std::move(*response);
    root.Operations.push_back(std::move(data));
  }

  if (auto [name, ops] = FirstConflict(root.Operations, &OperationData::KotlinClass); !name.empty()) {
    return base::Errorf("naming conflict: multiple operations resolve to the same Kotlin class: %v (operations: %v)",
                        name, ops);
  }
  if (auto [name, ops] = FirstConflict(root.Operations, &OperationData::ConnectorVariable); !name.empty()) {
    return base::Errorf(
        "naming conflict: multiple operations resolve to the same variable name in Kotlin class %v: %v (operations: "
        "%v)",
        root.Connector.KotlinClass, name, ops);
  }
  std::stable_sort(root.Operations.begin(), root.Operations.end(),
                   [](const OperationData& a, const OperationData& b) { return a.ConnectorVariable < b.ConnectorVariable; });

  // Key classes can reach further enums, never further keys (a key's fields
  // are scalars and enums after expansion); the list is taken first anyway.
  const std::map<std::string, const sdkmodel::TypeInfo*> keys = registry.keyTypeInfos;
  for (const auto& [name, type] : keys) {
    base::Result<kotlinast::DataClass> key =
        NewKotlinDataClassFromKotlinTypeNameAndTypeInfo(name, *type, date_class, registry);
    if (!key.ok()) return base::Errorf("initializing key type failed: %v (%w)", name, key.error());
    root.Keys.push_back(std::move(*key));
  }

  for (const auto& [name, type] : registry.enumTypeInfos) {
    kotlinast::EnumClass e{.Name = name};
    for (const sdkmodel::FieldInfo& value : type->Values) e.Values.push_back(value.Name);
    if (auto it = registry.enumValueSerializers.find(name); it != registry.enumValueSerializers.end()) {
      e.EnumValueSerializerClass = it->second;
    }
    root.Enums.push_back(std::move(e));
  }
  return root;
}

}  // namespace tessaro::kotlingen
