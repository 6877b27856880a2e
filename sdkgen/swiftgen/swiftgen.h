#pragma once

// The Swift client-library generator: one connector's model becomes a Swift
// package for Apple platforms.
//
//   swiftgen::Generator g;
//   BASE_RETURN_IF_ERROR(g.Generate(info, config, sink));  // subfolder: the
//   package name
//
// Files (paths relative to the package folder, which is the configured output
// folder joined with the package name): Package.swift, then
// Sources/<U>Client.swift, Sources/<U>Keys.swift, Sources/<U>Operations.swift
// (U the upper camel case of the connector id) and README.md. The package is
// a typed layer over the client library "tessaro-ios-sdk" (module
// CorvaneTessaro): a connector class with one operation object per
// operation, key structs, enums, and per operation its Variables and Data
// structs with `ref` and `execute`.
//
// Every file is written by C++ emitters (one function per named fragment),
// all of them before anything reaches the collector; nothing is interpreted
// at run time, so rendering itself cannot fail. An input type that contains
// itself is declared once where it is visible instead of being expanded
// forever, and nullable key fields are optional values encoded with `if let`.
//
// Names follow Swift's scopes, each modelled once as a NameScope that
// holds what the scope declares and what its code refers to unqualified:
//
//   module (SwiftNames::TopLevel, NamesOf): the connector's class, each
//     operation's class, the enums, the key types and the input types are
//     claimed against the platform and client-library types the code names
//     (String, Hasher, Tessaro, CodecHelper, …), the words Swift reads as a
//     type (Type, Protocol, Self), and what the generated types declare
//     inside themselves (CodingKeys, RawValue, Data, Variables, Ref,
//     OperationName, Identifiable's ID, _UNKNOWN): a user's type of such a
//     name would be hidden inside them, so it is claimed and gets "_".
//   a struct's members (MemberNames): its fields, with the parameters and
//     locals of its initializer, coding, hashing and (for Variables) `ref`
//     and `execute`, which are named like the fields. The scope starts from
//     the module's, as the struct's code names the module's types (a key
//     type in the key helper, CodecHelper, the operation's class in `ref`),
//     and takes what the struct and its functions declare beside the fields
//     (coding keys, key helper, `id`, container, hasher, optionalVars,
//     variables, `_title`, the storage of an optional variable `title`).
//   nested response structs (ResponseStructNames): the module's names, the
//     enclosing structs and the siblings before each.
//   an enum's cases (CaseNames): the module's names (its code names String
//     and the enum itself) and its members (rawValue, hashValue, a coding
//     key's stringValue and intValue).
//   the connector's class (NamesOf): one property per operation beside the
//     module's names, whose classes its initializer calls.
//
// A name its scope has gets "_" appended until it is free, and only the
// identifier changes: coding keys keep the JSON key (`case id_ = "id"`),
// enum cases their GraphQL value as raw value. A nested response struct whose
// table's name an enclosing or earlier sibling struct has is named after its
// field first (MovieSequelOf). Every rename appends to the name being
// claimed, so each ends. The connector's class and file names are the camel
// case of its id, characters no Swift name holds separating words, "_"
// before a leading digit; a field or variable that is a keyword stands in
// backticks.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "sdkgen/model/model.h"
#include "sdkgen/model/naming.h"

namespace tessaro::swiftgen {

// What Package.swift declares.
struct PackageDescriptor {
  std::string ToolsVersion;
  // The package name, also its library product, target and folder.
  std::string Name;
  // The module of its target (SwiftModuleName), which users import.
  std::string Module;
  // A URL or local path of the client library package, and its minimum version.
  std::string CoreSDKPackageLocation;
  std::string CoreSDKPackageVersion;
  // "ios", "macos", "watchos", "tvos" → ".v17", …
  std::map<std::string, std::string> MinimumPlatformVersions;

