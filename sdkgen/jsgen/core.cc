// The shared fragments and the core files of the package: index.d.ts,
// index.cjs.js, esm/index.esm.js and package.json.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "lib/base/format.h"
#include "sdkgen/jsgen/internal/emit.h"

namespace tessaro::jsgen::internal {

using sdkmodel::TypeKind;

namespace {

// Every line of the inline object types below starts with two blanks per
// level, whatever the writer's own indentation.
std::string Pad(int level) { return level <= 0 ? "" : std::string(2 * level, ' '); }

// TypeFields with the object types being expanded on the way down: an input
// type that contains itself would otherwise expand without end, so where it
// recurs it is typed as `unknown`, the type of any value.
void TypeFieldsOn(CodeWriter& w, const std::vector<FieldInfo>& fields, int level, const JSTypeNames& types,
                  std::vector<const TypeInfo*>& expanding) {
  for (const FieldInfo& f : fields) {
    std::string head = Pad(level) + f.Name + (f.IsValueOptional() ? "?" : "") + ": ";
    // GetTypeName answers with text for a type that can be written on one line, and that text must
    // bring its own semicolon since none is added here. Empty text means the field's object type
    // has to be spelled out inline.
    std::string ts = GetTypeName(f, &types);
    if (!ts.empty()) {
      w.Line(head + ts);
      continue;
    }
    const TypeInfo* t = f.TypeInfo;
    // The vector holds the path from the root to this field, not every type seen so far. Two
    // sibling fields of the same type are therefore both expanded, and only a type met again
    // inside itself becomes unknown. Types are compared by address.
    if (t != nullptr && std::find(expanding.begin(), expanding.end(), t) != expanding.end()) {
      w.Line(head + "unknown" + (f.IsList ? "[]" : "") + (f.IsNullable ? " | null" : "") + ";");
      continue;
    }
    // A nullable selection is answered with null, which the type has to
    // admit or strict code would read fields of null unchecked.
    const bool grouped = f.IsList || f.IsNullable;
    // The parenthesis opened here is closed under the same condition after the closing brace. It
    // is needed because [] binds tighter than &: without it, a list of an object intersected with
    // its key type would make a list of the key type alone.
    w.Line(head + (grouped ? "(" : "") + "{");
    if (t != nullptr) {
      // Push and pop must stay paired around the recursion, or later siblings of the same type
      // would wrongly come out as unknown.
      expanding.push_back(t);
      TypeFieldsOn(w, t->Fields, level + 1, types, expanding);
      expanding.pop_back();
    }
    // The suffixes go on in a fixed order: key type, parenthesis, list, null. A nullable list
    // field tags at level 1 with key type T_Key opens as "  tags: ({" and closes as "  } &
    // T_Key)[] | null;", so null applies to the whole list and not to its elements.
    std::string close = Pad(level) + "}";
    if (t != nullptr && t->HasPrimaryKeyFields && t->KeyTypeInfo != nullptr) {
      close += " & " + JSTypeName(types, t->KeyTypeInfo->Name);
    }
    if (grouped) close += ")";
    if (f.IsList) close += "[]";
    if (f.IsNullable) close += " | null";
    w.Line(close + ";");
  }
}

// "dc: Tessaro, " when the instance is taken.
std::string Instance(bool with_instance) { return with_instance ? "dc: Tessaro, " : ""; }

}  // namespace

// ---- shared fragments ----

void ConnectorConfig(CodeWriter& w, const JSConnectorInfo& data, std::string_view prefix) {
  // The prefix carries everything before the brace, including the equals sign, so the same body
  // serves as an exported or a plain constant. The property values are passed through JSString
  // because they end up inside single-quoted literals.
  w.Line(std::string(prefix) + "{");
  {
    auto body = w.Indented();
    w.Line("connector: '" + JSString(data.Connector->ID) + "',");
    w.Line("service: '" + JSString(data.Connector->ServiceInfo.ID) + "',");
    w.Line("location: '" + JSString(data.Connector->ServiceInfo.Location) + "'");
  }
  w.Line("};");
}

// Key and value are both the enum value's name, so DRAFT becomes DRAFT: "DRAFT". This object is
// the runtime side of the enum that TypeScriptEnumDefinition declares, and the two must list the
// same names and strings. No semicolon follows the brace; the line break ends the statement.
void JavaScriptEnumDefinition(CodeWriter& w, const TypeInfo& e, std::string_view name, std::string_view prefix) {
  w.Line(std::string(prefix) + "const " + std::string(name) + " = {");
  for (const FieldInfo& v : e.Values) w.Line("  " + v.Name + ": \"" + v.Name + "\",");
  w.Line("}");
}

// Writes a string enum, DRAFT = "DRAFT", so that the declared values equal the strings held by the
// JavaScript object. The name is passed in already mapped by the caller, while the value names are
// written as they are.
void TypeScriptEnumDefinition(CodeWriter& w, const TypeInfo& e, std::string_view name, std::string_view prefix) {
  w.Line(std::string(prefix) + "enum " + std::string(name) + " {");
  for (const FieldInfo& v : e.Values) w.Line("  " + v.Name + " = \"" + v.Name + "\",");
  w.Line("}");
}

// Starts with an empty path, since the caller's enclosing type is not known here. If a field leads
// back to that type, it is expanded once more before the recursion is cut; TypeInterface avoids
// this by putting its own type on the path.
void TypeFields(CodeWriter& w, const std::vector<FieldInfo>& fields, int level, const JSTypeNames& types) {
  std::vector<const TypeInfo*> expanding;
  TypeFieldsOn(w, fields, level, types, expanding);
}

// The key type's fields come in through extends, the counterpart of the & that inline object types
// use. Both need the flag and the pointer, so a type flagged as having key fields but without a
// KeyTypeInfo is written as a plain interface.
void TypeInterface(CodeWriter& w, std::string_view name, const TypeInfo& type, const JSTypeNames& types) {
  std::string head = "export interface " + std::string(name);
  if (type.HasPrimaryKeyFields && type.KeyTypeInfo != nullptr) {
    head += " extends " + JSTypeName(types, type.KeyTypeInfo->Name);
  }
  w.Line(head + " {");
  // The interface's own type is already being expanded, so an inline field that refers straight
  // back to it is typed as unknown at once.
  std::vector<const TypeInfo*> expanding{&type};
  TypeFieldsOn(w, type.Fields, 1, types, expanding);
  // The type's GraphQL name, which the server writes.
  if (type.Kind == TypeKind::kTypeKey) w.Line("  __typename?: '" + type.Name + "';");
  w.Line("}");
}

// Returns a call signature without a name, because RefInterface places it inside an interface
// body. With an instance and only optional variables of type V it reads (dc: Tessaro, vars?: V):
// and then the reference type; one required variable removes the question mark.
std::string OperationRefFuncSignature(const OperationWithTypes& op, bool with_instance) {
  const JSOperationNames& n = *op.Names;
  if (op.HasVariables()) {
    return "(" + Instance(with_instance) + "vars" + (op.AllOptional() ? "?" : "") + ": " + n.Variables + "): " +
           op.K() + "Ref<" + n.Data + ", " + n.Variables + ">;";
  }
  // Instance() ends in a comma for the parameter after it. Here dc is the only parameter, so it is
  // written without one.
  return std::string("(") + (with_instance ? "dc: Tessaro" : "") + "): " + op.K() + "Ref<" + n.Data + ", undefined>;";
}

// Unlike the reference signature this one starts with the function's name, as it is written
// directly after "export function ". Without variables the promise's second type argument comes
// from VariablesOrUndefined, so the argument is never left empty.
std::string OperationActFuncSignature(const OperationWithTypes& op, bool with_instance) {
  const JSOperationNames& n = *op.Names;
  std::string params = op.HasVariables()
                           ? "(" + Instance(with_instance) + "vars" + (op.AllOptional() ? "?" : "") + ": " +
                                 n.Variables + ")"
                           : std::string("(") + (with_instance ? "dc: Tessaro" : "") + ")";
  return n.Fn + params + ": " + op.K() + "Promise<" + n.Data + ", " + op.VariablesOrUndefined() + ">;";
}

// Writes the function that builds an operation reference. The generated code lets validateArgs
// sort out its arguments, as the first may be an instance or the variables, then marks the
// instance as used by a generated SDK before creating the reference.
void GetRefFn(CodeWriter& w, const OperationWithTypes& op, std::string_view prefix) {
  const std::string& ref = op.Names->Ref;
  const std::string name = JSString(op.Operation->Name);
  const std::string k(JSKindOf(op.Operation->Kind).Word);
  if (op.HasVariables()) {
    w.Line(std::string(prefix) + "const " + ref + " = (dcOrVars, vars) => {");
    // The extra true is passed when at least one variable is required. With only optional
    // variables the call ends after vars, matching the vars? of the declared signature.
    w.Line(std::string("  const { dc: dcInstance, vars: inputVars} = validateArgs(connectorConfig, dcOrVars, vars") +
           (op.AllOptional() ? "" : ", true") + ");");
  } else {
    w.Line(std::string(prefix) + "const " + ref + " = (dc) => {");
    w.Line("  const { dc: dcInstance} = validateArgs(connectorConfig, dc, undefined);");
  }
  w.Line("  dcInstance._useGeneratedSdk();");
  w.Line("  return " + k + "Ref(dcInstance, '" + name + "'" + (op.HasVariables() ? ", inputVars" : "") + ");");
  w.Line("}");
  // Functions are objects, so the name can be hung on the constant once it is defined. It backs
  // the operationName member that RefInterface declares.
  w.Line(ref + ".operationName = '" + name + "';");
}

// The function hands its arguments unchanged to the reference function, which does the validating.
// For CommonJS the prefix turns it into an assigned function expression, hence the ";" suffix; as
// an ES module it is a declaration and needs none.
void GetActFn(CodeWriter& w, const OperationWithTypes& op, std::string_view prefix, std::string_view suffix) {
  const std::string args = op.HasVariables() ? "dcOrVars, vars" : "dc";
  w.Line(std::string(prefix) + "function " + op.Names->Fn + "(" + args + ") {");
  w.Line("  return execute" + op.K() + "(" + op.Names->Ref + "(" + args + "));");
  w.Line("}" + std::string(suffix));
}

// Each flag adds one call signature, so with both set the constant can be called with or without
// an instance. The operationName member is declared either way.
void RefInterface(CodeWriter& w, const OperationWithTypes& op, bool without_instance, bool with_instance) {
  w.Line("interface " + op.Names->RefType + " {");
  if (without_instance) {
    w.Line("  /* Allow users to create refs without passing in Tessaro */");
    w.Line("  " + OperationRefFuncSignature(op, false));
  }
  if (with_instance) {
    w.Line("  /* Allow users to pass in custom Tessaro instances */");
    w.Line("  " + OperationRefFuncSignature(op, true));
  }
  w.Line("  operationName: string;");
  w.Line("}");
  w.Line("export const " + op.Names->Ref + ": " + op.Names->RefType + ";");
}

// Precondition: the operation has variables, since VariablesType is dereferenced unconditionally.
// The text is a template with "..." in place of values, meant to be read and not compiled.
void OperationVariablesMultilineExample(CodeWriter& w, const OperationWithTypes& op) {
  w.Line("const " + op.Names->Fn + "Vars: " + op.Names->Variables + " = {");
  for (const FieldInfo& v : op.VariablesType->Fields) {
    w.Line("  " + v.Name + ": ...," + (v.IsValueOptional() ? " // optional" : ""));
  }
  w.Line("};");
}

// Same precondition as the multiline form. Fields id and title give { id: ..., title: ..., } with
// the trailing comma kept.
std::string OperationVariablesInlineExample(const OperationWithTypes& op) {
  std::string out = "{ ";
  for (const FieldInfo& v : op.VariablesType->Fields) out += v.Name + ": ..., ";
  return out + "}";
}

// ---- index.d.ts ----

std::string IndexDTS(const JSConnectorInfo& data) {
  CodeWriter w;
  w.Line("import { " + ImportsTS(data.OperationsUsed) + " } from 'corvane/tessaro';");
  w.Line();
  w.Line("export const connectorConfig: ConnectorConfig;");
  w.Line();
  for (const std::string& alias : data.ExtraStrTypes) w.Line("export type " + alias + " = string;");
  // No ";" after the enum: a declaration file admits no statements, and an
  // empty one is a statement.
  for (const TypeInfo* e : data.Enums) {
    w.Line();
    TypeScriptEnumDefinition(w, *e, JSTypeName(data.TypeNames, e->Name), "export ");
  }
  // The map's key is already the name to declare, so it does not go through JSTypeName as the enum
  // names above do.
  for (const auto& [name, type] : data.Types) {
    w.Line();
    TypeInterface(w, name, *type, data.TypeNames);
  }
  for (const OperationInfo& info : data.Operations()) {
    OperationWithTypes op = GetOperationWithTypes(info, data);
    w.Line();
    RefInterface(w, op, true, true);
    w.Line();
    // Two overloads per operation, without and with an instance. The single JavaScript function
    // accepts both forms through its dcOrVars or dc parameter.
    w.Line("export function " + OperationActFuncSignature(op, false));
    w.Line("export function " + OperationActFuncSignature(op, true));
  }
  return w.Take();
}

// ---- index.cjs.js and esm/index.esm.js ----

namespace {

// index.cjs.js, or as ES module esm/index.esm.js.
std::string IndexModule(const JSConnectorInfo& data, bool esm) {
  // One body writes both module formats, so they cannot drift apart in content; only import,
  // export and suffix text depend on esm.
  CodeWriter w;
  // Without imports the whole line goes, validateArgs included, as only the reference functions of
  // operations call it.
  if (std::string imports = ImportsJS(data.OperationsUsed); !imports.empty()) {
    w.Line(esm ? "import { " + imports + ", validateArgs } from 'corvane/tessaro';"
               : "const { " + imports + ", validateArgs } = require('corvane/tessaro');");
    w.Line();
  }
  for (const TypeInfo* e : data.Enums) {
    const std::string name = JSTypeName(data.TypeNames, e->Name);
    JavaScriptEnumDefinition(w, *e, name, esm ? "export " : "");
    // CommonJS declares the constant first and exports it on a line of its own, so the module can
    // also refer to it by its plain name.
    if (!esm) w.Line("exports." + name + " = " + name + ";");
    w.Line();
  }
  ConnectorConfig(w, data, esm ? "export const connectorConfig = " : "const connectorConfig = ");
  if (!esm) w.Line("exports.connectorConfig = connectorConfig;");
  for (const OperationInfo& info : data.Operations()) {
    OperationWithTypes op = GetOperationWithTypes(info, data);
    w.Line();
    GetRefFn(w, op, esm ? "export " : "");
    if (!esm) w.Line("exports." + op.Names->Ref + " = " + op.Names->Ref + ";");
    w.Line();
    if (esm) {
      GetActFn(w, op, "export ", "");
    } else {
      GetActFn(w, op, "exports." + op.Names->Fn + " = ", ";");
    }
  }
  return w.Take();
}

}  // namespace

std::string IndexCJS(const JSConnectorInfo& data) { return IndexModule(data, false); }
std::string IndexESM(const JSConnectorInfo& data) { return IndexModule(data, true); }

// ---- package.json ----

namespace {

using Json = nlohmann::ordered_json;

// The maker's credit every package.json carries.
constexpr char kAuthor[] = "Corvane <corvane-support@corvane.example> (https://corvane.example)";

// Node takes the first condition that matches, so the order is part of the meaning: types has to
// come first and default last. The ordered JSON type keeps the members as listed.
Json Exports(std::string_view folder) {
  const std::string f(folder);
  return Json{{"types", "./" + f + "/index.d.ts"},
              {"require", "./" + f + "/index.cjs.js"},
              {"import", "./" + f + "/esm/index.esm.js"},
              {"default", "./" + f + "/esm/index.esm.js"}};
}

// Two blanks per level, members in the order given.
std::string DumpJSON(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }

// The members every package.json of the library opens with: who it is,
// its maker and licence, the node versions and the declarations.
Json PackageHead(std::string name, std::string description) {
  return Json{{"name", std::move(name)},
              {"version", "1.0.0"},
              {"author", kAuthor},
              {"description", std::move(description)},
              {"license", "Apache-2.0"},
              {"engines", {{"node", " >=18.0"}}},
              {"typings", "index.d.ts"}};
}

}  // namespace

std::string PackageJSON(const JSConnectorInfo& data) {
  const config::SDKOptions& o = *data.Options;
  Json exports = {{".", {{"types", "./index.d.ts"}, {"require", "./index.cjs.js"}, {"default", "./esm/index.esm.js"}}}};
  // Each framework option adds a subpath here and a peer dependency below. The two belong
  // together, since the code under that subpath imports the peer package.
  if (o.React) exports["./react"] = Exports("react");
  if (o.Quillon) exports["./quillon"] = Exports("quillon");
  // Once a package has an exports map, Node refuses subpaths that are not in it, so package.json
  // has to list itself to stay readable by tools.
  exports["./package.json"] = "./package.json";
  // The double braces matter: a list of pairs becomes an object, while a single pair of strings in
  // one brace would become a two-element array.
  Json peers = {{"corvane", CompatibleCorvaneVersion(o)}};
  if (o.React) peers["@tanstack-query-corvane/react"] = "^2.0.0";
  if (o.Quillon) peers["@tanstack-query-corvane/quillon"] = "^1.0.0";
  Json package = PackageHead(o.Package, "Generated SDK For " + data.Connector->ID);
  package["module"] = "esm/index.esm.js";
  package["main"] = "index.cjs.js";
  package["browser"] = "esm/index.esm.js";
  package["exports"] = exports;
  package["peerDependencies"] = peers;
  return DumpJSON(package);
}

// The package for the react folder, named after the main one plus "-react". Its paths are relative
// to that folder, and it has no exports map, so main and module alone lead to the code.
std::string ReactPackageJSON(const JSConnectorInfo& data) {
  Json package = PackageHead(data.Options->Package + "-react", "Generated SDK For " + data.Connector->ID);
  package["main"] = "index.cjs.js";
  package["module"] = "esm/index.esm.js";
  package["browser"] = "esm/index.esm.js";
  package["peerDependencies"] = {{"@tanstack-query-corvane/react", "^2.0.0"}};
  return DumpJSON(package);
}

// The package for the quillon folder. Unlike the React one it carries an exports map, and its
// description gets the "-quillon" ending as well as its name.
std::string QuillonPackageJSON(const JSConnectorInfo& data) {
  Json exports = {{".", {{"types", "./index.d.ts"}, {"require", "./index.cjs.js"}, {"default", "./esm/index.esm.js"}}},
                  {"./package.json", "./package.json"}};
  Json package =
      PackageHead(data.Options->Package + "-quillon", "Generated SDK For " + data.Connector->ID + "-quillon");
  package["main"] = "index.cjs.js";
  package["module"] = "esm/index.esm.js";
  package["browser"] = "esm/index.esm.js";
  package["exports"] = exports;
  package["peerDependencies"] = {{"@tanstack-query-corvane/quillon", "^1.0.0"}};
  return DumpJSON(package);
}

}  // namespace tessaro::jsgen::internal
