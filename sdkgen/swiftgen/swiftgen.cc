#include "sdkgen/swiftgen/swiftgen.h"


#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "lib/base/exit.h"
#include "lib/base/format.h"
#include "sdkgen/model/naming.h"
#include "sdkgen/swiftgen/internal/emit.h"

namespace tessaro::swiftgen {

using sdkmodel::FieldInfo;
using sdkmodel::TypeInfo;

namespace {

constexpr std::string_view kObservableMacro = "observableMacro";
constexpr std::string_view kObservableObject = "observableObject";

// The modules every Swift file sees (the standard library and the modules
// the compiler loads by itself), those the package imports and SwiftPM's
// manifest module.
constexpr std::string_view kReservedModules[] = {
    "Swift",      "_Concurrency", "_StringProcessing", "_Backtracing", "SwiftOnoneSupport", "Foundation",
    "CorvaneCore", "CorvaneTessaro", "PackageDescription", "Darwin",   "Dispatch",          "ObjectiveC",
    "Combine",    "SwiftUI",      "Observation"};

// The package name becomes a folder under the output folder and a name in
// Package.swift, so it must be one plain folder name.
bool IsPackageName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool PackageDescriptor::IsCoreSDKPackageLocationLocal() const {
  return !std::string_view(CoreSDKPackageLocation).starts_with("https://");
}

namespace {

// The Swift type of a built-in scalar; none for ID, which is named like any
// other type.
std::optional<std::string_view> SwiftScalar(sdkmodel::BuiltinScalar scalar) {
  switch (scalar) {
    case sdkmodel::BuiltinScalar::kInt:
      return "Int";
    case sdkmodel::BuiltinScalar::kFloat:
      return "Double";
    case sdkmodel::BuiltinScalar::kBoolean:
      return "Bool";
    case sdkmodel::BuiltinScalar::kString:
      return "String";
    case sdkmodel::BuiltinScalar::kInt64:
      return "Int64";
    case sdkmodel::BuiltinScalar::kUUID:
      return "UUID";
    case sdkmodel::BuiltinScalar::kTimestamp:
      return "Timestamp";
    case sdkmodel::BuiltinScalar::kDate:
      return "LocalDate";
    case sdkmodel::BuiltinScalar::kAny:
      return "AnyValue";
    case sdkmodel::BuiltinScalar::kID:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string GQLTypeToSwiftType(std::string_view name) {
  if (std::optional<sdkmodel::BuiltinScalar> scalar = sdkmodel::BuiltinScalarNamed(name)) {
    if (std::optional<std::string_view> swift = SwiftScalar(*scalar)) return std::string(*swift);
  }
  std::string dotted(name);
  for (char& c : dotted) {
    if (c == '.') c = '_';
  }
  return sdkmodel::UpperCamelCase(dotted);
}

std::string SwiftModuleName(std::string_view package) {
  std::string module(package);
  for (char& c : module) {
    if (c == '-' || c == '.') c = '_';
  }
  if (!module.empty() && module[0] >= '0' && module[0] <= '9') module.insert(0, "_");
  return module;
}

bool IsFieldOptional(const FieldInfo& field) { return field.IsNullable || field.HasDefaultValue; }

std::vector<FieldInfo> FilterRequiredFields(const std::vector<FieldInfo>& fields) {
  std::vector<FieldInfo> out;
  for (const FieldInfo& f : fields) {
    if (!IsFieldOptional(f)) out.push_back(f);
  }
  return out;
}

std::vector<FieldInfo> FilterOptionalFields(const std::vector<FieldInfo>& fields) {
  std::vector<FieldInfo> out;
  for (const FieldInfo& f : fields) {
    if (IsFieldOptional(f)) out.push_back(f);
  }
  return out;
}

bool HasRequiredFields(const std::vector<FieldInfo>& fields) { return !FilterRequiredFields(fields).empty(); }
bool HasOptionalFields(const std::vector<FieldInfo>& fields) { return !FilterOptionalFields(fields).empty(); }

bool IsMissingIdentifiableSupport(const TypeInfo& key) {
  for (const FieldInfo& f : key.Fields) {
    if (f.Name == "id") return false;
  }
  return true;
}

// ---- the generator ----

std::string SwiftNames::Type(std::string_view graphql) const {
  auto it = Types.find(graphql);
  return it != Types.end() ? it->second : sdkmodel::PrefixLeadingDigit(GQLTypeToSwiftType(graphql), "_");
}

const SwiftOperationNames& SwiftNames::Of(const sdkmodel::OperationInfo& op) const {
  auto it = Operations.find(op.Name);
  if (it == Operations.end()) base::BrokenInvariant("swiftgen: an operation without names: " + op.Name);
  return it->second;
}

namespace {

// The input types under `fields`, each once, depth first.
void InputTypes(const std::vector<FieldInfo>& fields, std::vector<const TypeInfo*>& out) {
  for (const FieldInfo& f : fields) {
    const TypeInfo* t = f.TypeInfo;
    if (t == nullptr || !t->HasFields() || t->IsTypeKey()) continue;
    if (std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(t);
    InputTypes(t->Fields, out);
  }
}

SwiftNames NamesOf(const sdkmodel::ConnectorInfo& info) {
  SwiftNames names;
  names.FileStem = sdkmodel::IdentifierCamelCase(info.ID, true, sdkmodel::UnicodeAlnum, "_");
  names.ConnectorClass = names.FileStem + "Connector";
  names.ConnectorVar = sdkmodel::IdentifierCamelCase(info.ID, false, sdkmodel::UnicodeAlnum, "_") + "Connector";
  // The property's initializer names the class (CConnector.connectorConfig),
  // which a property of the same name (an id without case: 映画, 2films)
  // would hide.
  if (names.ConnectorVar == names.ConnectorClass) names.ConnectorVar += "_";
  // The module scope: what the code names and what its types declare inside
  // themselves, then the connector's class and every type claimed.
  sdkmodel::NameScope& types = names.TopLevel;
  types.ReserveAll(internal::kPlatformTypeNames);
  types.ReserveAll(internal::kUnescapable);
  types.ReserveAll(internal::kDeclaredInTypes);
  types.Reserve(names.ConnectorClass);
  // Every type of the project at once, so none takes a name another one
  // had before types came or went.
  std::vector<sdkmodel::NameScope::Declared> declared;
  for (const sdkmodel::OperationInfo& op : info.Operations) {
    declared.push_back({.name = sdkmodel::PrefixLeadingDigit(op.UpperCamelCaseNameWithKind(), "_"), .wire = op.Name});
  }
  std::vector<const TypeInfo*> inputs;
  for (const sdkmodel::OperationInfo& op : info.Operations) InputTypes(op.Variables, inputs);
  const std::vector<const TypeInfo*>& input_list = inputs;
  std::vector<const TypeInfo*> declared_types;
  std::set<std::string> seen;
  for (const auto* list : {&info.BuiltInEnums, &info.UserEnums, &info.KeyTypes, &input_list}) {
    for (const TypeInfo* t : *list) {
      if (!seen.insert(t->Name).second) continue;
      declared_types.push_back(t);
      declared.push_back({.name = sdkmodel::PrefixLeadingDigit(GQLTypeToSwiftType(t->Name), "_"), .wire = t->Name});
    }
  }
  const std::vector<std::string> claimed = types.ClaimDeclared(declared);
  const size_t ops = info.Operations.size();
  for (size_t i = 0; i < ops; ++i) names.Operations[info.Operations[i].Name].Class = claimed[i];
  for (size_t i = 0; i < declared_types.size(); ++i) names.Types[declared_types[i]->Name] = claimed[ops + i];
  // The connector's properties, one per operation: its initializer calls
  // each operation's class by name (ListMoviesQuery(tessaro:)), which a
  // property of that name would hide, so they keep clear of every type.
  sdkmodel::NameScope members = names.TopLevel;
  members.Reserve({"tessaro", "connectorConfig", "useEmulator", "init"});
  std::vector<sdkmodel::NameScope::Declared> vars;
  for (const sdkmodel::OperationInfo& op : info.Operations) {
    vars.push_back({.name = sdkmodel::PrefixLeadingDigit(op.LowerCamelCaseNameWithKind(), "_"), .wire = op.Name});
  }
  const std::vector<std::string> var_names = members.ClaimDeclared(vars);
  for (size_t i = 0; i < ops; ++i) names.Operations[info.Operations[i].Name].Var = var_names[i];
  return names;
}

}  // namespace

std::string Generator::SwiftObservablePublisher() const {
  const std::string& p = config_.ObservablePublisher;
  if (p == kObservableMacro || p == kObservableObject) return p;
  return std::string(kObservableMacro);
}

std::string Generator::SwiftObservableClassName() const {
  return IsObservableObject() ? "QueryRefObservableObject" : "QueryRefObservation";
}

bool Generator::IsObservableObject() const { return SwiftObservablePublisher() == kObservableObject; }

namespace {

// The package name, which names the run's subfolder, or why it cannot.
base::Error CheckPackage(const sdkmodel::ConnectorInfo& info, const sdkmodel::GeneratorConfig& config) {
  const std::string& package = config.Options().Package;
  if (package.empty()) {
    return base::Errorf("Swift SDK package must be specified in the config, consider: %sConnector",
                        info.UpperCamelCaseID());
  }
  if (!IsPackageName(package)) {
    return base::Errorf(
        "Swift SDK package %q is not a package name: use one folder name of letters, digits, \"_\", \"-\" and \".\", "
        "such as %sConnector",
        package, info.UpperCamelCaseID());
  }
  // The package's target is a module: it must not be a module the code
  // imports or the compiler loads by itself, nor a word that cannot follow
  // `import`.
  const std::string module = SwiftModuleName(package);
  if (internal::IsSwiftKeyword(module)) {
    return base::Errorf("Swift SDK package %q would be the module %s, a word Swift reserves, such as %sConnector",
                        package, module, info.UpperCamelCaseID());
  }
  for (std::string_view reserved : kReservedModules) {
    if (module == reserved) {
      return base::Errorf("Swift SDK package %q would be the module %s, which the platform or the client library "
                          "has already, such as %sConnector",
                          package, module, info.UpperCamelCaseID());
    }
  }
  // The package folder's name is the package's identity, which the client
  // library's package has already.
  std::string_view location = config.Options().CoreSdkPackageLocation.empty()
                                  ? kDefaultCoreSDKPackageLocation
                                  : std::string_view(config.Options().CoreSdkPackageLocation);
  while (location.ends_with('/')) location.remove_suffix(1);
  std::string identity(location.substr(location.rfind('/') + 1));
  if (identity.ends_with(".git")) identity.resize(identity.size() - 4);
  auto lower = [](std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  };
  if (lower(identity) == lower(package)) {
    return base::Errorf("Swift SDK package %q is named like the client library's package %s, such as %sConnector",
                        package, identity, info.UpperCamelCaseID());
  }
  return {};
}

}  // namespace

void Generator::setupPackageFolder() {
  const config::SDKOptions& o = config_;
  package_desc_.Name = o.Package;
  package_desc_.Module = SwiftModuleName(o.Package);
  package_desc_.ToolsVersion = o.SwiftToolsVersion.empty() ? "5.9" : o.SwiftToolsVersion;
  package_desc_.CoreSDKPackageLocation =
      o.CoreSdkPackageLocation.empty() ? std::string(kDefaultCoreSDKPackageLocation) : o.CoreSdkPackageLocation;
  package_desc_.CoreSDKPackageVersion =
      o.CoreSdkPackageMinimumVersion.empty() ? "11.3.0-beta" : o.CoreSdkPackageMinimumVersion;
  if (IsObservableObject()) {
    package_desc_.MinimumPlatformVersions = {{"ios", ".v15"}, {"macos", ".v12"}, {"watchos", ".v8"}, {"tvos", ".v15"}};
  } else {
    package_desc_.MinimumPlatformVersions = {{"ios", ".v17"}, {"macos", ".v14"}, {"watchos", ".v10"}, {"tvos", ".v17"}};
  }
  generated_files_.push_back({.TemplateName = "Package.swift", .OutputPath = "Package.swift"});
}

namespace {

using Emitter = std::function<std::string(const Generator&)>;

// The emitter of each file, by the name the file is queued under.
const Emitter& EmitterFor(std::string_view name) {
  static const auto* emitters = new std::map<std::string, Emitter, std::less<>>{
      {"Package.swift", internal::PackageSwift},
      {"ConnectorClient.swift", internal::ConnectorClientSwift},
      {"ConnectorKeys.swift", internal::ConnectorKeysSwift},
      {"ConnectorOperations.swift", internal::ConnectorOperationsSwift},
      {"Readme.md", internal::ReadmeMd},
  };
  auto it = emitters->find(name);
  if (it == emitters->end()) base::BrokenInvariant(base::Sprintf("swiftgen: no emitter for %q", name));
  return it->second;
}

// The folder of a relative path, "." for a file at the top.
std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
}

}  // namespace

void Generator::renderTemplates() {
  for (GeneratedFile& f : generated_files_) f.GeneratedData = EmitterFor(f.TemplateName)(*this);
}

void Generator::writeGeneratedFiles(sdkmodel::Sink& sink) const {
  for (const GeneratedFile& f : generated_files_) {
    sink.MkdirAll(DirOf(f.OutputPath));
    sink.WriteFile(f.OutputPath, f.GeneratedData);
  }
}

base::Error Generator::Generate(const sdkmodel::ConnectorInfo& info, const sdkmodel::GeneratorConfig& config,
                                sdkmodel::Sink& sink) {
  BASE_RETURN_IF_ERROR(CheckPackage(info, config));
  BASE_RETURN_IF_ERROR(sink.Open(config.Options().Package));
  info_ = &info;
  config_ = config.Options();
  names_ = NamesOf(info);
  generated_files_.clear();
  setupPackageFolder();
  const std::string& u = names_.FileStem;
  generated_files_.push_back({.TemplateName = "ConnectorClient.swift", .OutputPath = "Sources/" + u + "Client.swift"});
  generated_files_.push_back({.TemplateName = "ConnectorKeys.swift", .OutputPath = "Sources/" + u + "Keys.swift"});
  generated_files_.push_back(
      {.TemplateName = "ConnectorOperations.swift", .OutputPath = "Sources/" + u + "Operations.swift"});
  generated_files_.push_back({.TemplateName = "Readme.md", .OutputPath = "README.md"});
  renderTemplates();
  writeGeneratedFiles(sink);
  return {};
}

namespace internal {

std::string SwiftString(std::string_view text) { return sdkmodel::EscapeLiteral(text, "\""); }

}  // namespace internal
}  // namespace tessaro::swiftgen
