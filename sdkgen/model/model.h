#pragma once

// The vocabulary of client-library generation: the model of one connector
// (ConnectorInfo with its operations, types and fields), the options of one
// generator run (GeneratorConfig), the interface every platform generator
// implements (CodeGenerator) and the write-only sink generators hand their
// files to (Sink).
//
// The connector parser (sdkgen/parser) builds one ConnectorInfo per connector;
// the driver (sdkgen) hands it, with one GeneratorConfig per configured
// library, to a fresh generator per run: one Generate call.
//
// Sharing: a ConnectorInfo owns every TypeInfo record of its model, and
// FieldInfo::TypeInfo, FullTypeInfo and TypeInfo::KeyTypeInfo point at those
// records. A type found by name is the Types entry of that name; a Partial
// type exists only where the field that selects it points at it. Every run
// of one connector reads the same model, so generators get it read-only and
// its pointers are to const records: a generator that renames what it
// reaches (the Dart generator) works on a Clone of its own. Pointers stay
// valid while the ConnectorInfo lives, also after it is moved.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "emulator/cli/config/config.h"
#include "lib/base/error.h"
#include "lib/base/format.h"
#include "lib/base/result.h"

namespace tessaro::sdkmodel {

// The kind of a TypeInfo.
enum class TypeKind {
  kComposite,     // object, interface, union and input object types
  kPartial,       // what one selection in an operation picks of a composite type
  kTypeKey,       // a table's key type, and every other scalar named "…_Key"
  kEnum,          // enum types
  kNativeScalar,  // ID, Int, String, Float, Boolean
  kCustomScalar,  // every other scalar
};
// "Composite", "Partial", "TypeKey", "Enum", "NativeScalar", "CustomScalar".
std::string_view KindName(TypeKind kind);
void GoFormat(base::Printer& p, TypeKind kind, const base::FormatSpec& spec);

// What an operation does. Each platform spells the kind in one switch of its
// own (no default), so a new kind is named by -Wswitch in every generator.
enum class OperationKind {
  kQuery,
  kMutation,
};
// The GraphQL keyword: "query", "mutation".
std::string_view OperationKindName(OperationKind kind);

// The scalars every schema has (the native five and those of the built-in
// source) that the generators give a type of the platform. Each platform maps
// them in one switch of its own, without a default, so a new scalar is named
// by -Wswitch in every generator.
enum class BuiltinScalar {
  kID,
  kString,
  kInt,
  kInt64,
  kFloat,
  kBoolean,
  kUUID,
  kTimestamp,
  kDate,
  kAny,
};
// The scalar named `name` ("ID", "String", "Int", "Int64", "Float",
// "Boolean", "UUID", "Timestamp", "Date", "Any"); nothing for any other name.
std::optional<BuiltinScalar> BuiltinScalarNamed(std::string_view name);

struct TypeInfo;

// One field, variable or enum value.
struct FieldInfo {
  // The name; for a selected field its alias when that differs from the name.
  std::string Name;
  // The named type inside list and non-null wrappers; for a selected field of
  // composite type the name of its Partial type.
  std::string TypeName;
  // The field's type: the Types entry of TypeName, or for a selected field of
  // composite type its Partial type; null for enum values.
  const sdkmodel::TypeInfo* TypeInfo = nullptr;
  // Selected fields only: the Types entry of the schema field's type (behind
  // the Partial type of a composite selection).
  const sdkmodel::TypeInfo* FullTypeInfo = nullptr;
  // The outer type is not non-null.
  bool IsNullable = false;
  // The outer type is a list of a named type (a list of lists is not).
  bool IsList = false;
  bool HasDefaultValue = false;
  // The schema field's description, or a variable's comment lines.
  std::string Description;

