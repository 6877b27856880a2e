#include "sdkgen/kotlingen/kotlingen.h"

#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/path.h"
#include "lib/base/strcase.h"
#include "lib/base/strings.h"
#include "sdkgen/kotlingen/jvm_limits.h"
#include "sdkgen/kotlingen/template_data.h"
#include "sdkgen/kotlingen/templates/templates.h"

namespace tessaro::kotlingen {

namespace {

// The package as folders, or why it is not a package.
base::Result<std::string> PackageFolder(const sdkmodel::ConnectorInfo& info, const sdkmodel::GeneratorConfig& config) {
  const std::string& package = config.Options().Package;
  if (package.empty()) {
    return base::New("Kotlin SDK package must be specified in the config, consider: connectors." +
                     base::ToSnakeCase(info.ID));
  }
  // The pieces become folders under the output folder: each must be a name,
  // never "..", an empty piece or a path of its own.
  std::string suffix;
  for (std::string_view piece : base::Split(package, ".")) {
    if (!IsKotlinIdentifier(piece)) {
      return base::Errorf(
          "Kotlin SDK package %q is not a Kotlin package name: each piece between full stops must be an identifier "
          "(letters, digits and underscores, not starting with a digit), as in com.example.movies",
          package);
    }
    if (!suffix.empty()) suffix += '/';
    suffix += piece;
  }
  // The compiler keeps the package kotlin for its standard library, and the
  // JVM refuses to load a class of a package java.
  const std::string_view root = std::string_view(package).substr(0, package.find('.'));
  if (root == "kotlin" || root == "java") {
    return base::Errorf("Kotlin SDK package %q is under the package %s, which the platform reserves: use a package "
                        "of your own, as in com.example.movies",
                        package, root);
  }
  return suffix;
}

// The helpers a package with enums used in responses declares, each in the
// file of its name: the same classes whatever the connector, so libraries of
// one package share them (Sink::Share) instead of declaring them twice.
constexpr const char* kSharedHelpers[] = {"EnumValue", "EnumValueSerializer"};

// The longest the compiler and the serialization plugin append to a class's
// binary name in the names of its class files: an enum's serializer object
// ("$EnumValueSerializer.class"); a builder's "$Companion$build$1.class",
// "$$serializer.class" and "$DefaultImpls.class" are shorter. An operation's
// class has more: its companion's properties call the inline
// kotlinx.serialization.serializer(), which compiles into classes of the
// companion.
constexpr std::string_view kLongestClassFileSuffix = "$EnumValueSerializer.class";
constexpr std::string_view kOperationClassFileSuffix = "$Companion$special$$inlined$serializer$1.class";

// Every class file the package compiles into fits a file name: each class's
// binary name (the classes it is nested in and its own name, joined by "$"),
// with room for the longest suffix, within base::path::kMaxNameBytes. The
// files themselves are named after classes and checked with them.
base::Error CheckClassFileNames(const ConnectorRootData& data) {
  base::Error err;
  auto fits = [&](const std::string& binary, std::string_view suffix = kLongestClassFileSuffix) {
    const size_t bytes = binary.size() + suffix.size();
    if (err || bytes <= base::path::kMaxNameBytes) return;
    err = base::Errorf(
        "the Kotlin class %s would compile into class files of up to %d bytes (its name and %q), past the limit of "
        "%d bytes that a file name has on every platform: shorten the names it is made of",
        binary, bytes, suffix, base::path::kMaxNameBytes);
  };
  std::function<void(const std::string&, const kotlinast::DataClass&)> nested = [&](const std::string& outer,
                                                                                 const kotlinast::DataClass& dc) {
    const std::string binary = outer.empty() ? dc.Name : outer + "$" + dc.Name;
    fits(binary);
    for (const kotlinast::DataClass& inner : dc.NestedDataClasses) nested(binary, inner);
  };
  // The connector's implementations (…Impl, …QueryImpl, …MutationImpl) are
  // the longest of its classes.
  fits(data.Connector.KotlinClass + "MutationImpl");
  for (const OperationGroup& g : data.Groups) fits(data.Connector.KotlinClass + "Impl$" + g.Class, ".class");
  for (const OperationData& op : data.Operations) {
    fits(op.KotlinClass, kOperationClassFileSuffix);
    fits(op.KotlinClass + "Impl");
    for (const kotlinast::DataClassOrUnit* c : {&op.VariablesClassOrUnit, &op.DataClassOrUnit}) {
      if (c->DataClass) nested(op.KotlinClass, *c->DataClass);
    }
  }
  for (const kotlinast::DataClass& key : data.Keys) nested("", key);
  for (const kotlinast::EnumClass& e : data.Enums) fits(e.Name);
  return err;
}

// The package's top-level JVM classes: the connector's, each operation's
// with its Impl, keys, enums, EnumValue and its serializer when written,
// and the facade class of every file with top-level functions (its name and
// "Kt"). Two libraries in one package compile together only if these differ,
// but for EnumValue and its serializer, which are the same in every library
// of the package and are shared (kSharedHelpers).
std::vector<std::string> TopLevelClasses(const ConnectorRootData& data) {
  const std::string& conn = data.Connector.KotlinClass;
  std::vector<std::string> names = {conn, conn + "Kt", conn + "Impl", conn + "GeneratedQueryImpl",
                                    conn + "GeneratedMutationImpl"};
  for (const OperationData& op : data.Operations) {
    for (const char* suffix : {"", "Impl", "Kt"}) names.push_back(op.KotlinClass + suffix);
  }
  for (const kotlinast::DataClass& key : data.Keys) names.push_back(key.Name);
  for (const kotlinast::EnumClass& e : data.Enums) names.push_back(e.Name);
  if (data.HasEnumsNeedingValueSerializer()) {
    names.insert(names.end(), std::begin(kSharedHelpers), std::end(kSharedHelpers));
  }
  return names;
}

}  // namespace

base::Error Generator::Generate(const sdkmodel::ConnectorInfo& info, const sdkmodel::GeneratorConfig& config,
                                sdkmodel::Sink& sink) {
  BASE_ASSIGN_OR_RETURN(std::string folder, PackageFolder(info, config));
  BASE_RETURN_IF_ERROR(sink.Open(std::move(folder)));
  BASE_ASSIGN_OR_RETURN(ConnectorRootData data, NewConnectorRootData(info, config.Options()));
  BASE_RETURN_IF_ERROR(CheckClassFileNames(data));
  BASE_RETURN_IF_ERROR(CheckJvmLimits(data));
  sink.Declare("the Kotlin package " + data.KotlinPackage, TopLevelClasses(data));
  if (data.HasEnumsNeedingValueSerializer()) {
    std::vector<std::string> files;
    for (const char* helper : kSharedHelpers) files.push_back(std::string(helper) + ".kt");
    sink.Share({std::begin(kSharedHelpers), std::end(kSharedHelpers)}, std::move(files));
  }
  const std::string& conn = data.Connector.KotlinClass;
  // Every file promises that removing its marker line keeps it.
  sink.KeepUnmarked(".kt", std::string(templates::kGeneratedFileMarker));

  sink.WriteFile(conn + ".kt", templates::Connector(data));
  for (const OperationData& op : data.Operations) {
    const OperationRootData op_data{.KotlinPackage = data.KotlinPackage, .Connector = data.Connector, .Operation = &op};
    sink.WriteFile(op.KotlinClass + ".kt", templates::Operation(op_data));
  }
  sink.WriteFile(conn + "Keys.kt", templates::Keys(data));
  sink.WriteFile(conn + "Enums.kt", templates::Enums(data));
  if (data.HasEnumsNeedingValueSerializer()) {
    sink.WriteFile("EnumValue.kt", templates::EnumValue(data));
    sink.WriteFile("EnumValueSerializer.kt", templates::EnumValueSerializer(data));
  }
  sink.WriteFile("README.md", templates::Readme(data));
  return {};
}

}  // namespace tessaro::kotlingen
