/*
 * Writes a connector's JavaScript SDK: the core package, plus a React and a Quillon package when
 * the options ask for them. Generate refuses an unusable package name first, then
 * MakeJSConnectorInfo claims the module-level names in one scope, builds the type records and
 * picks out the enums in use. Each emitter in the file table reads that one record and returns the
 * whole text of a file, which goes to the sink. The names are claimed before the type records are
 * built, because the records are keyed by the claimed names. GetOperationWithTypes later joins an
 * operation with its names and types through the same keys.
 */
#include "sdkgen/jsgen/jsgen.h"

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "lib/base/exit.h"
#include "lib/base/format.h"
#include "sdkgen/jsgen/internal/emit.h"

namespace tessaro::jsgen {

using sdkmodel::FieldInfo;
using sdkmodel::OperationInfo;
using sdkmodel::TypeInfo;
using sdkmodel::TypeKind;

namespace {

// The separator goes in front of a part once the text is non-empty, so {"a", "b"} gives "a, b" and
// an empty list gives "", with no trailing comma to strip.
std::string JoinComma(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

namespace {

// The TypeScript type of a built-in scalar; none for ID, which the package
// does not declare.
std::optional<std::string_view> TSScalar(sdkmodel::BuiltinScalar scalar) {
  switch (scalar) {
    case sdkmodel::BuiltinScalar::kInt:
    case sdkmodel::BuiltinScalar::kFloat:
      return "number";
    case sdkmodel::BuiltinScalar::kAny:
      return "unknown";
    case sdkmodel::BuiltinScalar::kString:
      return "string";
    case sdkmodel::BuiltinScalar::kBoolean:
      return "boolean";
    // This alias and the three below must match ExtraStrTypes in MakeJSConnectorInfo, which lists
    // the aliases a package declares, and ReservedModuleNames, which keeps enums, key types and
    // operations from taking the same names.
    case sdkmodel::BuiltinScalar::kUUID:
      return "UUIDString";
    // Text, because a JavaScript number holds integers exactly only up to 2^53: 9007199254740993
    // would turn into 9007199254740992.
    case sdkmodel::BuiltinScalar::kInt64:
      return "Int64String";
    case sdkmodel::BuiltinScalar::kTimestamp:
      return "TimestampString";
    case sdkmodel::BuiltinScalar::kDate:
      return "DateString";
    case sdkmodel::BuiltinScalar::kID:
      break;
  }
  return std::nullopt;
}

}  // namespace

// The result carries its closing ";". It is empty when there is no single name to give: a field
// without a type, an ID, or an object type whose fields have to be expanded. ScanEnums relies on
// that to decide which types to enter. Without `type_names`, enums and key types keep their
// GraphQL names.
std::string GetTypeName(const FieldInfo& field, const std::map<std::string, std::string, std::less<>>* type_names) {
  const TypeInfo* t = field.TypeInfo;
  if (t == nullptr) return "";
  const std::string& name = t->Name;
  const std::optional<sdkmodel::BuiltinScalar> scalar = sdkmodel::BuiltinScalarNamed(name);
  // Numbers and Any are named as such even for an enum of that name; every
  // other enum is named by itself.
  const bool numeric_or_any =
      scalar && (*scalar == sdkmodel::BuiltinScalar::kInt || *scalar == sdkmodel::BuiltinScalar::kFloat ||
                 *scalar == sdkmodel::BuiltinScalar::kAny);
  auto declared = [&](const std::string& graphql) {
    return type_names == nullptr ? graphql : internal::JSTypeName(*type_names, graphql);
  };
  std::string ts;
  // The kind is tested before the scalar mapping, so a key type named like a built-in scalar still
  // gets its declared name. A key type is looked up by the field's TypeName, an enum by the name
  // of its own record.
  if (t->Kind == TypeKind::kTypeKey) {
    ts = declared(field.TypeName);
  } else if (t->Kind == TypeKind::kEnum && !numeric_or_any) {
    ts = declared(name);
  } else if (std::optional<std::string_view> mapped = scalar ? TSScalar(*scalar) : std::nullopt) {
    ts = *mapped;
  } else {
    return "";
  }
  // The list suffix comes before the null part: a nullable list of strings gives "string[] |
  // null;", where null stands for the whole list and not for an element.
  if (field.IsList) ts += "[]";
  if (field.IsNullable) ts += " | null";
  return ts + ";";
}

// True for a type without fields too. OperationWithTypes::AllOptional therefore tests for a
// variables type first, so an operation without variables does not count as one whose variables
// are all optional.
bool IsAllOptional(const TypeInfo& type) {
  for (const auto& f : type.Fields) {
    if (!f.IsValueOptional()) return false;
  }
  return true;
}

std::string ImportsJS(OperationsUsed used) {
  std::vector<std::string> parts;
  if (used.Query) parts.push_back("queryRef, executeQuery");
  if (used.Mutation) parts.push_back("mutationRef, executeMutation");
  return JoinComma(parts);
}

// ConnectorConfig is named even for a connector without operations; Tessaro is added once when
// either kind is used. Queries alone give "ConnectorConfig, Tessaro, QueryRef, QueryPromise".
std::string ImportsTS(OperationsUsed used) {
  std::vector<std::string> parts{"ConnectorConfig"};
  if (used.Query || used.Mutation) parts.push_back("Tessaro");
  if (used.Query) parts.push_back("QueryRef, QueryPromise");
  if (used.Mutation) parts.push_back("MutationRef, MutationPromise");
  return JoinComma(parts);
}

// Spells the names straight from the operation's camel case. The overload in `internal` reads the
// claimed names instead, and the two differ once a clash has changed an operation's base name.
std::string FrameworkImportsJS(const std::vector<OperationInfo>& ops) {
  std::vector<std::string> parts;
  for (const auto& op : ops) parts.push_back(op.LowerCamelCaseName() + "Ref");
  return JoinComma(parts);
}

std::string FrameworkImportsTS(const std::vector<OperationInfo>& ops) {
  std::vector<std::string> parts;
  for (const auto& op : ops) {
    parts.push_back(op.UpperCamelCaseName() + "Data");
    if (op.HasVariables()) parts.push_back(op.UpperCamelCaseName() + "Variables");
  }
  return JoinComma(parts);
}

std::string TanstackQueryCorvaneImportsJS(OperationsUsed used, std::string_view framework) {
  std::vector<std::string> parts;
  if (framework == "react") {
    if (used.Query) parts.push_back("useTessaroQuery");
    if (used.Mutation) parts.push_back("useTessaroMutation");
    // Needed whatever the operation kinds, so the React list is never empty, while the Quillon
    // list is empty for a connector without operations.
    parts.push_back("validateReactArgs");
  } else if (framework == "quillon") {
    if (used.Query) parts.push_back("injectTessaroQuery");
    if (used.Mutation) parts.push_back("injectTessaroMutation");
  }
  return JoinComma(parts);
}

// A name added to these import lists belongs in ReservedModuleNames as well, or an operation could
// be given the same name and clash with the import. A framework other than "react" or "quillon"
// yields an empty string.
std::string TanstackQueryCorvaneImportsTS(OperationsUsed used, std::string_view framework) {
  std::vector<std::string> parts;
  if (framework == "react") {
    if (used.Query) parts.push_back("UseTessaroQueryResult, useTessaroQueryOptions");
    if (used.Mutation) parts.push_back("UseTessaroMutationResult, useTessaroMutationOptions");
  } else if (framework == "quillon") {
    if (used.Query) parts.push_back("CreateTessaroQueryResult, CreateTessaroQueryOptions");
    if (used.Mutation) parts.push_back("CreateTessaroMutationResult, TessaroMutationOptionsUndefinedMutationFn");
  }
  return JoinComma(parts);
}

std::string TanstackQueryImportsTS(OperationsUsed used, std::string_view framework) {
  std::vector<std::string> parts;
  if (framework == "react") {
    if (used.Query) parts.push_back("UseQueryResult");
    if (used.Mutation) parts.push_back("UseMutationResult");
  } else if (framework == "quillon") {
    if (used.Query) parts.push_back("CreateQueryResult");
    if (used.Mutation) parts.push_back("CreateMutationResult");
  }
  return JoinComma(parts);
}

// The last element of a path, trailing slashes ignored: "a/b/" gives "b", "sdk" gives "sdk" and an
// empty path gives ".".
std::string GetFilepathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop leaves one character of a path made only of slashes. Without this case the code below
  // would cut after that slash and return an empty string.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string CompatibleCorvaneVersion(const config::SDKOptions& options) {
  // Quillon is tested first because its range is the narrowest: with both frameworks enabled,
  // "^11.3.0" also lies within the React range, so one version satisfies both.
  if (options.Quillon) return "^11.3.0";
  if (options.React) return "^11.3.0 || ^12.0.0";
  return "^10.14.0 || ^11.3.0 || ^12.0.0";
}

// ---- the generator ----

namespace {

// What no module-level name of the package may be: the reserved words of
// JavaScript (modules are strict code) and the primitive types of
// TypeScript, the globals the modules use, and every name the modules
// import or declare themselves.
const std::vector<std::string_view>& ReservedModuleNames() {
  // Built on the first call and kept for the life of the process. Derived names are checked
  // against it as well as base names: an operation with the base "query" would have the reference
  // function "queryRef", which the modules import, so its base has to change.
  static const auto* names = new std::vector<std::string_view>{
      // JavaScript
      "arguments", "await", "break", "case", "catch", "class", "const", "continue", "debugger", "default", "delete",
      "do", "else", "enum", "eval", "export", "extends", "false", "finally", "for", "function", "if", "implements",
      "import", "in", "instanceof", "interface", "let", "new", "null", "package", "private", "protected", "public",
      "return", "static", "super", "switch", "this", "throw", "true", "try", "typeof", "var", "void", "while", "with",
      "yield",
      // TypeScript's primitive types, and the global type the declarations use
      "any", "bigint", "boolean", "never", "number", "object", "string", "symbol", "undefined", "unknown", "Omit",
      // TypeScript's type operators, which no type reference may be
      "infer", "keyof", "readonly", "unique",
      // globals of the modules
      "Infinity", "NaN", "exports", "globalThis", "module", "require",
      // an ES module namespace that exports then is a thenable: `await
      // import()` of the package would call it and never settle
      "then",
      // what the modules import from the client library and its bindings
      "queryRef", "executeQuery", "mutationRef", "executeMutation", "validateArgs", "ConnectorConfig", "Tessaro",
      "QueryRef", "QueryPromise", "MutationRef", "MutationPromise", "CallerSdkTypeEnum", "useTessaroQuery",
      "useTessaroMutation", "validateReactArgs", "UseTessaroQueryResult", "useTessaroQueryOptions",
      "UseTessaroMutationResult", "useTessaroMutationOptions", "UseQueryResult", "UseMutationResult", "CorvaneError",
      "injectTessaroQuery", "injectTessaroMutation", "CreateTessaroQueryResult", "CreateTessaroQueryOptions",
      "CreateTessaroMutationResult", "TessaroMutationOptionsUndefinedMutationFn", "CreateQueryResult",
      "CreateMutationResult", "inject", "EnvironmentInjector", "Injector",
      // what the package declares itself
      "connectorConfig", "TimestampString", "UUIDString", "Int64String", "DateString"};
  return *names;
}

// The packages the generated modules import: the package would import
// itself in their place (node resolves a package's own name to itself).
constexpr std::string_view kImportedPackages[] = {
    "corvane", "react", "@tanstack/react-query", "@tanstack/quillon-query-experimental", "@quillon/core",
    "@quillon/corvane", "@tanstack-query-corvane/react", "@tanstack-query-corvane/quillon"};

// node's built-in modules that a bare name loads before any package, so an
// application importing the package would get node's module instead
// ("test" is not one: node loads its module only as "node:test").
constexpr std::string_view kNodeModules[] = {
    "assert", "async_hooks", "buffer", "child_process", "cluster", "console", "constants", "crypto", "dgram",
    "diagnostics_channel", "dns", "domain", "events", "fs", "http", "http2", "https", "inspector", "module", "net",
    "os", "path", "perf_hooks", "process", "punycode", "querystring", "readline", "repl", "stream",
    "string_decoder", "sys", "timers", "tls", "trace_events", "tty", "url", "util", "v8", "vm", "wasi",
    "worker_threads", "zlib"};

// Why `package` cannot name an npm package, or nothing: at most 214
// characters, lower case, an optional @scope/ in front, each part of
// URL-safe characters (letters, digits, "-", ".", "_", "~") and not
// starting with "." or "_".
std::string NpmNameProblem(std::string_view package) {
  // The React and Quillon packages add "-quillon" at most.
  if (package.size() + 8 > 214) return "it is longer than 206 characters";
  std::string_view name = package;
  // "@acme/movies" is checked as "acme" by the recursive call and then as "movies" below.
  // "@/movies" fails on its empty scope, and a second slash, as in "@acme/a/b", fails in the
  // character loop.
  if (name.starts_with('@')) {
    const size_t slash = name.find('/');
    if (slash == std::string_view::npos) return "a scoped name is @scope/name";
    if (std::string problem = NpmNameProblem(name.substr(1, slash - 1)); !problem.empty()) return problem;
    name.remove_prefix(slash + 1);
  }
  if (name.empty()) return "a name is empty";
  if (name[0] == '.' || name[0] == '_') return "a name starts with \".\" or \"_\"";
  // The first character outside the set decides the message: "my-App!" is reported for its
  // upper-case letter, not for the "!".
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (ok) continue;
    if (c >= 'A' && c <= 'Z') return "it has upper-case letters";
    return "it has characters other than lower-case letters, digits, \"-\", \".\", \"_\" and \"~\"";
  }
  // The recursive call brings a scope through here too, so "@node_modules/x" is refused like the
  // bare name.
  if (name == "node_modules" || name == "favicon.ico") return "npm keeps the name " + std::string(name);
  return "";
}

// Why the package option cannot name the package, or nothing.
base::Error CheckPackage(const sdkmodel::ConnectorInfo& info, const std::string& package) {
  // Tested before NpmNameProblem, which would also refuse an empty name but could not tell the
  // user that the option is missing from the config.
  if (package.empty()) {
    return base::Errorf("Javascript SDK package must be specified in the config, consider: @corvanegen/%s-connector",
                        info.ID);
  }
  if (std::string problem = NpmNameProblem(package); !problem.empty()) {
    return base::Errorf("Javascript SDK package %q is not an npm package name: %s; consider: @corvanegen/%s-connector",
                        package, problem, info.ID);
  }
  // Whole names are compared, scope included: "react" is refused, while "react-movies" and
  // "@acme/react" pass.
  for (std::string_view imported : kImportedPackages) {
    if (package == imported) {
      return base::Errorf("Javascript SDK package %q is named like a package the generated code imports, consider: "
                          "@corvanegen/%s-connector",
                          package, info.ID);
    }
  }
  for (std::string_view module : kNodeModules) {
    if (package == module) {
      return base::Errorf("Javascript SDK package %q is named like node's built-in module, which node loads in its "
                          "place, consider: @corvanegen/%s-connector",
                          package, info.ID);
    }
  }
  return {};
}

}  // namespace

base::Error Generator::Generate(const sdkmodel::ConnectorInfo& info, const sdkmodel::GeneratorConfig& config,
                                sdkmodel::Sink& sink) {
  // Checked before the sink is opened, so a refused name creates no directory and no file.
  BASE_RETURN_IF_ERROR(CheckPackage(info, config.Options().Package));
  BASE_RETURN_IF_ERROR(sink.Open(""));
  const config::SDKOptions& options = config.Options();
  // The record points into `info` and `options` instead of copying them, so both must outlive it;
  // here it lives only for this call.
  internal::JSConnectorInfo data = internal::MakeJSConnectorInfo(info, options);

  // The directories are made before the files in them are written. A new entry in the table below
  // that lies in another folder needs its directory here.
  if (options.React) sink.MkdirAll("react/esm");
  if (options.Quillon) sink.MkdirAll("quillon/esm");
  sink.MkdirAll("esm");

  using Emit = std::function<std::string(const internal::JSConnectorInfo&)>;
  const auto esm_package = [](const internal::JSConnectorInfo&) { return std::string(internal::kESMPackageJSON); };
  struct File {
    const char* path;
    Emit emit;
    bool when;
  };
  // Paths are relative to the package's output folder. `when` ties a row to its framework option,
  // and the rows are written in this order.
  const File files[] = {
      {"index.d.ts", internal::IndexDTS, true},
      {"esm/index.esm.js", internal::IndexESM, true},
      {"esm/package.json", esm_package, true},
      {"index.cjs.js", internal::IndexCJS, true},
      {"package.json", internal::PackageJSON, true},
      {"README.md", internal::ReadMe, true},
      {"react/index.d.ts", internal::ReactIndexDTS, options.React},
      {"react/package.json", internal::ReactPackageJSON, options.React},
      {"react/esm/package.json", esm_package, options.React},
      {"react/index.cjs.js", internal::ReactIndexCJS, options.React},
      {"react/esm/index.esm.js", internal::ReactIndexESM, options.React},
      {"react/README.md", internal::ReactReadMe, options.React},
      {"quillon/index.d.ts", internal::QuillonIndexDTS, options.Quillon},
      {"quillon/package.json", internal::QuillonPackageJSON, options.Quillon},
      {"quillon/esm/package.json", esm_package, options.Quillon},
      {"quillon/index.cjs.js", internal::QuillonIndexCJS, options.Quillon},
      {"quillon/esm/index.esm.js", internal::QuillonIndexESM, options.Quillon},
      {"quillon/README.md", internal::QuillonReadMe, options.Quillon},
  };
  for (const File& f : files) {
    // The emitter runs only for a selected row, so no React or Quillon text is built when that
    // framework is off.
    if (f.when) sink.WriteFile(f.path, f.emit(data));
  }
  return {};
}

// ---- the data record ----

namespace internal {

namespace {

// The names of the enums the declared types name, reached the way
// TypeFields expands them: through selections and through input objects,
// each type once (input types may contain themselves).
void ScanEnums(const TypeInfo& type, std::set<const TypeInfo*>& seen, std::set<std::string>& enums) {
  for (const FieldInfo& f : type.Fields) {
    const TypeInfo* t = f.TypeInfo;
    if (t == nullptr) continue;
    if (t->Kind == TypeKind::kEnum) {
      enums.insert(t->Name);
    } else if (GetTypeName(f).empty() && seen.insert(t).second) {
      ScanEnums(*t, seen, enums);
    }
  }
}

}  // namespace

// A missing entry is not an error: the GraphQL name itself is returned.
std::string JSTypeName(const JSTypeNames& names, std::string_view graphql) {
  auto it = names.find(graphql);
  return it == names.end() ? std::string(graphql) : it->second;
}

JSConnectorInfo MakeJSConnectorInfo(const sdkmodel::ConnectorInfo& info, const config::SDKOptions& options) {
  JSConnectorInfo data;
  data.Connector = &info;
  data.Options = &options;
  data.ExtraStrTypes = {"TimestampString", "UUIDString", "Int64String", "DateString"};

  // Every module-level name, in one scope: the types and each operation's
  // names claimed together after the reserved ones, so none moves to another
  // declaration when declarations come or go.
  sdkmodel::NameScope scope;
  // Reserved before anything is claimed, so that a clash moves the declaration and not the
  // imported or built-in name.
  scope.ReserveAll(ReservedModuleNames());
  // An operation's names all come from one base {n} ({N} with its first
  // letter upper): when one of them is taken, the base changes.
  auto names_of = [](const std::string& n) {
    // "listMovies" gives "ListMovies", and from the pair come listMoviesRef, useListMovies,
    // ListMoviesData and the rest. A base that starts with "_" has no letter to raise, so {N}
    // equals {n}.
    std::string N = n;
    if (N[0] >= 'a' && N[0] <= 'z') N[0] = static_cast<char>(N[0] - 'a' + 'A');
    return JSOperationNames{.Fn = n,
                            .Ref = n + "Ref",
                            .Hook = "use" + N,
                            .Injector = "inject" + N,
                            .Data = N + "Data",
                            .Variables = N + "Variables",
                            .RefType = N + "Ref",
                            .Args = N + "Args",
                            .Options = N + "Options"};
  };
  std::vector<sdkmodel::NameScope::Declared> declared;
  std::vector<const TypeInfo*> types;
  // `types` and `declared` grow together, so a type has the same index in both. The operations
  // follow in `declared` only.
  for (const auto* list : {&info.BuiltInEnums, &info.UserEnums, &info.KeyTypes}) {
    for (const TypeInfo* t : *list) {
      types.push_back(t);
      declared.push_back({.name = sdkmodel::PrefixLeadingDigit(t->Name, "_"), .wire = t->Name});
    }
  }
  for (const OperationInfo& op : info.Operations) {
    // All nine names are offered to the scope with the base, so a clash of any one of them moves
    // the whole set and the names of an operation keep matching each other. The callback refers to
    // the local `names_of`, so `declared` must not be used beyond this function.
    declared.push_back({.name = sdkmodel::CamelName(op.Name, false, "_"), .wire = op.Name,
                        .names = [&](const std::string& base) {
                          const JSOperationNames names = names_of(base);
                          return std::vector<std::string>{names.Fn,        names.Ref,     names.Hook,
                                                          names.Injector,  names.Data,    names.Variables,
                                                          names.RefType,   names.Args,    names.Options};
                        }});
  }
  // The result runs parallel to `declared`: first the types, then the operations. With two enums
  // and one key type, the first operation's base is claimed[3]. A change in the order of the loops
  // above has to be followed in both loops below.
  const std::vector<std::string> claimed = scope.ClaimDeclared(declared);
  for (size_t i = 0; i < types.size(); ++i) data.TypeNames[types[i]->Name] = claimed[i];
  for (size_t i = 0; i < info.Operations.size(); ++i) {
    data.OperationNames[info.Operations[i].Name] = names_of(claimed[types.size() + i]);
  }

  // Each record gets its own heap allocation, so the pointers in Types stay valid when `owned`
  // grows and when the finished record is moved to the caller.
  auto put = [&data](std::string name, TypeInfo type) {
    auto owned = std::make_unique<TypeInfo>(std::move(type));
    data.Types[std::move(name)] = owned.get();
    data.owned.push_back(std::move(owned));
  };
  for (const OperationInfo& op : info.Operations) {
    if (op.IsQuery()) data.OperationsUsed.Query = true;
    if (op.IsMutation()) data.OperationsUsed.Mutation = true;
    const JSOperationNames& names = data.OperationNames[op.Name];
    // Added for every operation, even one without response fields, so its {N}Data can always be
    // declared and imported. GetOperationWithTypes still leaves ResponseType null in that case.
    put(names.Data, TypeInfo{.Name = names.Data, .Kind = TypeKind::kComposite, .Fields = op.Response});
    if (op.HasVariables()) {
      put(names.Variables, TypeInfo{.Name = names.Variables, .Kind = TypeKind::kComposite, .Fields = op.Variables});
    }
  }
  // The map key is the declared name, while the copy's own Name remains the GraphQL one.
  for (const TypeInfo* key : info.KeyTypes) put(data.TypeNames[key->Name], *key);

  std::set<const TypeInfo*> seen;
  std::set<std::string> used;
  // Runs after the last record is in Types, since an enum may be named only by a key type. `seen`
  // is shared by all the calls, so a type used by several operations is expanded once.
  for (const auto& [name, type] : data.Types) ScanEnums(*type, seen, used);
  // Walking the connector's lists instead of the set keeps built-in enums ahead of the user's and
  // leaves out those no declared type names. The pointers are the connector's own records.
  for (const auto* list : {&info.BuiltInEnums, &info.UserEnums}) {
    for (const TypeInfo* e : *list) {
      if (used.contains(e->Name)) data.Enums.push_back(e);
    }
  }
  return data;
}

// The result only points at `op` and into `data`, so it must not outlive either.
OperationWithTypes GetOperationWithTypes(const OperationInfo& op, const JSConnectorInfo& data) {
  OperationWithTypes out{.Operation = &op, .TypeNames = &data.TypeNames};
  auto names = data.OperationNames.find(op.Name);
  // MakeJSConnectorInfo names each operation of its connector, so a miss means that `op` does not
  // belong to the connector `data` was built from.
  if (names == data.OperationNames.end()) base::BrokenInvariant("jsgen: an operation without names: " + op.Name);
  out.Names = &names->second;
  if (op.HasVariables()) {
    auto it = data.Types.find(out.Names->Variables);
    if (it != data.Types.end()) out.VariablesType = it->second;
  }
  if (op.HasResponse()) {
    auto it = data.Types.find(out.Names->Data);
    if (it != data.Types.end()) out.ResponseType = it->second;
  }
  return out;
}

std::string FrameworkImportsJS(const JSConnectorInfo& data) {
  std::vector<std::string> parts;
  for (const OperationInfo& op : data.Operations()) parts.push_back(GetOperationWithTypes(op, data).Names->Ref);
  return JoinComma(parts);
}

std::string FrameworkImportsTS(const JSConnectorInfo& data) {
  std::vector<std::string> parts;
  for (const OperationInfo& op : data.Operations()) {
    const JSOperationNames& n = *GetOperationWithTypes(op, data).Names;
    // Unconditional, matching the {N}Data record that MakeJSConnectorInfo adds for every
    // operation; {N}Variables exists only for an operation with variables.
    parts.push_back(n.Data);
    if (op.HasVariables()) parts.push_back(n.Variables);
  }
  return JoinComma(parts);
}

JSKind JSKindOf(sdkmodel::OperationKind kind) {
  switch (kind) {
    case sdkmodel::OperationKind::kQuery:
      return {.Word = "query", .Class = "Query", .Title = "Queries"};
    case sdkmodel::OperationKind::kMutation:
      return {.Word = "mutation", .Class = "Mutation", .Title = "Mutations"};
  }
  // Reached only by a value outside the two kinds; the three names are then empty.
  return {};
}

std::string JSString(std::string_view text) { return sdkmodel::EscapeLiteral(text, "'"); }

std::string ToLowerCase(std::string_view text) {
  std::string out(text);
  // Only the bytes of A to Z change, whatever the locale, so the bytes of multi-byte UTF-8
  // characters pass through untouched.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}


}  // namespace internal
}  // namespace tessaro::jsgen