  bool IsValueOptional() const { return IsNullable || HasDefaultValue; }
  std::string UpperCamelCaseName() const;
};

struct TypeInfo {
  // For a Partial type, the composite type's name, followed by "." and the
  // alias when the selection is aliased.
  std::string Name;
  TypeKind Kind = TypeKind::kCustomScalar;
  // Of a schema type in definition order; of a key type its key fields after
  // expansion; of a Partial type the selected fields.
  std::vector<FieldInfo> Fields;
  // A table's key type; for a Partial type the key type of its composite
  // type; else null.
  const TypeInfo* KeyTypeInfo = nullptr;
  // A table: it has key fields. A Partial type: every key field of its type
  // is selected at its level under its own name.
  bool HasPrimaryKeyFields = false;
  // An enum's values: Name (the value) and TypeName "String" only.
  std::vector<FieldInfo> Values;
  // Defined by a built-in source (the prelude); false for synthesized key
  // types and Partial types.
  bool BuiltIn = false;
  // Not filled by the parser.
  std::string Description;

  bool IsTypeKey() const { return Kind == TypeKind::kTypeKey; }
  bool IsEnum() const { return Kind == TypeKind::kEnum; }
  bool HasFields() const { return !Fields.empty(); }
  std::string UpperCamelCaseName() const;
  std::string LowerCamelCaseName() const;
};

struct ServiceInfo {
  std::string APIVersion;  // the project's specVersion
  std::string ID;          // the project's serviceId
  std::string Location;    // the project's location
};

struct OperationInfo {
  std::string Name;
  OperationKind Kind = OperationKind::kQuery;
  // In declaration order, without those marked @redact or @retired and those
  // of an unsupported built-in enum type.
  std::vector<FieldInfo> Variables;
  // The selected root fields.
  std::vector<FieldInfo> Response;
  // The comment lines above the operation, each without its "#" and one
  // blank after it, joined by line feeds.
  std::string Description;

  std::string UpperCamelCaseName() const;
  std::string LowerCamelCaseName() const;
  // ListMovies of kind query: ListMoviesQuery and listMoviesQuery.
  std::string UpperCamelCaseNameWithKind() const;
  std::string LowerCamelCaseNameWithKind() const;
  bool IsQuery() const { return Kind == OperationKind::kQuery; }
  bool IsMutation() const { return Kind == OperationKind::kMutation; }
  bool HasVariables() const { return !Variables.empty(); }
  bool HasResponse() const { return !Response.empty(); }
};

// The client-library model of one connector. Move-only: it owns its types.
class ConnectorInfo {
 public:
  ConnectorInfo() = default;
  ConnectorInfo(ConnectorInfo&&) = default;
  ConnectorInfo& operator=(ConnectorInfo&&) = default;
  ConnectorInfo(const ConnectorInfo&) = delete;
  ConnectorInfo& operator=(const ConnectorInfo&) = delete;

  // The connector's connectorId.
  std::string ID;
  sdkmodel::ServiceInfo ServiceInfo;
  // Operations without @redact or @retired; in source order within a file.
  std::vector<OperationInfo> Operations;
  // The Types entry of every schema scalar named "…_Key", by name.
  std::vector<const TypeInfo*> KeyTypes;
  // The type of every operation variable of object, interface, union or
  // input object type, one per occurrence, over all operations.
  std::vector<const TypeInfo*> VariableTypes;
  // The supported built-in enums of the schema, by name.
  std::vector<const TypeInfo*> BuiltInEnums;
  // The enums that are not built in, by name.
  std::vector<const TypeInfo*> UserEnums;
  // Every type of the schema by name; a table's synthesized key type stands
  // under "<table>_Key" in place of the schema's scalar of that name.
  std::map<std::string, const TypeInfo*> Types;

  std::string UpperCamelCaseID() const;
  std::string LowerCamelCaseID() const;
  // New lists of the queries (mutations), in the order of Operations.
  std::vector<OperationInfo> FilterQueries() const;
  std::vector<OperationInfo> FilterMutations() const;

  // A new record owned by this model.
  TypeInfo* NewType(TypeInfo value);
  // The record `record` for writing: only the holder of the model itself
  // (the parser building it, a generator renaming its own Clone) writes, and
  // only into records this model owns; any other pointer is a broken
  // invariant.
  TypeInfo* Writable(const TypeInfo* record);
  // A deep copy: its own records, every pointer moved onto them, for a
  // generator that rewrites what it reaches without touching what other
  // runs read.
  ConnectorInfo Clone() const;

