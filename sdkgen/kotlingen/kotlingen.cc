#include "sdkgen/kotlingen/kotlingen.h"

#include "lib/base/format.h"
#include "lib/base/strcase.h"
#include "lib/base/strings.h"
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

}  // namespace

base::Error Generator::Generate(const sdkmodel::ConnectorInfo& info, const sdkmodel::GeneratorConfig& config,
                                sdkmodel::Sink& sink) {
  BASE_ASSIGN_OR_RETURN(std::string folder, PackageFolder(info, config));
  BASE_RETURN_IF_ERROR(sink.Open(std::move(folder)));
  BASE_ASSIGN_OR_RETURN(ConnectorRootData data, NewConnectorRootData(info, config.Options()));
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