  // True unless the location begins with "https://" (an "http://" address
  // counts as a path too).
  bool IsCoreSDKPackageLocationLocal() const;
};

// One file of the package: which emitter writes it, where, and its text.
struct GeneratedFile {
  std::string TemplateName;
  std::string OutputPath;
  std::string GeneratedData;
};

// The Swift names of one operation.
struct SwiftOperationNames {
  std::string Class;  // ON: ListMoviesQuery
  std::string Var;    // OV: listMoviesQuery, the connector's property
};

// The names the package declares at the top level and in the connector's
// class.
struct SwiftNames {
  // CN, VN and the stem of the source files (U).
  std::string ConnectorClass;
  std::string ConnectorVar;
  std::string FileStem;
  // By operation name.
  std::map<std::string, SwiftOperationNames, std::less<>> Operations;
  // GraphQL name of an enum, key type or input type → its Swift type.
  std::map<std::string, std::string, std::less<>> Types;
  // Every name of the module scope: those reserved (what the code names
  // and what its types declare inside them) and those claimed above. Each
  // scope inside a type starts from it.
  sdkmodel::NameScope TopLevel;

  // The Swift type of a GraphQL type name: a declared type's name, else
  // GQLTypeToSwiftType with "_" before a leading digit.
  std::string Type(std::string_view graphql) const;
  const SwiftOperationNames& Of(const sdkmodel::OperationInfo& op) const;
};

// The client library's public repository, when the options name none.
inline constexpr std::string_view kDefaultCoreSDKPackageLocation = "https://tessaro.example/tessaro-ios-sdk";

class Generator final : public sdkmodel::CodeGenerator {
 public:
  // Needs a package name that is one folder name; it is the run's
  // subfolder. Renders every file, then writes them in order; nothing is
  // written when any file fails.
  base::Error Generate(const sdkmodel::ConnectorInfo& info, const sdkmodel::GeneratorConfig& config,
                       sdkmodel::Sink& sink) override;

  // What the emitters read: the connector, the package, and the names below.
  const sdkmodel::ConnectorInfo& ConnectorInfo() const { return *info_; }
  const PackageDescriptor& PackageDesc() const { return package_desc_; }
  const std::vector<GeneratedFile>& GeneratedFiles() const { return generated_files_; }

  const SwiftNames& Names() const { return names_; }

  // Upper (lower) camel case of the connector id + "Connector".
  std::string ConnectorClientClassName() const { return names_.ConnectorClass; }
  std::string ConnectorClientVarName() const { return names_.ConnectorVar; }
  // The observablePublisher option when it is "observableMacro" or
  // "observableObject", else "observableMacro".
  std::string SwiftObservablePublisher() const;
  // "QueryRefObservableObject" for "observableObject", else
  // "QueryRefObservation".
  std::string SwiftObservableClassName() const;
  bool IsObservableObject() const;

 private:
  void setupPackageFolder();
  void renderTemplates();
  void writeGeneratedFiles(sdkmodel::Sink& sink) const;

  const sdkmodel::ConnectorInfo* info_ = nullptr;
  config::SDKOptions config_;
  PackageDescriptor package_desc_;
  std::vector<GeneratedFile> generated_files_;
  SwiftNames names_;
};

// The helpers the emitters share, named as the generated text's vocabulary.

// The Swift type of a GraphQL type name: Int, Double, Bool, String, Int64,
// UUID, Timestamp, LocalDate, AnyValue for the nine scalars; any other name
// with "." replaced by "_", in upper camel case (ID → Id, Movie.favorite →
// MovieFavorite, Movie_Key → MovieKey).
std::string GQLTypeToSwiftType(std::string_view name);
// The module SwiftPM makes of a target named `package`: "_" for each
// character no identifier holds ("-", "."), "_" before a leading digit.
std::string SwiftModuleName(std::string_view package);
// Nullable or defaulted.
bool IsFieldOptional(const sdkmodel::FieldInfo& field);
std::vector<sdkmodel::FieldInfo> FilterRequiredFields(const std::vector<sdkmodel::FieldInfo>& fields);
std::vector<sdkmodel::FieldInfo> FilterOptionalFields(const std::vector<sdkmodel::FieldInfo>& fields);
bool HasRequiredFields(const std::vector<sdkmodel::FieldInfo>& fields);
bool HasOptionalFields(const std::vector<sdkmodel::FieldInfo>& fields);
// No field of the key type is named "id" (so a response struct must say
// what identifies it).
bool IsMissingIdentifiableSupport(const sdkmodel::TypeInfo& key);

}  // namespace tessaro::swiftgen
