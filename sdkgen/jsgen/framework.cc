// The React hooks (react/) and Quillon injectors (quillon/): each hands an
// operation's reference to the TanStack bindings of the client library.

#include "sdkgen/jsgen/internal/emit.h"

namespace tessaro::jsgen::internal {

namespace {

// The trailing comma and blank are part of the text because an options parameter follows in both
// hook signatures.
std::string Instance(bool with_instance) { return with_instance ? "dc: Tessaro, " : ""; }

}  // namespace

// ---- React fragments ----

// use{N}(…): UseTessaroQueryResult<{N}Data, {N}Variables>;
std::string QueryHookFuncSignature(const OperationWithTypes& op, bool with_instance) {
  const JSOperationNames& n = *op.Names;
  std::string vars;
  // Ends in a comma as well, so the parameters always read dc, vars, options with the absent ones
  // simply left out. With only optional variables of type V the piece is "vars?: V, ".
  if (op.HasVariables()) vars = std::string("vars") + (op.AllOptional() ? "?" : "") + ": " + n.Variables + ", ";
  return n.Hook + "(" + Instance(with_instance) + vars + "options?: useTessaroQueryOptions<" + n.Data +
         ">): UseTessaroQueryResult<" + n.Data + ", " + op.VariablesOrUndefined() + ">;";
}

// use{N}(…): UseTessaroMutationResult<{N}Data, {N}Variables>; the variables
// go to the result's mutate.
std::string MutationHookFuncSignature(const OperationWithTypes& op, bool with_instance) {
  const JSOperationNames& n = *op.Names;
  // Adding void lets a caller run mutate() with no argument when all variables are optional.
  // Without variables the type is void alone, while the result type below uses
  // VariablesOrUndefined.
  std::string vars = op.HasVariables() ? n.Variables + (op.AllOptional() ? " | void" : "") : "void";
  return n.Hook + "(" + Instance(with_instance) + "options?: useTessaroMutationOptions<" + n.Data +
         ", CorvaneError, " + vars + ">): UseTessaroMutationResult<" + n.Data + ", " + op.VariablesOrUndefined() +
         ">;";
}

// The hook's parameters are positional and may shift by one when no instance is given, as the
// names dcOrVars and varsOrOptions show. validateReactArgs sorts them, and the hook then builds
// the reference through the operation's own reference function.
void queryHook(CodeWriter& w, const OperationWithTypes& op, std::string_view prefix, std::string_view suffix) {
  const JSOperationNames& n = *op.Names;
  if (op.HasVariables()) {
    w.Line(std::string(prefix) + "function " + n.Hook + "(dcOrVars, varsOrOptions, options) {");
    // The last flag is the reverse of AllOptional: true when a variable is required, false when
    // all may be left out. The true before it is constant in this branch; the branch without
    // variables passes neither flag.
    w.Line(std::string("  const { dc: dcInstance, vars: inputVars, options: inputOpts } = validateReactArgs(") +
           "connectorConfig, dcOrVars, varsOrOptions, options, true, " + (op.AllOptional() ? "false" : "true") + ");");
    w.Line("  const ref = " + n.Ref + "(dcInstance, inputVars);");
  } else {
    w.Line(std::string(prefix) + "function " + n.Hook + "(dcOrOptions, options) {");
    w.Line("  const { dc: dcInstance, options: inputOpts } = validateReactArgs(connectorConfig, dcOrOptions, options);");
    w.Line("  const ref = " + n.Ref + "(dcInstance);");
  }
  w.Line("  return useTessaroQuery(ref, inputOpts, CallerSdkTypeEnum.GeneratedReact);");
  w.Line("}" + std::string(suffix));
}

// A mutation hook takes no variables itself; they arrive later, when the mutation is run. The
// generated code therefore passes a factory instead of a finished reference.
void mutationHook(CodeWriter& w, const OperationWithTypes& op, std::string_view prefix, std::string_view suffix) {
  const JSOperationNames& n = *op.Names;
  w.Line(std::string(prefix) + "function " + n.Hook + "(dcOrOptions, options) {");
  // validateArgs returns its second value under the name vars. Here the options travel in that
  // slot, so the generated destructuring renames it to inputOpts.
  w.Line("  const { dc: dcInstance, vars: inputOpts } = validateArgs(connectorConfig, dcOrOptions, options);");
  if (op.HasVariables()) {
    // Either branch opens the factory and writes its return line; the shared brace after them
    // closes it. The factory keeps the instance already resolved and takes only the variables.
    w.Line("  function refFactory(vars) {");
    w.Line("    return " + n.Ref + "(dcInstance, vars);");
  } else {
    w.Line("  function refFactory() {");
    w.Line("    return " + n.Ref + "(dcInstance);");
  }
  // Closes refFactory, opened in both branches above, not the hook itself.
  w.Line("  }");
  w.Line("  return useTessaroMutation(refFactory, inputOpts, CallerSdkTypeEnum.GeneratedReact);");
  w.Line("}" + std::string(suffix));
}

// ---- Quillon fragments ----

void QueryInjectorOptionsAndVariablesType(CodeWriter& w, const OperationWithTypes& op) {
  const JSOperationNames& n = *op.Names;
  // The variables may be given as a value or as a function returning them, which is what the
  // typeof test in queryInjector tells apart. Without variables no such type is written, and
  // QueryInjectorFuncSignature does not mention it either.
  if (op.HasVariables()) w.Line("type " + n.Args + " = " + n.Variables + " | (() => " + n.Variables + ");");
  // The options are a function too. queryFn is left out of the type because the injector supplies
  // it from the operation's reference.
  w.Line("export type " + n.Options + " = () => Omit<CreateTessaroQueryOptions<" + n.Data + ", " +
         op.VariablesOrUndefined() + ">, 'queryFn'>;");
}

// There is no variant with an instance parameter, unlike the React hooks: the instance is looked
// up in the injector. The parameter order here has to match the function that queryInjector
// writes.
std::string QueryInjectorFuncSignature(const OperationWithTypes& op) {
  const JSOperationNames& n = *op.Names;
  std::string args;
  if (op.HasVariables()) args = std::string("args") + (op.AllOptional() ? "?" : "") + ": " + n.Args + ", ";
  return n.Injector + "(" + args + "options?: " + n.Options + ", injector?: Injector): CreateTessaroQueryResult<" +
         n.Data + ", " + op.VariablesOrUndefined() + ">;";
}

void MutationInjectorOptionsType(CodeWriter& w, const OperationWithTypes& op) {
  const JSOperationNames& n = *op.Names;
  // Without variables this is undefined, where the React hook options use void.
  std::string vars = op.HasVariables() ? n.Variables + (op.AllOptional() ? " | void" : "") : "undefined";
  w.Line("type " + n.Options + " = TessaroMutationOptionsUndefinedMutationFn<" + n.Data + ", CorvaneError, " + vars +
         ">;");
}

// Without variables the mutation result's third type argument is `void`:
// an empty one is not TypeScript.
std::string MutationInjectorFuncSignature(const OperationWithTypes& op) {
  const JSOperationNames& n = *op.Names;
  // Fills two type arguments at once. With variables of type V, all optional, it gives "V, V |
  // void"; with a required one, "V, V".
  std::string types = op.HasVariables()
                          ? n.Variables + ", " + n.Variables + (op.AllOptional() ? " | void" : "")
                          : std::string("undefined, void");
  return n.Injector + "(options?: " + n.Options + ", injector?: Injector): CreateTessaroMutationResult<" + n.Data +
         ", " + types + ">;";
}

// Writes a function that resolves the instance once and defers the rest: variables and options are
// read inside callbacks, not when the injector function is called.
void queryInjector(CodeWriter& w, const OperationWithTypes& op, std::string_view prefix, std::string_view suffix) {
  const JSOperationNames& n = *op.Names;
  w.Line(std::string(prefix) + "function " + n.Injector + "(" + (op.HasVariables() ? "args, " : "") +
         "options, injector) {");
  // A passed injector wins, and inject() is then not called at all. Without one, the generated
  // function has to run where inject() is allowed.
  w.Line("  const finalInjector = injector || inject(EnvironmentInjector);");
  w.Line("  const dc = finalInjector.get(Tessaro);");
  // Brings both forms to a function. A plain value is wrapped, and omitted args become a function
  // returning undefined, which suits operations whose variables are all optional.
  if (op.HasVariables()) w.Line("  const varsFactoryFn = (typeof args === 'function') ? args : () => args;");
  w.Line("  return injectTessaroQuery(() => {");
  // With no options given addOpn is undefined, and spreading undefined into an object adds
  // nothing.
  w.Line("    const addOpn = options && options();");
  w.Line("    return {");
  w.Line("      queryFn: () => " + n.Ref + "(dc" + (op.HasVariables() ? ", varsFactoryFn()" : "") + "),");
  // The spread comes after queryFn, so a queryFn inside the options would replace the generated
  // one. The declared options type rules that out by omitting the key.
  w.Line("      ...addOpn");
  w.Line("    };");
  w.Line("  }, finalInjector, CallerSdkTypeEnum.GeneratedQuillon);");
  w.Line("}" + std::string(suffix));
}

// The reference function is passed on uncalled, so one body serves operations with and without
// variables. The parameter named args in the generated code is the one the declaration calls
// options.
void mutationInjector(CodeWriter& w, const OperationWithTypes& op, std::string_view prefix, std::string_view suffix) {
  const JSOperationNames& n = *op.Names;
  w.Line(std::string(prefix) + "function " + n.Injector + "(args, injector) {");
  w.Line("  return injectTessaroMutation(" + n.Ref + ", args, injector, CallerSdkTypeEnum.GeneratedQuillon);");
  w.Line("}" + std::string(suffix));
}

// ---- react/ ----

std::string ReactIndexDTS(const JSConnectorInfo& data) {
  CodeWriter w;
  w.Line("import { " + FrameworkImportsTS(data) + " } from '../';");
  w.Line("import { " + TanstackQueryCorvaneImportsTS(data.OperationsUsed, "react") +
         " } from '@tanstack-query-corvane/react/tessaro';");
  w.Line("import { " + TanstackQueryImportsTS(data.OperationsUsed, "react") + " } from '@tanstack/react-query';");
  w.Line("import { Tessaro } from 'corvane/tessaro';");
  w.Line("import { CorvaneError } from 'corvane/app';");
  for (const OperationInfo& info : data.Operations()) {
    OperationWithTypes op = GetOperationWithTypes(info, data);
    w.Line();
    // The overload without an instance comes first. TypeScript tries overloads in the order they
    // are declared.
    for (bool with_instance : {false, true}) {
      w.Line("export function " +
             (info.IsQuery() ? QueryHookFuncSignature(op, with_instance) : MutationHookFuncSignature(op, with_instance)));
    }
  }
  return w.Take();
}

namespace {

// The three import lines of both React modules, as requires or as ES
// imports; none for a connector without operations.
void ReactImports(CodeWriter& w, const JSConnectorInfo& data, bool esm) {
  if (data.Operations().empty()) return;
  // Picks the import syntax for the module format, so the calls below list only names and sources.
  auto line = [&](const std::string& names, std::string_view from) {
    w.Line(esm ? "import { " + names + " } from '" + std::string(from) + "';"
               : "const { " + names + " } = require('" + std::string(from) + "');");
  };
  // connectorConfig is added because each hook passes it to its argument validation. The ES module
  // sits one folder deeper, in react/esm/, so its path climbs two levels where the CommonJS one
  // climbs one.
  line(FrameworkImportsJS(data) + ", connectorConfig", esm ? "../../esm/index.esm.js" : "../index.cjs.js");
  // Only mutationHook writes a call to validateArgs, so a connector with queries alone does not
  // import it.
  line(std::string(data.OperationsUsed.Mutation ? "validateArgs, " : "") + "CallerSdkTypeEnum", "corvane/tessaro");
  line(TanstackQueryCorvaneImportsJS(data.OperationsUsed, "react"), "@tanstack-query-corvane/react/tessaro");
}

// Shared by both React builds. For CommonJS each hook is a function expression assigned to exports
// and closed with a semicolon; as an ES module it is an exported declaration with an empty suffix.
// Without operations the text is empty.
void ReactModule(CodeWriter& w, const JSConnectorInfo& data, bool esm) {
  ReactImports(w, data, esm);
  for (const OperationInfo& info : data.Operations()) {
    OperationWithTypes op = GetOperationWithTypes(info, data);
    w.Line();
    const std::string prefix = esm ? "export " : "exports." + op.Names->Hook + " = ";
    const std::string_view suffix = esm ? "" : ";";
    if (info.IsQuery()) {
      queryHook(w, op, prefix, suffix);
    } else {
      mutationHook(w, op, prefix, suffix);
    }
  }
}

// The four import lines of both Quillon modules.
void QuillonImports(CodeWriter& w, const JSConnectorInfo& data, bool esm) {
  // Without operations there is nothing to use the imports, so the module stays empty.
  if (data.Operations().empty()) return;
  auto line = [&](const std::string& names, std::string_view from) {
    w.Line(esm ? "import { " + names + " } from '" + std::string(from) + "';"
               : "const { " + names + " } = require('" + std::string(from) + "');");
  };
  // An ES module cannot import a folder, so the ESM build names the file,
  // as the React module does; require still resolves the package folder.
  line(FrameworkImportsJS(data), esm ? "../../esm/index.esm.js" : "../");
  // Tessaro is needed at run time here, not just as a type: queryInjector looks the instance up
  // with finalInjector.get(Tessaro).
  line("Tessaro, CallerSdkTypeEnum", "@quillon/corvane/tessaro");
  line(TanstackQueryCorvaneImportsJS(data.OperationsUsed, "quillon"), "@tanstack-query-corvane/quillon/tessaro");
  line("inject, EnvironmentInjector", "@quillon/core");
}

// Follows ReactModule step by step, but exports under the injector's name and chooses between the
// query and mutation injector.
void QuillonModule(CodeWriter& w, const JSConnectorInfo& data, bool esm) {
  QuillonImports(w, data, esm);
  for (const OperationInfo& info : data.Operations()) {
    OperationWithTypes op = GetOperationWithTypes(info, data);
    w.Line();
    const std::string prefix = esm ? "export " : "exports." + op.Names->Injector + " = ";
    const std::string_view suffix = esm ? "" : ";";
    if (info.IsQuery()) {
      queryInjector(w, op, prefix, suffix);
    } else {
      mutationInjector(w, op, prefix, suffix);
    }
  }
}

}  // namespace

std::string ReactIndexCJS(const JSConnectorInfo& data) {
  CodeWriter w;
  ReactModule(w, data, false);
  return w.Take();
}

std::string ReactIndexESM(const JSConnectorInfo& data) {
  CodeWriter w;
  ReactModule(w, data, true);
  return w.Take();
}

// ---- quillon/ ----

std::string QuillonIndexDTS(const JSConnectorInfo& data) {
  CodeWriter w;
  // Here the imports depend on there being operations, so a connector without any gets an empty
  // declaration file.
  if (!data.Operations().empty()) {
    w.Line("import { " + FrameworkImportsTS(data) + " } from '../';");
    w.Line("import { " + ImportsTS(data.OperationsUsed) + " } from '@quillon/corvane/tessaro';");
    w.Line("import { " + TanstackQueryImportsTS(data.OperationsUsed, "quillon") +
           " } from '@tanstack/quillon-query-experimental';");
    w.Line("import { " + TanstackQueryCorvaneImportsTS(data.OperationsUsed, "quillon") +
           " } from '@tanstack-query-corvane/quillon/tessaro';");
    w.Line("import { CorvaneError } from 'corvane/app';");
    w.Line("import { Injector } from '@quillon/core';");
  }
  for (const OperationInfo& info : data.Operations()) {
    OperationWithTypes op = GetOperationWithTypes(info, data);
    w.Line();
    // The option types are written just before the signature that names them, in the same query or
    // mutation branch, so the two always agree on whether Args exists.
    if (info.IsQuery()) {
      QueryInjectorOptionsAndVariablesType(w, op);
      w.Line("export function " + QueryInjectorFuncSignature(op));
    } else {
      MutationInjectorOptionsType(w, op);
      w.Line("export function " + MutationInjectorFuncSignature(op));
    }
  }
  return w.Take();
}

std::string QuillonIndexCJS(const JSConnectorInfo& data) {
  CodeWriter w;
  QuillonModule(w, data, false);
  return w.Take();
}

std::string QuillonIndexESM(const JSConnectorInfo& data) {
  CodeWriter w;
  QuillonModule(w, data, true);
  return w.Take();
}

}  // namespace tessaro::jsgen::internal
