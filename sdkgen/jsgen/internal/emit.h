#pragma once

// The emitters of the JavaScript generator: the data every file is written
// from, and one function per named fragment. core.cc holds the shared
// fragments and the six core files, framework.cc the React and Quillon
// files, readme.cc and framework_readme.cc the READMEs.
//
// Notation in comments: {O} an operation's name, {N} and {n} its upper and
// lower camel case, {K} "Query" or "Mutation", {k} "query" or "mutation".

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/cli/config/config.h"
#include "sdkgen/jsgen/jsgen.h"
#include "sdkgen/model/code_writer.h"
#include "sdkgen/model/model.h"
#include "sdkgen/model/naming.h"

namespace tessaro::jsgen::internal {

using sdkmodel::CodeWriter;
using sdkmodel::FieldInfo;
using sdkmodel::OperationInfo;
using sdkmodel::TypeInfo;

// The module-level names of one operation, each claimed in the package's one
// scope of module-level names (the NameScope of MakeJSConnectorInfo, beside
// the enums and keys, past ReservedModuleNames).
struct JSOperationNames {
  std::string Fn;         // {n}: the action
  std::string Ref;        // {n}Ref: the reference function
  std::string Hook;       // use{N}
  std::string Injector;   // inject{N}
  std::string Data;       // {N}Data
  std::string Variables;  // {N}Variables
  std::string RefType;    // {N}Ref: the interface of the reference function
  std::string Args;       // {N}Args (Quillon)
  std::string Options;    // {N}Options (Quillon)
};

// The name an enum or key type is declared under, by its GraphQL name; a
// type missing here is declared under its GraphQL name.
using JSTypeNames = std::map<std::string, std::string, std::less<>>;
std::string JSTypeName(const JSTypeNames& names, std::string_view graphql);

// What every file is written from.
struct JSConnectorInfo {
  // ID, ServiceInfo and Operations of the connector.
  const sdkmodel::ConnectorInfo* Connector = nullptr;
  // The generator's own type map: {N}Data and {N}Variables of every
  // operation and a copy of every key type, iterated in byte order of names.
  std::map<std::string, const TypeInfo*> Types;
  const config::SDKOptions* Options = nullptr;
  jsgen::OperationsUsed OperationsUsed;
  // The string aliases every package declares.
  std::vector<std::string> ExtraStrTypes;
  // The enums the declared types name: built-in ones, then the user's, each
  // by name.
  std::vector<const TypeInfo*> Enums;
  // The records Types points at.
  std::vector<std::unique_ptr<TypeInfo>> owned;
  // The declared names of the enums and key types.
  JSTypeNames TypeNames;
  // The names of each operation, by operation name.
  std::map<std::string, JSOperationNames, std::less<>> OperationNames;

  const std::vector<OperationInfo>& Operations() const { return Connector->Operations; }
};

// Builds the type map and the used enums of `info`.
JSConnectorInfo MakeJSConnectorInfo(const sdkmodel::ConnectorInfo& info, const config::SDKOptions& options);

// How the package names an operation kind: the word ("query"), the name
// part of its functions and types ("Query": executeQuery, QueryRef) and the
// README's title ("Queries").
struct JSKind {
  std::string_view Word;
  std::string_view Class;
  std::string_view Title;
};
JSKind JSKindOf(sdkmodel::OperationKind kind);

// One operation with its two generated types.
struct OperationWithTypes {
  const OperationInfo* Operation = nullptr;
  // {N}Data, when the operation has response fields.
  const TypeInfo* ResponseType = nullptr;
  // {N}Variables, when it has variables.
  const TypeInfo* VariablesType = nullptr;
  // What the package declares for it.
  const JSOperationNames* Names = nullptr;
  const JSTypeNames* TypeNames = nullptr;

