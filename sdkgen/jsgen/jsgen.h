#pragma once

// The JavaScript client-library generator: one connector's model becomes an
// npm package with CommonJS and ES-module JavaScript and TypeScript
// declarations, plus React hooks (react/) and Quillon injectors (quillon/)
// when the options ask for them.
//
//   jsgen::Generator g;
//   BASE_RETURN_IF_ERROR(g.Generate(info, config, sink));  // needs `package`
//
// Files (paths relative to the output folder): index.d.ts, index.cjs.js,
// esm/index.esm.js, esm/package.json, package.json, README.md; with React
// the same six under react/ (react/esm/…); with Quillon under quillon/. The
// package is a thin typed layer over the client library "corvane": each
// operation gets a reference function ({n}Ref) and an action ({n}); hooks and
// injectors hand the reference to the TanStack bindings.
//
// Every file is written by C++ emitters (one function per named fragment);
// nothing is interpreted at run time, so rendering itself cannot fail. The
// generated TypeScript type-checks: enums reached anywhere in the declared
// types are declared, and an input type that contains itself is typed
// `unknown` where it recurs instead of being expanded forever.
//
// Module-level names: the modules of the package share one scope, which
// holds the reserved words of JavaScript and the primitive types of
// TypeScript, the globals the code uses (undefined, require, exports, …) and
// every name the modules import or declare themselves. The enums and key
// types are claimed in it, a name already taken getting "_" appended; then
// each operation's names, which all come from one base {n} ({n}, {n}Ref,
// use{N}, inject{N}, {N}Data, {N}Variables, {N}Ref, {N}Args, {N}Options, {N}
// being {n} with its first letter upper): while one of them is taken, the
// base gets "_" appended (an operation ExecuteQuery is executeQuery_ with
// executeQuery_Ref, Delete is delete_), and a base that would start with a
// digit gets "_" in front. Field names, enum values and the names in strings
// (operation names, JSON keys) stay as written.

#include <map>
#include <string>
#include <vector>

#include "emulator/cli/config/config.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "sdkgen/model/model.h"

namespace tessaro::jsgen {

class Generator final : public sdkmodel::CodeGenerator {
 public:
  // Fails without a package name; the package goes straight into the
  // configured folder (no subfolder). Writes every file of the package.
  base::Error Generate(const sdkmodel::ConnectorInfo& info, const sdkmodel::GeneratorConfig& config,
                       sdkmodel::Sink& sink) override;
};

// Which kinds of operation a connector has.
struct OperationsUsed {
  bool Query = false;
  bool Mutation = false;
};

// The helpers the emitters share, named as the generated text's vocabulary.

// The TypeScript type of a field ("number[] | null;", with its ";"), or empty
// when the caller writes an inline object type instead (ID, other scalars,
// object types and selections). Enums and key types are named by their
// declared names in `type_names` (GraphQL name → declared name) where they
// stand there.
std::string GetTypeName(const sdkmodel::FieldInfo& field,
                        const std::map<std::string, std::string, std::less<>>* type_names = nullptr);
// Every field nullable or defaulted; true without fields.
bool IsAllOptional(const sdkmodel::TypeInfo& type);
// "queryRef, executeQuery" and/or "mutationRef, executeMutation".
std::string ImportsJS(OperationsUsed used);
// "ConnectorConfig", then "Tessaro", "QueryRef, QueryPromise",
// "MutationRef, MutationPromise" as the operations need them.
std::string ImportsTS(OperationsUsed used);
// "{n}Ref" of each operation.
std::string FrameworkImportsJS(const std::vector<sdkmodel::OperationInfo>& ops);
// "{N}Data" and, when it has variables, "{N}Variables" of each operation.
std::string FrameworkImportsTS(const std::vector<sdkmodel::OperationInfo>& ops);
// The names each framework's binding imports ("react" or "quillon"; empty
// for any other).
std::string TanstackQueryCorvaneImportsJS(OperationsUsed used, std::string_view framework);
std::string TanstackQueryCorvaneImportsTS(OperationsUsed used, std::string_view framework);
std::string TanstackQueryImportsTS(OperationsUsed used, std::string_view framework);
// The last element of a path, trailing separators ignored; "." when empty.
std::string GetFilepathBase(std::string_view path);
// The "corvane" versions the generated package accepts.
std::string CompatibleCorvaneVersion(const config::SDKOptions& options);

}  // namespace tessaro::jsgen
