// README.md of the core package, and the sections the framework READMEs
// share with it.

#include "lib/base/format.h"
#include "sdkgen/jsgen/internal/emit.h"

namespace tessaro::jsgen::internal {

namespace {

// "query" or "mutation".
std::string k(const OperationWithTypes& op) { return std::string(JSKindOf(op.Operation->Kind).Word); }

// The table-of-contents entries of a list of operations.
void TocEntries(CodeWriter& w, const std::vector<OperationInfo>& ops) {
  // The anchor is the lower-cased heading that OperationSection writes for the same operation:
  // ListMovies gives `[*ListMovies*](#listmovies)`. Changing that heading breaks these links.
  for (const OperationInfo& op : ops) w.Linef("  - [*%s*](#%s)", op.Name, ToLowerCase(op.Name));
}

// Where index.d.ts is, as the README shows it: under the output folder's
// last element.
std::string DTSLink(const JSConnectorInfo& data) {
  // The label carries the folder name, but the target is relative to the README itself. An output
  // folder of `../gen/js` gives `[js/index.d.ts](./index.d.ts)`.
  return "[" + GetFilepathBase(data.Options->OutputDir) + "/index.d.ts](./index.d.ts)";
}

// Writes two code blocks of the same shape, the shortcut's signature followed by the ref
// interface: first for calls without a `Tessaro` instance, then for calls that pass one. Reading
// `operationName` comes last, since it needs only the ref function and no call.
void Signatures(CodeWriter& w, const JSConnectorInfo& data, const OperationWithTypes& op) {
  const std::string K = op.K();
  w.Linef("You can execute the `%s` %s using the following action shortcut function, or by calling `execute%s()` "
          "after calling the following `%sRef` function, both of which are defined in %s:",
          op.Operation->Name, k(op), K, K, DTSLink(data));
  w.Line("```typescript");
  w.Line(OperationActFuncSignature(op, false));
  w.Line();
  RefInterface(w, op, true, false);
  w.Line("```");
  w.Linef("You can also pass in a `Tessaro` instance to the action shortcut function or `%sRef` function.", K);
  w.Line("```typescript");
  w.Line(OperationActFuncSignature(op, true));
  w.Line();
  RefInterface(w, op, false, true);
  w.Line("```");
  w.Line();
  w.Linef("If you need the name of the operation without creating a ref, you can retrieve the operation name by "
          "calling the `operationName` property on the `%s`:",
          op.Names->Ref);
  w.Line("```typescript");
  w.Linef("console.log(%s.operationName);", op.Names->Ref);
  w.Linef("// Output: %s", op.Operation->Name);
  w.Line("```");
  w.Line();
}

// Ends directly after the closing fence when there is data, so the caller adds the blank line that
// separates the next heading.
void ReturnType(CodeWriter& w, const JSConnectorInfo& data, const OperationWithTypes& op) {
  w.Line("### Return Type");
  // An operation without selected fields has a null ResponseType. Leaving here keeps the
  // dereference further down from being reached; ExampleResults makes the same test.
  if (op.ResponseType == nullptr) {
    w.Linef("The `%s` %s selects no fields: its promise resolves once it has run, with no data to read.",
            op.Operation->Name, k(op));
    w.Line();
    return;
  }
  w.Linef("Recall that executing the `%s` %s returns a `%sPromise` that resolves to an object with a `data` property.",
          op.Operation->Name, k(op), op.K());
  w.Line();
  w.Linef("The `data` property is an object of type `%s`, which is defined in %s. It has the following fields:",
          op.Names->Data, DTSLink(data));
  w.Line("```typescript");
  TypeInterface(w, op.Names->Data, *op.ResponseType, *op.TypeNames);
  w.Line("```");
}

// The calls of one usage example: `call` is the function called, `result`
// what the call is assigned to.
void ExampleCalls(CodeWriter& w, const OperationWithTypes& op, std::string_view call, std::string_view result) {
  // The calls written below are alternatives that all assign to the same `result`. With variables
  // they are a call with a named object, one with an inline object, one without arguments if every
  // variable is optional, and one with an instance. Without variables only the bare call and the
  // instance call remain.
  const std::string& vars = op.Names->Variables;
  if (op.HasVariables()) {
    w.Linef("// The `%s` %s %s an argument of type `%s`:", op.Operation->Name, k(op),
            op.AllOptional() ? "has an optional" : "requires", vars);
    // This example takes only the operation, not `call`, so the object it declares has to be named
    // after Fn. That is why the calls below pass `<Fn>Vars` even when `call` is the Ref function.
    OperationVariablesMultilineExample(w, op);
    w.Line();
    w.Linef("// Call the `%s()` function.", call);
    w.Linef("%s%s(%sVars);", result, call, op.Names->Fn);
    w.Line("// Variables can be defined inline as well.");
    w.Linef("%s%s(%s);", result, call, OperationVariablesInlineExample(op));
    // Only an operation whose variables are all optional may be called with nothing; a single
    // required one rules this form out.
    if (op.AllOptional()) {
      w.Linef("// Since all variables are optional for this %s, you can omit the `%s` argument.", k(op), vars);
      w.Linef("%s%s();", result, call);
    }
    w.Line();
    w.Linef("// You can also pass in a `Tessaro` instance to the `%s()` function.", call);
    // getTessaro and connectorConfig come from the import lines that Examples writes at the top of
    // the same code block.
    w.Line("const tessaro = getTessaro(connectorConfig);");
    w.Linef("%s%s(tessaro, %sVars);", result, call, op.Names->Fn);
  } else {
    w.Linef("// Call the `%s()` function.", call);
    w.Linef("%s%s();", result, call);
    w.Line();
    w.Linef("// You can also pass in a `Tessaro` instance to the `%s()` function.", call);
    w.Line("const tessaro = getTessaro(connectorConfig);");
    w.Linef("%s%s(tessaro);", result, call);
  }
}

// Reading the response fields, after awaiting and with `then`.
void ExampleResults(CodeWriter& w, const OperationWithTypes& op, std::string_view promise) {
  // With no fields there is nothing to destructure or print, so the example only awaits the
  // promise and logs a fixed message.
  if (op.ResponseType == nullptr) {
    w.Linef("await %s;", promise);
    w.Linef("console.log('Finished executing %s!');", op.Operation->Name);
    return;
  }
  // `promise` is a JavaScript expression pasted in as text, here and again before `.then`. It may
  // be a variable name or a whole call such as `execute…(ref)`.
  w.Linef("const { data } = await %s;", promise);
  w.Line();
  // Only the top-level fields are printed; a field with a selection of its own is logged as one
  // object.
  for (const FieldInfo& f : op.ResponseType->Fields) w.Linef("console.log(data.%s);", f.Name);
  w.Line();
  w.Line("// Or, you can use the `Promise` API.");
  w.Linef("%s.then((response) => {", promise);
  w.Line("  const data = response.data;");
  for (const FieldInfo& f : op.ResponseType->Fields) w.Linef("  console.log(data.%s);", f.Name);
  w.Line("});");
}

// Writes the same example twice, once for each way to run the operation. The shortcut's call
// already yields the promise, whereas the Ref function yields a reference that `execute…()` must
// turn into one. ExampleCalls and ExampleResults are shared, and only the function, the assignment
// and the promise expression differ.
void Examples(CodeWriter& w, const JSConnectorInfo& data, const OperationWithTypes& op) {
  const std::string& name = op.Operation->Name;
  // The leading comma belongs to the string, so an operation without variables adds nothing to the
  // import list and leaves no dangling comma.
  const std::string vars_import = op.HasVariables() ? ", " + op.Names->Variables : "";
  w.Linef("### Using `%s`'s action shortcut function", name);
  w.Line();
  w.Line("```typescript");
  w.Line("import { getTessaro } from 'corvane/tessaro';");
  w.Linef("import { connectorConfig, %s%s } from '%s';", op.Names->Fn, vars_import, data.Options->Package);
  w.Line();
  ExampleCalls(w, op, op.Names->Fn, "const promise = ");
  w.Line();
  w.Line("// Wait for the promise with `await`, or use the `Promise` API.");
  ExampleResults(w, op, "promise");
  w.Line("```");
  w.Line();
  w.Linef("### Using `%s`'s `%sRef` function", name, op.K());
  w.Line();
  w.Line("```typescript");
  // Unlike the shortcut, a reference doesn't run by itself, so this block also imports the execute
  // function that the last step calls.
  w.Linef("import { getTessaro, execute%s } from 'corvane/tessaro';", op.K());
  w.Linef("import { connectorConfig, %s%s } from '%s';", op.Names->Ref, vars_import, data.Options->Package);
  w.Line();
  ExampleCalls(w, op, op.Names->Ref, "const ref = ");
  w.Line();
  w.Linef("// Call `execute%s()` on the reference to execute the %s.", op.K(), k(op));
  // The call itself stands in for the promise, so both the `await` and the `.then` form show the
  // execution.
  ExampleResults(w, op, "execute" + op.K() + "(ref)");
  w.Line("```");
  w.Line();
}

void OperationSection(CodeWriter& w, const JSConnectorInfo& data, const OperationInfo& info) {
  // The type information is looked up once and handed to each part, so the signatures, field lists
  // and examples agree on names and on whether variables exist.
  OperationWithTypes op = GetOperationWithTypes(info, data);
  w.Linef("## %s", info.Name);
  Signatures(w, data, op);
  // The temporary strings behind both views last until this call returns, so VariablesSection may
  // read them but must not keep them.
  VariablesSection(w, op, k(op), DTSLink(data));
  ReturnType(w, data, op);
  w.Line();
  Examples(w, data, op);
}

void OperationsChapter(CodeWriter& w, const JSConnectorInfo& data, const std::vector<OperationInfo>& ops,
                       sdkmodel::OperationKind kind) {
  const std::string K(JSKindOf(kind).Class);
  const std::string title(JSKindOf(kind).Title);
  // ReadMe's table of contents links to `#queries` and `#mutations`, so the lower-cased title of
  // each kind has to match those anchors.
  w.Linef("# %s", title);
  w.Line();
  // The chapter is written even when it has no operations, because the table of contents links to
  // it unconditionally.
  if (ops.empty()) {
    w.Linef("No %s were generated for the `%s` connector.", title, data.Connector->ID);
    w.Line();
    w.Linef("If you want to learn more about how to use %s in Tessaro, you can follow the examples from the "
            "[Tessaro documentation](%s/%s).",
            ToLowerCase(title), kDocs, ToLowerCase(title));
    w.Line();
    return;
  }
  w.Linef("There are two ways to execute a Tessaro %s using the generated Web SDK:", K);
  w.Linef("- Using a %s Reference function, which returns a `%sRef`", K, K);
  w.Linef("  - The `%sRef` can be used as an argument to `execute%s()`, which will execute the %s and return a "
          "`%sPromise`",
          K, K, K, K);
  w.Linef("- Using an action shortcut function, which returns a `%sPromise`", K);
  w.Linef("  - Calling the action shortcut function will execute the %s and return a `%sPromise`", K, K);
  w.Line();
  w.Linef("The following is true for both the action shortcut function and the `%sRef` function:", K);
  w.Linef("- The `%sPromise` returned will resolve to the result of the %s once it has finished executing", K, K);
  w.Linef("- If the %s accepts arguments, both the action shortcut function and the `%sRef` function accept a single "
          "argument: an object that contains all the required variables (and the optional variables) for the %s",
          K, K, K);
  w.Linef("- Both functions can be called with or without passing in a `Tessaro` instance as an argument. If no "
          "`Tessaro` argument is passed in, then the generated SDK will call `getTessaro(connectorConfig)` behind the "
          "scenes for you.");
  w.Line();
  w.Linef("Below are examples of how to use the `%s` connector's generated functions to execute each %s. You can also "
          "follow the examples from the [Tessaro documentation](%s/%s).",
          data.Connector->ID, JSKindOf(kind).Word, kDocs, ToLowerCase(title));
  w.Line();
  // The vector is the one given to TocEntries, so the sections follow the order of the table of
  // contents.
  for (const OperationInfo& op : ops) OperationSection(w, data, op);
}

}  // namespace

// Kept apart from AccessingTheConnector so that the heading and introduction can be written
// without the import and emulator instructions that follow there.
void ConnectorIntro(CodeWriter& w, const JSConnectorInfo& data) {
  w.Line("# Accessing the connector");
  w.Linef("A connector is a collection of Queries and Mutations. One SDK is generated for each connector - this SDK is "
          "generated for the connector `%s`. You can find more information about connectors in the "
          "[Tessaro documentation](%s/connectors).",
          data.Connector->ID, kDocs);
  w.Line();
}

// Both headings written here, the one from ConnectorIntro and the emulator one, are link targets
// in ReadMe's table of contents. The emulator example connects the instance it has just obtained,
// so getTessaro comes first in it.
void AccessingTheConnector(CodeWriter& w, const JSConnectorInfo& data) {
  const std::string& pkg = data.Options->Package;
  ConnectorIntro(w, data);
  w.Linef("You can use this generated SDK by importing from the package `%s` as shown below. Both CommonJS and ESM "
          "imports are supported.",
          pkg);
  w.Line();
  w.Line("```typescript");
  w.Line("import { getTessaro } from 'corvane/tessaro';");
  w.Linef("import { connectorConfig } from '%s';", pkg);
  w.Line();
  w.Line("const tessaro = getTessaro(connectorConfig);");
  w.Line("```");
  w.Line();
  w.Line("## Connecting to the local Emulator");
  w.Line("By default, the connector will connect to the production service.");
  w.Line();
  w.Linef("To connect to the emulator, you can use the following code. You can also follow the emulator instructions "
          "from the [Tessaro documentation](%s/emulator).",
          kDocs);
  w.Line();
  w.Line("```typescript");
  w.Line("import { connectTessaroEmulator, getTessaro } from 'corvane/tessaro';");
  w.Linef("import { connectorConfig } from '%s';", pkg);
  w.Line();
  w.Line("const tessaro = getTessaro(connectorConfig);");
  w.Line("connectTessaroEmulator(tessaro, 'localhost', 9399);");
  w.Line("```");
  w.Line();
  w.Line("After it's initialized, you can call your Tessaro Queries and Mutations from your generated SDK.");
  w.Line();
}

// The caller supplies the words for the operation (`what`) and for the place of its types
// (`where`), so the text isn't tied to the core package's wording or link.
void VariablesSection(CodeWriter& w, const OperationWithTypes& op, std::string_view what, std::string_view where) {
  w.Line("### Variables");
  // Leaving here also keeps VariablesType from being dereferenced for an operation that has no
  // variables.
  if (!op.HasVariables()) {
    w.Linef("The `%s` %s has no variables.", op.Operation->Name, what);
    w.Line();
    return;
  }
  // Each alternative brings its own article, giving "has an optional argument" or "requires an
  // argument".
  w.Linef("The `%s` %s %s argument of type `%s`, which is defined in %s. It has the following fields:",
          op.Operation->Name, what, op.AllOptional() ? "has an optional" : "requires an", op.Names->Variables, where);
  w.Line();
  w.Line("```typescript");
  TypeInterface(w, op.Names->Variables, *op.VariablesType, *op.TypeNames);
  w.Line("```");
}

// Builds the text in reading order: title, links to framework READMEs, table of contents, setup,
// then one chapter for each kind. Options and Connector are dereferenced without a check, so both
// must be set.
std::string ReadMe(const JSConnectorInfo& data) {
  const config::SDKOptions& o = *data.Options;
  const std::string base = GetFilepathBase(o.OutputDir);
  const sdkmodel::ConnectorInfo& c = *data.Connector;
  CodeWriter w;
  w.Line("# Generated TypeScript README");
  w.Linef("This README will guide you through the process of using the generated JavaScript SDK package for the "
          "connector `%s`. It will also provide examples on how to use your generated SDK to call your Tessaro "
          "Queries and Mutations.",
          c.ID);
  w.Line();
  // The link leads into a subfolder of the package, so it appears only when the React option is
  // on; the Quillon note works the same way.
  if (o.React) {
    w.Linef("**If you're looking for the `React README`, you can find it at [`%s/react/README.md`](./react/README.md)**",
            base);
    w.Line();
  }
  if (o.Quillon) {
    w.Linef("**If you're looking for the `Quillon README`, you can find it at "
            "[`%s/quillon/README.md`](./quillon/README.md)**",
            base);
    w.Line();
  }
  // The three opening asterisks start italic and bold together; `**` after NOTE: ends the bold and
  // the last `*` ends the italic.
  w.Line("***NOTE:** This README is generated alongside the generated SDK. If you make changes to this file, they will "
         "be overwritten when the SDK is regenerated.*");
  w.Line();
  w.Line("# Table of Contents");
  w.Line("- [**Overview**](#generated-typescript-readme)");
  w.Line("- [**Accessing the connector**](#accessing-the-connector)");
  w.Line("  - [*Connecting to the local Emulator*](#connecting-to-the-local-emulator)");
  w.Line("- [**Queries**](#queries)");
  // Each list is filtered once and used for both its contents entries and its chapter, which keeps
  // the two in step.
  std::vector<OperationInfo> queries = c.FilterQueries();
  std::vector<OperationInfo> mutations = c.FilterMutations();
  TocEntries(w, queries);
  w.Line("- [**Mutations**](#mutations)");
  TocEntries(w, mutations);
  w.Line();
  AccessingTheConnector(w, data);
  OperationsChapter(w, data, queries, sdkmodel::OperationKind::kQuery);
  OperationsChapter(w, data, mutations, sdkmodel::OperationKind::kMutation);
  return w.Take();
}

}  // namespace tessaro::jsgen::internal
