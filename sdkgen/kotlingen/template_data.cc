/*
 * Turns a connector's model and the SDK options into the data the Kotlin files are printed from,
 * and answers questions about that data. The build first settles every class and property name,
 * because the class builders look names up in a registry that they also fill with the key and enum
 * types they meet. Operation classes are therefore built before keys, and keys before enums.
 * Sorting and grouping come after the operations' classes, since groups are index ranges into the
 * sorted list. The first error ends the build, so no partial result is returned.
 */
#include "sdkgen/kotlingen/template_data.h"

#include <algorithm>
#include <map>

#include "lib/base/format.h"
#include "sdkgen/kotlingen/kotlin_types.h"
#include "sdkgen/model/naming.h"

namespace tessaro::kotlingen {

using kotlinast::FunctionParameter;

// Judges one piece of a name, so a dot is refused. For example "_1" and "a_b" pass, while "",
// "1a", "__" and "a.b" fail.
bool IsKotlinIdentifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  bool only_underscores = true;
  // The bytes are read as unsigned char because a signed char would make non-ASCII bytes negative,
  // and the c >= 0x80 test could then never accept them.
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
    if (!ok) return false;
    if (c != '_') only_underscores = false;
  }
  return !only_underscores;
}

std::vector<FunctionParameter> OperationData::RequiredVariables() const {
  // An unset DataClass stands for Unit, so it must be tested before it is dereferenced.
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
  // Reached only for a value outside the enumerators above; the caller then gets four empty words.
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

// The pointer returned here, as from the other Sample methods, refers to an element of Operations
// and lasts only as long as that vector is neither changed nor destroyed. "First" means first by
// connector property once the data is built, not first in the source.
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
    // Starting from zero with a strict comparison leaves out operations without required variables
    // and keeps the earlier one on a tie: counts 0, 2, 3, 3 pick the third operation.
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
    // With (optional, required) counts of (2, 3), (2, 1), (1, 0), the second operation replaces
    // the first on the tie and the third loses for having fewer optional variables.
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

// Both conditions must hold for the same enum: renamed entries in an enum without a serializer
// object do not count. A true result thus implies HasEnumsNeedingValueSerializer.
bool ConnectorRootData::HasRenamedSerializedEntries() const {
  return std::any_of(Enums.begin(), Enums.end(), [](const kotlinast::EnumClass& e) {
    return !e.EnumValueSerializerClass.empty() && e.HasRenamedEntries();
  });
}


base::Result<ConnectorRootData> NewConnectorRootData(const sdkmodel::ConnectorInfo& info,
                                                     const config::SDKOptions& options) {
  // An empty option means the default class. The check below works on the resolved value, which is
  // also what each class builder receives.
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
  // Characters of the id that cannot stand in a Kotlin name separate words,
  // and a leading digit gets "_" in front: 2films → _2filmsConnector,
  // films.v2 → FilmsV2Connector.
  root.Connector = ConnectorData{
      .Name = info.ID,
      .Location = info.ServiceInfo.Location,
      .ServiceID = info.ServiceInfo.ID,
      .KotlinClass = sdkmodel::IdentifierCamelCase(info.ID, true, sdkmodel::UnicodeAlnum, "_") + "Connector"};
  const std::string& conn = root.Connector.KotlinClass;

  // The package's classes: what it declares whatever the connector holds
  // and the platform's classes its code names unqualified, then each
  // operation's class (with its Impl), the enums and the key types.
  KotlinTypeRegistry registry;
  // These names have to be in the scope before ClaimDeclared runs below, so that an operation,
  // enum or key type yields to them rather than hiding them in the generated code.
  registry.classes.Reserve({"Any", "Boolean", "Double", "Enum", "Int", "Iterable", "LazyThreadSafetyMode", "List",
                            "Long", "Map", "Nothing", "String", "Suppress", "Unit", "UnsupportedOperationException",
                            "EnumValue", "EnumValueSerializer"});
  registry.classes.ReserveAll(kNestedClassNames);
  for (const char* suffix : {"", "Impl", "GeneratedQueryImpl", "GeneratedMutationImpl"}) {
    registry.classes.Reserve(conn + suffix);
  }
  // The part before the first dot: "com.example.app" gives "com". Without a dot, find returns npos
  // and substr keeps the whole package name.
  registry.packageRoot = options.Package.substr(0, options.Package.find('.'));
  // The connector's properties: one per operation beside its own.
  // Not the first piece of a qualified name the connector's code writes
  // (java.util.Objects.hash, com.halvorn.…) either.
  sdkmodel::NameScope properties({"tessaro", "instance", "com", "java", "kotlin", "kotlinx"});
  properties.Reserve(registry.packageRoot);
  // Each scope's declarations are claimed together, so none takes a name
  // another one had before declarations came or went.
  std::vector<sdkmodel::NameScope::Declared> classes;
  std::vector<sdkmodel::NameScope::Declared> variables;
  for (const sdkmodel::OperationInfo& op : info.Operations) {
    // The kind is part of the class name, so a query and a mutation both called GetMovie get
    // GetMovieQuery and GetMovieMutation. Their properties have no such suffix and both ask for
    // getMovie, which the properties scope has to resolve. The names callback makes the class
    // claim its Impl name too, so that an enum called GetMovieQueryImpl cannot share it.
    classes.push_back({.name = sdkmodel::PrefixLeadingDigit(op.UpperCamelCaseName() + std::string(KotlinKindOf(op.Kind).Class), "_"),
                       .wire = op.Name,
                       .names = [](const std::string& base) { return std::vector<std::string>{base, base + "Impl"}; }});
    variables.push_back({.name = sdkmodel::CamelName(op.Name, false, "_"), .wire = op.Name});
  }
  std::vector<const sdkmodel::TypeInfo*> types;
  for (const auto* list : {&info.BuiltInEnums, &info.UserEnums, &info.KeyTypes}) {
    for (const sdkmodel::TypeInfo* t : *list) {
      if (registry.typeNames.contains(t->Name)) continue;
      // Pushed in step with classes, which already holds one entry per operation; the lookup by
      // offset below depends on both orders staying equal.
      types.push_back(t);
      classes.push_back({.name = sdkmodel::CamelName(t->Name, true, "_"), .wire = t->Name});
    }
  }
  const std::vector<std::string> class_names = registry.classes.ClaimDeclared(classes);
  const std::vector<std::string> variable_names = properties.ClaimDeclared(variables);
  // Types follow the operations in class_names: with 3 operations, types[0] has class_names[3].
  // This map must be filled before the builders below are given the registry.
  for (size_t i = 0; i < types.size(); ++i) registry.typeNames[types[i]->Name] = class_names[info.Operations.size() + i];
  for (size_t i = 0; i < info.Operations.size(); ++i) {
    const sdkmodel::OperationInfo& op = info.Operations[i];
    const std::string kind(KotlinKindOf(op.Kind).Class);
    OperationData data{.Name = op.Name,
                       .Kind = op.Kind,
                       .KotlinClass = class_names[i],
                       .ConnectorVariable = variable_names[i],
                       .KotlinRefClass = kind + "Ref",
                       .KotlinResultClass = kind + "Result",
                       .KotlinSuperInterface = "Generated" + kind,
                       .Connector = root.Connector};
    root.Operations.push_back(std::move(data));
  }

  // Runs before the sort because info.Operations[i] and root.Operations[i] are still the same
  // operation only while both are in source order.
  for (size_t i = 0; i < info.Operations.size(); ++i) {
    const sdkmodel::OperationInfo& op = info.Operations[i];
    OperationData& data = root.Operations[i];
    base::Result<kotlinast::DataClassOrUnit> variables =
        NewKotlinDataClassOrUnitForOperationVariables(op, data.KotlinClass, date_class, registry);
    if (!variables.ok()) return base::Errorf("initializing operation failed: %v (%w)", op.Name, variables.error());
    data.VariablesClassOrUnit = std::move(*variables);
    base::Result<kotlinast::DataClass> response =
        NewKotlinDataClassForOperationResponse(op, data.KotlinClass, date_class, registry);
    if (!response.ok()) return base::Errorf("initializing operation failed: %v (%w)", op.Name, response.error());
    data.DataClassOrUnit.DataClass = std::move(*response);
  }

  // Names compare byte by byte, so getMovie10 comes before getMovie2. The groups below store
  // positions, so the order must not change after this.
  std::stable_sort(root.Operations.begin(), root.Operations.end(),
                   [](const OperationData& a, const OperationData& b) { return a.ConnectorVariable < b.ConnectorVariable; });
  // The groups' properties yield to the operations', claimed before them: a
  // private name never moves a public one.
  for (size_t begin = 0; begin < root.Operations.size(); begin += kOperationsPerGroup) {
    const size_t n = root.Groups.size();
    root.Groups.push_back({.Class = base::Sprintf("Operations%d", n),
                           .Property = properties.Claim(base::Sprintf("operations%d", n)),
                           .Begin = begin,
                           .End = std::min(begin + kOperationsPerGroup, root.Operations.size())});
  }

  // Key classes can reach further enums, never further keys (a key's fields
  // are scalars and enums after expansion); the list is taken first anyway.
  const std::map<std::string, const sdkmodel::TypeInfo*> keys = registry.keyTypeInfos;
  for (const auto& [name, type] : keys) {
    base::Result<kotlinast::DataClass> key =
        NewKotlinDataClassFromKotlinTypeNameAndTypeInfo(name, *type, date_class, registry);
    if (!key.ok()) return base::Errorf("initializing key type failed: %v (%w)", name, key.error());
    root.Keys.push_back(std::move(*key));
  }

  // Comes after the operation and key builders, which may still add enums to the registry.
  // Iterating by name keeps the printed order independent of which operation reached an enum
  // first.
  for (const auto& [name, type] : registry.enumTypeInfos) {
    kotlinast::EnumClass e{.Name = name};
    // Members every enum class has, and the serializer object this one may
    // declare, are no names for its entries.
    // Nor are the enum's own name and the package's first piece, which its
    // serializer's code names inside its body (Kind.name_, com.example.…).
    sdkmodel::NameScope entries({"name", "ordinal", "entries", "EnumValueSerializer", "mapOf"});
    entries.Reserve(name);
    entries.Reserve(registry.packageRoot);
    std::vector<sdkmodel::NameScope::Declared> values;
    for (const sdkmodel::FieldInfo& value : type->Values) {
      e.Values.push_back(value.Name);
      values.push_back({.name = value.Name, .wire = value.Name});
    }
    // Entries and Values stay parallel: Values[i] is the text from the model and Entries[i] the
    // Kotlin name claimed for it. A value called "name" keeps that text while its entry is
    // renamed.
    e.Entries = entries.ClaimDeclared(values);
    // An enum without a registered serializer keeps EnumValueSerializerClass empty, which is what
    // the two Has methods above test.
    if (auto it = registry.enumValueSerializers.find(name); it != registry.enumValueSerializers.end()) {
      e.EnumValueSerializerClass = it->second;
    }
    root.Enums.push_back(std::move(e));
  }
  return root;
}

}  // namespace tessaro::kotlingen