 private:
  std::vector<std::unique_ptr<TypeInfo>> owned_;
  std::unordered_set<const TypeInfo*> owned_set_;
};

// The options of one generator run: exactly one of the two records.
struct GeneratorConfig {
  std::optional<config::SDKOptions> SDKOptions;
  std::optional<config::LLMToolsOptions> LLMToolsOptions;

  // The held client-library options (package, react, …); an empty record
  // when the run is a tool-description run.
  const config::SDKOptions& Options() const;
  // outputDir of the held SDK options, else outputFile of the held tool
  // options, else empty.
  std::string OutputDir() const;
};

// The write-only sink of one generator run. Paths are relative to the run's
// output folder, written as joining names with "/" gives them; the empty
// path names the output path itself (a single-file output). Nothing reaches
// the disk until the driver's collector tree is flushed.
class Sink {
 public:
  virtual ~Sink() = default;
  // Places the run's files in `subfolder` of the configured output folder
  // (empty: the folder itself). A generator calls it once, when its options
  // are checked and before its first file; an error (the folder is not one
  // the run may write) ends the run and the generator returns it unchanged.
  virtual base::Error Open(std::string subfolder) = 0;
  // Asks for a folder to be created.
  virtual void MkdirAll(std::string folder) = 0;
  // Records a file; a later write of the same path replaces it.
  virtual void WriteFile(std::string path, std::string content) = 0;
  // Files ending in `ext` count as generated only while they hold the line
  // `marker`: in the output folder, one without it belongs to the user and is
  // neither deleted as obsolete nor rewritten. Sinks that never touch a disk
  // ignore it.
  virtual void KeepUnmarked(std::string /*ext*/, std::string /*marker*/) {}
  // For a single-file output: a file already at the output path counts as
  // generated only when `generated` says so of its content; any other stops
  // the run rather than being written over. Sinks that never touch a disk
  // ignore it.
  virtual void KeepUnrecognised(std::function<bool(std::string_view content)> /*generated*/) {}
  // The run declares `names` in `space`, a namespace that runs of other
  // connectors may share ("the Kotlin package com.example"): an application
  // using two libraries that declare one name in one space does not build,
  // so the driver refuses the two connectors. Sinks of one run ignore it.
  virtual void Declare(std::string /*space*/, std::vector<std::string> /*names*/) {}
  // Of the names declared, `names` are helpers that every run declaring
  // them in the space writes alike, in the files `paths` (Kotlin's
  // EnumValue.kt): two connectors' runs do not clash over them; the first
  // connector's runs that are written keep the files and the others leave
  // them out, so the space declares them once. Sinks of one run ignore it.
  virtual void Share(std::vector<std::string> /*names*/, std::vector<std::string> /*paths*/) {}
};

// A platform generator. The driver makes one per run.
class CodeGenerator {
 public:
  virtual ~CodeGenerator() = default;
  // Checks the options, opens the sink on the run's folder and renders the
  // library into it. An error before Open is the options' fault; after it,
  // the generation's.
  virtual base::Error Generate(const ConnectorInfo& info, const GeneratorConfig& config, Sink& sink) = 0;
};

// Upper and lower camel case, the one rule of every generated name: white
// space around the text dropped; "_", "-", blank, tab, line feed and carriage
// return are delimiters and dropped; the character after a delimiter upper,
// the first upper (lower); a character after a lower-case letter keeps its
// case, an upper-case letter between an upper-case one and a lower-case one
// keeps its case, every other is lowered; only A–Z and a–z change.
// movie_id → MovieId, getUserByID → GetUserById, SQLTable → SqlTable,
// user2Name → User2name.
std::string UpperCamelCase(std::string_view s);
std::string LowerCamelCase(std::string_view s);

}  // namespace tessaro::sdkmodel