  // The camel case of the operation's name, for the README's local names.
  std::string UpperName() const { return Operation->UpperCamelCaseName(); }
  std::string LowerName() const { return Operation->LowerCamelCaseName(); }
  // "Query" or "Mutation".
  std::string K() const { return std::string(JSKindOf(Operation->Kind).Class); }
  bool HasVariables() const { return VariablesType != nullptr; }
  // Variables present and every one optional.
  bool AllOptional() const { return VariablesType != nullptr && IsAllOptional(*VariablesType); }
  // "{N}Variables", or "undefined" without variables.
  std::string VariablesOrUndefined() const { return HasVariables() ? Names->Variables : "undefined"; }
};

OperationWithTypes GetOperationWithTypes(const OperationInfo& op, const JSConnectorInfo& data);

// FrameworkImportsJS and FrameworkImportsTS over the names the package
// declares: each operation's reference function; its {N}Data and
// {N}Variables.
std::string FrameworkImportsJS(const JSConnectorInfo& data);
std::string FrameworkImportsTS(const JSConnectorInfo& data);


// Text in a single-quoted JavaScript string literal (`'` and `\` escaped;
// ids are plain in practice, so the text is the id itself).
std::string JSString(std::string_view text);
// Anchors of README headings: the ASCII letters lowered (operation names
// are GraphQL names).
std::string ToLowerCase(std::string_view text);

// ---- shared fragments (core.cc) ----
// The connector configuration object literal, `prefix` before its "{".
void ConnectorConfig(CodeWriter& w, const JSConnectorInfo& data, std::string_view prefix);
// An enum declared under `name`; its values as written, which are its wire
// texts too.
void JavaScriptEnumDefinition(CodeWriter& w, const TypeInfo& e, std::string_view name, std::string_view prefix);
void TypeScriptEnumDefinition(CodeWriter& w, const TypeInfo& e, std::string_view name, std::string_view prefix);
// One line per field at `level`, inline object types for object fields;
// enums and key types named by `types`.
void TypeFields(CodeWriter& w, const std::vector<FieldInfo>& fields, int level, const JSTypeNames& types);
void TypeInterface(CodeWriter& w, std::string_view name, const TypeInfo& type, const JSTypeNames& types);
// "(dc: Tessaro, vars: {N}Variables): {K}Ref<{N}Data, {N}Variables>;"
std::string OperationRefFuncSignature(const OperationWithTypes& op, bool with_instance);
// "{n}(…): {K}Promise<{N}Data, {N}Variables>;"
std::string OperationActFuncSignature(const OperationWithTypes& op, bool with_instance);
void GetRefFn(CodeWriter& w, const OperationWithTypes& op, std::string_view prefix);
void GetActFn(CodeWriter& w, const OperationWithTypes& op, std::string_view prefix, std::string_view suffix);
// The {N}Ref interface of index.d.ts.
void RefInterface(CodeWriter& w, const OperationWithTypes& op, bool without_instance, bool with_instance);
// README examples: "const {n}Vars: {N}Variables = {" … "};" and "{ a: ..., }".
void OperationVariablesMultilineExample(CodeWriter& w, const OperationWithTypes& op);
std::string OperationVariablesInlineExample(const OperationWithTypes& op);

// ---- React and Quillon fragments (framework.cc) ----
std::string QueryHookFuncSignature(const OperationWithTypes& op, bool with_instance);
std::string MutationHookFuncSignature(const OperationWithTypes& op, bool with_instance);
void queryHook(CodeWriter& w, const OperationWithTypes& op, std::string_view prefix, std::string_view suffix);
void mutationHook(CodeWriter& w, const OperationWithTypes& op, std::string_view prefix, std::string_view suffix);
void QueryInjectorOptionsAndVariablesType(CodeWriter& w, const OperationWithTypes& op);
std::string QueryInjectorFuncSignature(const OperationWithTypes& op);
void MutationInjectorOptionsType(CodeWriter& w, const OperationWithTypes& op);
std::string MutationInjectorFuncSignature(const OperationWithTypes& op);
void queryInjector(CodeWriter& w, const OperationWithTypes& op, std::string_view prefix, std::string_view suffix);
void mutationInjector(CodeWriter& w, const OperationWithTypes& op, std::string_view prefix, std::string_view suffix);

// ---- files ----
std::string IndexDTS(const JSConnectorInfo& data);
std::string IndexCJS(const JSConnectorInfo& data);
std::string IndexESM(const JSConnectorInfo& data);
std::string PackageJSON(const JSConnectorInfo& data);
std::string ReadMe(const JSConnectorInfo& data);

std::string ReactIndexDTS(const JSConnectorInfo& data);
std::string ReactIndexCJS(const JSConnectorInfo& data);
std::string ReactIndexESM(const JSConnectorInfo& data);
std::string ReactPackageJSON(const JSConnectorInfo& data);
std::string ReactReadMe(const JSConnectorInfo& data);

std::string QuillonIndexDTS(const JSConnectorInfo& data);
std::string QuillonIndexCJS(const JSConnectorInfo& data);
std::string QuillonIndexESM(const JSConnectorInfo& data);
std::string QuillonPackageJSON(const JSConnectorInfo& data);
std::string QuillonReadMe(const JSConnectorInfo& data);

// `{"type":"module"}`, no line feed: every esm folder's package.json.
inline constexpr std::string_view kESMPackageJSON = R"({"type":"module"})";

// README pieces the three READMEs share (readme.cc).
// The heading "Accessing the connector" and what a connector is.
void ConnectorIntro(CodeWriter& w, const JSConnectorInfo& data);
// ConnectorIntro, then how to get an instance and connect it to the emulator.
void AccessingTheConnector(CodeWriter& w, const JSConnectorInfo& data);
void VariablesSection(CodeWriter& w, const OperationWithTypes& op, std::string_view what, std::string_view where);
// Where the product documentation lives, for README links.
inline constexpr std::string_view kDocs = "https://tessaro.example/docs";

}  // namespace tessaro::jsgen::internal
