#pragma once

// Project configuration: a project is a folder holding tessaro.yaml, one folder
// per connector holding connector.yaml, and .gql files below the schema folder
// and each connector folder. Load finds the project from any folder inside it,
// reads and checks both kinds of file and collects the .gql sources.
//
// Keys of both files are case-sensitive YAML mapping keys; keys not listed
// here are ignored, and nothing fills defaults: a missing key is the empty
// text, false, an empty list or an absent block.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engineapi/env/env.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/engineapi/source/source.h"
#include "lib/base/flag.h"
#include "lib/base/result.h"

namespace YAML {
class Node;
}  // namespace YAML

namespace tessaro::config {

inline constexpr char kTessaroYAML[] = "tessaro.yaml";
inline constexpr char kConnectorYAML[] = "connector.yaml";

struct Quenta {
  std::string InstanceID;  // instanceId

  friend bool operator==(const Quenta&, const Quenta&) = default;
};

struct Postgresql {
  std::string Database;                  // database
  std::optional<config::Quenta> Quenta;  // quenta
  // "STRICT" or "COMPATIBLE" once validated; kept as written so that the
  // check can name a wrong spelling.
  std::string SchemaValidation;  // schemaValidation

  friend bool operator==(const Postgresql&, const Postgresql&) = default;
};

struct HTTPGraphQL {
  std::string URI;      // uri
  std::string Timeout;  // timeout, a duration such as "10s"

  friend bool operator==(const HTTPGraphQL&, const HTTPGraphQL&) = default;
};

struct Datasource {
  std::optional<config::Postgresql> Postgresql;    // postgresql
  std::optional<config::HTTPGraphQL> HTTPGraphQL;  // httpGraphql

  friend bool operator==(const Datasource&, const Datasource&) = default;
};

struct Schema {
  // Folder of the schema's .gql files, relative to the project folder; empty
  // is the project folder itself.
  std::string Source;                            // source
  std::optional<config::Datasource> Datasource;  // datasource
  std::string ID;                                // id; empty or "main" is the main schema

  friend bool operator==(const Schema&, const Schema&) = default;
};

// tessaro.yaml.
struct TessaroConfig {
  std::string SpecVersion;               // specVersion
  std::string ServiceID;                 // serviceId
  std::string Location;                  // location (required)
  std::optional<config::Schema> Schema;  // schema
  // Several schemas; only accepted while the preview flag webhooks is set.
  std::vector<config::Schema> Schemas;  // schemas
  // Connector folders relative to the project folder, in load order.
  std::vector<std::string> ConnectorDirs;  // connectorDirs

  friend bool operator==(const TessaroConfig&, const TessaroConfig&) = default;
};

struct SDKOptions {
  std::string OutputDir;                     // outputDir
  std::string Package;                       // package
  std::string PackageJSONDir;                // packageJsonDir
  bool React = false;                        // react
  bool Quillon = false;                      // quillon
  std::string CoreSdkPackageLocation;        // coreSdkPackageLocation
  std::string CoreSdkPackageMinimumVersion;  // coreSdkPackageMinimumVersion
  std::string SwiftToolsVersion;             // swiftToolsVersion
  std::string ObservablePublisher;           // observablePublisher
  std::string KotlinDateClass;               // kotlinDateClass

  // Clears output_dir, package, package_json_dir, react and quillon and binds
  // them to flags of those names on `flags`.
  void SetFlags(base::FlagSet& flags);

  friend bool operator==(const SDKOptions&, const SDKOptions&) = default;
};

// In YAML either one SDKOptions block or a list of them.
using SDKOptionsList = std::vector<SDKOptions>;

// Decodes `node` as a list of blocks and, separately, as one block: the list
// when that works, else a list of the one block, else the error
// "failed to unmarshal SDKOptionsList: %w, as list: %w".
base::Result<SDKOptionsList> DecodeSDKOptionsList(const YAML::Node& node);

struct LLMToolsOptions {
  std::string OutputFile;  // outputFile

  friend bool operator==(const LLMToolsOptions&, const LLMToolsOptions&) = default;
};

// A client-library platform: "javascript", "dart", "kotlin" or "swift".
using Platform = std::string;
inline constexpr std::string_view kJavascript = "javascript";
inline constexpr std::string_view kDart = "dart";
inline constexpr std::string_view kKotlin = "kotlin";
inline constexpr std::string_view kSwift = "swift";

struct GenerateConfig {
  SDKOptionsList JavascriptSdk;             // javascriptSdk
  SDKOptionsList KotlinSdk;                 // kotlinSdk
  SDKOptionsList SwiftSdk;                  // swiftSdk
  SDKOptionsList DartSdk;                   // dartSdk
  std::optional<LLMToolsOptions> LlmTools;  // llmTools

  // The list of `platform`; empty for any other text.
  SDKOptionsList Get(std::string_view platform) const;

  friend bool operator==(const GenerateConfig&, const GenerateConfig&) = default;
};

// The options of one platform as the only entry; fails for an empty or
// unknown platform name (lower case exactly).
base::Result<GenerateConfig> NewGenerateConfig(std::string_view platform, SDKOptionsList options);

// connector.yaml.
struct ConnectorConfig {
  std::string ConnectorID;                 // connectorId
  std::string AuthMode;                    // authMode; carried, not acted on
  std::optional<GenerateConfig> Generate;  // generate

  friend bool operator==(const ConnectorConfig&, const ConnectorConfig&) = default;
};

struct Connector : ConnectorConfig {
  // The folder as written in connectorDirs.
  std::string Source;
  // Its .gql files; absent when they were not collected.
  std::optional<source::Sources> Files;

  friend bool operator==(const Connector&, const Connector&) = default;
};

// A loaded project.
struct Config : TessaroConfig {
  // The absolute project folder, the one holding tessaro.yaml.
  std::string Path;
  // The main schema's files; absent without a main schema.
  std::optional<source::Sources> MainSchemaFiles;
  // The files of the other entries of schemas, by schema id.
  std::map<std::string, source::Sources> AuxSchemaFiles;
  // In connectorDirs order.
  std::vector<Connector> Connectors;
  // When a command generates only some of the connectors (-connector_id):
  // every connector of the project as configured, in connectorDirs order,
  // without its files. Generation compares the places of the others'
  // outputs with its own as a run of every connector does. Empty otherwise.
  std::vector<Connector> ProjectConnectors;

  // The main schema's files and each connector's files under its id (a later
  // connector with the same id replaces an earlier one).
  source::Service Sources() const;
  // Takes the schema set and each connector's set (by id; absent when the
  // service has none) from `service`.
  void UpdateSources(const source::Service& service);
  // schemaValidation of the schema block's postgresql block; UNSET when a
  // block is missing.
  engineenv::SchemaValidationMode SchemaValidationMode() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// Whether a file of this name in a schema or connector folder (at any depth)
// is loaded as one of the project's sources: a .gql file.
bool IsSourceFileName(std::string_view name);

// The project folder around `dir`: the folder itself or the nearest of its
// ancestors that holds tessaro.yaml, as an absolute path. An empty `dir` is
// the working folder.
base::Result<std::string> FindProject(std::string_view dir);
// Loads the project around `dir` (FindProject) with the process's explicit
// preview flags (TESSARO_PREVIEW).
base::Result<Config> Load(std::string_view dir);
// The same with the explicit preview flags given; null means none.
base::Result<Config> LoadWithPreviews(std::string_view dir, const preview::Flags* previews);

// Decoders of the two files' texts; errors come from the YAML reader.
base::Result<TessaroConfig> ParseTessaroConfig(std::string_view text);
base::Result<ConnectorConfig> ParseConnectorConfig(std::string_view text);

}  // namespace tessaro::config
