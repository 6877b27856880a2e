// README.md of the React and Quillon bindings.

#include "lib/base/format.h"
#include "sdkgen/jsgen/internal/emit.h"

namespace tessaro::jsgen::internal {

namespace {

// Builds the Markdown text of two READMEs, one for the React bindings and one for the Quillon
// bindings of a generated SDK. ReactReadMe and QuillonReadMe each fill one CodeWriter from top to
// bottom: introduction, table of contents, installation and setup, then Chapter once for queries
// and once for mutations. Chapter writes the general rules and hands each operation to
// ReactOperation or QuillonOperation, which resolve its types and finish with a sample component.
// The CodeWriter is the shared state, so the order of calls is the order of the document. Table of
// contents links are plain text and must be kept in step with headings written elsewhere.
std::string DTSLink(const JSConnectorInfo& data) {
  return "[" + GetFilepathBase(data.Options->OutputDir) + "/index.d.ts](../index.d.ts)";
}

// Lists each operation under its kind, linking to the `## Name` heading that ReactOperation or
// QuillonOperation writes later. The anchor is the operation name in lower case, so `ListMovies`
// gives `[*ListMovies*](#listmovies)`. The links `#queries` and `#mutations` are fixed text, while
// Chapter takes its heading from the kind's Title, so the two have to agree. With no operations of
// a kind, its entry stays in the list without children.
void TocOperations(CodeWriter& w, const sdkmodel::ConnectorInfo& c) {
  w.Line("- [**Queries**](#queries)");
  for (const OperationInfo& op : c.FilterQueries()) w.Linef("  - [*%s*](#%s)", op.Name, ToLowerCase(op.Name));
  w.Line("- [**Mutations**](#mutations)");
  for (const OperationInfo& op : c.FilterMutations()) w.Linef("  - [*%s*](#%s)", op.Name, ToLowerCase(op.Name));
  // The blank line ends the list, because both callers write a top-level heading straight after
  // this.
  w.Line();
}

// Describes the shape of `data` for one operation, for both frameworks. It needs op.Names to be
// set, and op.TypeNames as well whenever there is a response type, since both are dereferenced
// without a check.
void ReturnTypeFields(CodeWriter& w, const JSConnectorInfo& data, const OperationWithTypes& op) {
  // A null ResponseType stands for an operation that selects no fields. There is no interface to
  // print then, so a sentence replaces the code block. The sample components test the same pointer
  // before they loop over the fields.
  if (op.ResponseType == nullptr) {
    w.Linef("The `%s` %s selects no fields, so `data` holds nothing to read once it has run.", op.Operation->Name,
            JSKindOf(op.Operation->Kind).Word);
    w.Line();
    return;
  }
  // The type is named here and printed in full below, so a reader need not open the linked
  // declaration file. The link climbs one directory, which fits a README stored in a subdirectory
  // of the output directory.
  w.Linef("The `data` field is an object of type `%s`, which is defined in %s. It has the following fields:",
          op.Names->Data, DTSLink(data));
  w.Line("```typescript");
  TypeInterface(w, op.Names->Data, *op.ResponseType, *op.TypeNames);
  w.Line("```");
  w.Line();
}

// ---- React ----

// The pending and error states of a React component's `query` or
// `mutation`.
void RenderStatus(CodeWriter& w, std::string_view var, std::string_view K) {
  // `var` is the variable name used in the sample, and K is the capitalised kind used in prose.
  // The wording starts with "Then" because the callers have just shown how to obtain that
  // variable.
  w.Linef("// Then, you can render your component dynamically based on the status of the %s.", K);
  w.Linef("if (%s.isPending) {", var);
  w.Line("  return <div>Loading...</div>;");
  w.Line("}");
  w.Line();
  w.Linef("if (%s.isError) {", var);
  // The single braces around the message are part of the generated JSX, where they insert a value.
  // Only the `%s` is replaced here: with `query` the line reads `<div>Error:
  // {query.error.message}</div>`.
  w.Linef("  return <div>Error: {%s.error.message}</div>;", var);
  w.Line("}");
  w.Line();
}

// The success state: each response field logged.
void RenderData(CodeWriter& w, const OperationWithTypes& op, std::string_view var, std::string_view K) {
  // K completes the result type name, so `Query` yields `UseQueryResult.data`. This is why K has
  // to be passed in its capitalised form.
  w.Linef("// If the %s is successful, you can access the data returned using the `Use%sResult.data` field.", K, K);
  w.Linef("if (%s.isSuccess) {", var);
  // For an operation without a response type the generated `if` block stays empty, and the sample
  // still ends with its return statement. Otherwise each top-level response field gets one log
  // line, such as `console.log(query.data.movies);` for a field `movies`.
  if (op.ResponseType != nullptr) {
    for (const FieldInfo& f : op.ResponseType->Fields) w.Linef("  console.log(%s.data.%s);", var, f.Name);
  }
  w.Line("}");
  w.Linef("return <div>%s execution {%s.isSuccess ? 'successful' : 'failed'}!</div>;", K, var);
}

// Declares the `options` object used by the React mutation sample. ReactMutationComponent calls
// this before each snippet that passes `options`, so every snippet shows the object it uses. The
// name must stay `options`, because the calls that follow spell it out.
void OnSuccessOptions(CodeWriter& w) {
  w.Line("const options = {");
  w.Line("  onSuccess: () => { console.log('Mutation succeeded!'); }");
  w.Line("};");
}

// Writes the sample component for one query, going through the ways to call the hook: with
// variables, inline, without arguments, with an instance, with options, and with both. Each
// variant assigns to `query`, the name that is then given to RenderStatus and RenderData for the
// rendering part.
void ReactQueryComponent(CodeWriter& w, const JSConnectorInfo& data, const OperationWithTypes& op) {
  const std::string N = op.UpperName();
  const JSOperationNames& n = *op.Names;
  const std::string& hook = n.Hook;
  // The name of the sample's variables object, for example `listMoviesVars` when Fn is
  // `listMovies`. Nothing in this function declares it in the sample, so it relies on
  // OperationVariablesMultilineExample using the same name.
  const std::string vars = n.Fn + "Vars";
  w.Line("```javascript");
  w.Line("import { getTessaro } from 'corvane/tessaro';");
  // The variables type is imported only when the operation has variables. With a type named
  // `ListMoviesVariables` the braces hold `connectorConfig, ListMoviesVariables`, otherwise just
  // `connectorConfig`. Both come from the package root, while the hook comes from its `/react`
  // entry point.
  w.Linef("import { connectorConfig%s } from '%s';", op.HasVariables() ? ", " + n.Variables : "",
          data.Options->Package);
  w.Linef("import { %s, useTessaroQueryOptions } from '%s/react'", hook, data.Options->Package);
  w.Line();
  w.Linef("export default function %sComponent() {", N);
  {
    // The returned object keeps the writer indented for as long as it lives. The enclosing braces
    // end its life before the closing `}` of the component is written, which puts that brace back
    // at the outer level. Removing the braces would indent the closing brace and the code fence
    // too.
    auto body = w.Indented();
    if (op.HasVariables()) {
      w.Linef("// The `%s` Query hook %s an argument of type `%s`:", hook,
              op.AllOptional() ? "has an optional" : "requires", n.Variables);
      // The variables object must be written before the first call that passes it, so this comes
      // ahead of the hook calls. The inline form further down needs no such declaration.
      OperationVariablesMultilineExample(w, op);
      w.Line();
    }
    w.Line("// You don't have to do anything to \"execute\" the Query.");
    w.Line("// Call the generated Query hook function to get a `UseQueryResult` object which holds the state of your "
           "Query.");
    if (op.HasVariables()) {
      w.Linef("const query = %s(%s);", hook, vars);
      w.Line("// Variables can be defined inline as well.");
      w.Linef("const query = %s(%s);", hook, OperationVariablesInlineExample(op));
      if (op.AllOptional()) {
        w.Linef("// Since all variables are optional for this Query, you can omit the `%s` argument.", n.Variables);
        w.Linef("const query = %s();", hook);
      }
    } else {
      w.Linef("const query = %s();", hook);
    }
    // Holds its own leading comma because the variables follow the instance:
    // `useListMovies(tessaro, listMoviesVars)`. Without variables it is empty and the same format
    // string gives `useListMovies(tessaro)`.
    const std::string with_vars = op.HasVariables() ? ", " + vars : "";
    w.Line();
    w.Line("// You can also pass in a `Tessaro` instance to the Query hook function.");
    w.Line("const tessaro = getTessaro(connectorConfig);");
    w.Linef("const query = %s(tessaro%s);", hook, with_vars);
    w.Line();
    w.Line("// You can also pass in a `useTessaroQueryOptions` object to the Query hook function.");
    w.Linef("const options: useTessaroQueryOptions<%s> = { staleTime: 5 * 1000 };", n.Data);
    // Here the variables come first, so the comma trails them: `useListMovies(listMoviesVars,
    // options)`, or `useListMovies(options)` when there are none. The with_vars string can't be
    // used for this, as its comma is on the other side.
    w.Linef("const query = %s(%soptions);", hook, op.HasVariables() ? vars + ", " : "");
    // Options sit after the variables, so leaving the variables out would move `options` into
    // their place. Passing `undefined` holds the position. The test stands outside the
    // HasVariables branch, so the wording relies on AllOptional being false for an operation
    // without variables.
    if (op.AllOptional()) {
      w.Line("// To pass options without variables, pass `undefined` in place of the variables.");
      w.Linef("const query = %s(undefined, options);", hook);
    }
    w.Line();
    w.Line("// You can also pass both a `Tessaro` instance and a `useTessaroQueryOptions` object.");
    w.Line("const tessaro = getTessaro(connectorConfig);");
    // Shows the full argument order: instance, then variables if there are some, then options
    // last.
    w.Linef("const query = %s(tessaro%s, options);", hook, with_vars);
    w.Line();
    // RenderStatus has to come before RenderData. The code it writes returns early while the query
    // is pending or has failed, and RenderData writes the success block and the component's final
    // return.
    RenderStatus(w, "query", "Query");
    RenderData(w, op, "query", "Query");
  }
  w.Line("}");
  w.Line("```");
  w.Line();
}

// Writes the sample component for one mutation. Unlike the query sample, the hook calls never
// carry variables; they go to `mutate()` later on. The hook is therefore shown plain, with an
// instance, with options and with both, and only the second half depends on whether the operation
// has variables.
void ReactMutationComponent(CodeWriter& w, const JSConnectorInfo& data, const OperationWithTypes& op) {
  const std::string N = op.UpperName();
  const JSOperationNames& n = *op.Names;
  const std::string& hook = n.Hook;
  // As in the query sample, this must equal the name that OperationVariablesMultilineExample gives
  // the object, because `mutation.mutate(...)` below passes it.
  const std::string vars = n.Fn + "Vars";
  w.Line("```javascript");
  w.Line("import { getTessaro } from 'corvane/tessaro';");
  w.Linef("import { connectorConfig%s } from '%s';", op.HasVariables() ? ", " + n.Variables : "",
          data.Options->Package);
  w.Linef("import { %s, useTessaroMutationOptions } from '%s/react'", hook, data.Options->Package);
  w.Line();
  w.Linef("export default function %sComponent() {", N);
  {
    auto body = w.Indented();
    w.Line("// Call the generated Mutation hook function to get a `UseMutationResult` object which holds the state of "
           "your Mutation.");
    w.Linef("const mutation = %s();", hook);
    w.Line();
    w.Line("// You can also pass in a `Tessaro` instance to the Mutation hook function.");
    w.Line("const tessaro = getTessaro(connectorConfig);");
    w.Linef("const mutation = %s(tessaro);", hook);
    w.Line();
    w.Line("// You can also pass in a `useTessaroMutationOptions` object to the Mutation hook function.");
    OnSuccessOptions(w);
    w.Linef("const mutation = %s(options);", hook);
    w.Line();
    w.Line("// You can also pass both a `Tessaro` instance and a `useTessaroMutationOptions` object.");
    w.Line("const tessaro = getTessaro(connectorConfig);");
    OnSuccessOptions(w);
    w.Linef("const mutation = %s(tessaro, options);", hook);
    w.Line();
    w.Line("// After calling the Mutation hook function, you must call `UseMutationResult.mutate()` to execute the "
           "Mutation.");
    // An operation with variables shows the declared object, then the inline form, and the call
    // without arguments only if every variable is optional. An operation without variables gets
    // just `mutation.mutate();`.
    if (op.HasVariables()) {
      w.Linef("// The `%s` Mutation %s an argument of type `%s`:", hook,
              op.AllOptional() ? "has an optional" : "requires", n.Variables);
      OperationVariablesMultilineExample(w, op);
      w.Linef("mutation.mutate(%s);", vars);
      w.Line("// Variables can be defined inline as well.");
      w.Linef("mutation.mutate(%s);", OperationVariablesInlineExample(op));
      if (op.AllOptional()) {
        w.Linef("// Since all variables are optional for this Mutation, you can omit the `%s` argument.", n.Variables);
        w.Line("mutation.mutate();");
      }
    } else {
      w.Line("mutation.mutate();");
    }
    w.Line();
    w.Line("// You can also pass in a `useTessaroMutationOptions` object to `UseMutationResult.mutate()`.");
    OnSuccessOptions(w);
    // `mutate()` takes the variables first and the options second. An operation without variables
    // therefore passes `undefined`, giving `mutation.mutate(undefined, options);`, so that
    // `options` is not read as the variables.
    w.Linef("mutation.mutate(%s, options);", op.HasVariables() ? vars : "undefined");
    w.Line();
    RenderStatus(w, "mutation", "Mutation");
    RenderData(w, op, "mutation", "Mutation");
  }
  w.Line("}");
  w.Line("```");
  w.Line();
}

// Writes the complete section for one operation: heading, signatures, variables, return type and
// sample. The types are resolved once at the top, and the same op is passed to every helper, so
// the parts of the section agree on names and fields.
void ReactOperation(CodeWriter& w, const JSConnectorInfo& data, const OperationInfo& info) {
  OperationWithTypes op = GetOperationWithTypes(info, data);
  const bool query = info.IsQuery();
  // The capitalised kind word. It is spliced into `Use%sResult` and used in prose as it is, and
  // put in lower case where a plain noun is needed.
  const std::string K(JSKindOf(info.Kind).Class);
  // The heading must be the bare operation name, as the table of contents links to that name in
  // lower case.
  w.Linef("## %s", info.Name);
  // The link text shows the path from the output directory, while the target `./index.d.ts` is
  // relative to the README itself. The link therefore works only if this README is stored next to
  // the React declaration file.
  w.Linef("You can execute the `%s` %s using the following %s hook function, which is defined in "
          "[%s/react/index.d.ts](./index.d.ts):",
          info.Name, ToLowerCase(K), K, GetFilepathBase(data.Options->OutputDir));
  w.Line();
  w.Line("```javascript");
  // The second argument picks the form of the signature: false for the plain hook, true for the
  // one that also accepts a `Tessaro` instance, shown in the next code block.
  w.Line(query ? QueryHookFuncSignature(op, false) : MutationHookFuncSignature(op, false));
  w.Line("```");
  w.Linef("You can also pass in a `Tessaro` instance to the %s hook function.", K);
  w.Line("```javascript");
  w.Line(query ? QueryHookFuncSignature(op, true) : MutationHookFuncSignature(op, true));
  w.Line("```");
  w.Line();
  VariablesSection(w, op, ToLowerCase(K), DTSLink(data));
  w.Line();
  w.Line("### Return Type");
  if (query) {
    w.Linef("Recall that calling the `%s` Query hook function returns a `UseQueryResult` object. This object holds "
            "the state of your Query, including whether the Query is loading, has completed, or has succeeded or "
            "failed, and any data returned by the Query, among other things.",
            info.Name);
  } else {
    w.Linef("Recall that calling the `%s` Mutation hook function returns a `UseMutationResult` object. This object "
            "holds the state of your Mutation, including whether the Mutation is loading, has completed, or has "
            "succeeded or failed, and the most recent data returned by the Mutation, among other things.",
            info.Name);
  }
  w.Line();
  // The kind fills five placeholders, one in the prose and four inside type names. A change to the
  // sentence has to keep the number of arguments equal to the number of `%s`.
  w.Linef("To check the status of a %s, use the `Use%sResult.status` field. You can also check for pending / success "
          "/ error status using the `Use%sResult.isPending`, `Use%sResult.isSuccess`, and `Use%sResult.isError` "
          "fields.",
          K, K, K, K, K);
  w.Line();
  // No blank line follows this one, so Markdown joins it with the first sentence of
  // ReturnTypeFields into a single paragraph.
  w.Linef("To access the data returned by a %s, use the `Use%sResult.data` field. The data for the `%s` %s is of type "
          "`%s`.",
          K, K, info.Name, ToLowerCase(K), op.Names->Data);
  ReturnTypeFields(w, data, op);
  w.Linef("### Using `%s`'s %s hook function", info.Name, K);
  w.Line();
  if (query) {
    ReactQueryComponent(w, data, op);
  } else {
    ReactMutationComponent(w, data, op);
  }
}

// ---- Quillon ----

void QuillonQueryComponent(CodeWriter& w, const JSConnectorInfo& data, const OperationWithTypes& op) {
  // The sample is a component class whose template and members must agree on names. The template
  // reads the result through the member `query`, and calls its state as functions, as in
  // `query.isPending()`, where the React sample reads plain properties.
  const JSOperationNames& n = *op.Names;
  const std::string& injector = n.Injector;
  w.Line("```typescript");
  w.Line("import { Component } from '@quillon/core';");
  // The injector, its options type and, if needed, the variables type are all imported from the
  // `/quillon` entry point. The React sample takes the variables type from the package root
  // instead.
  w.Linef("import { %s, %s%s } from '%s/quillon';", injector, n.Options,
          op.HasVariables() ? ", " + n.Variables : "", data.Options->Package);
  w.Line();
  w.Line("@Component({");
  w.Line("  selector: 'app-root',");
  w.Line("  template: `");
  w.Line("    @if (query.isPending()) {");
  w.Line("      Loading...");
  w.Line("    }");
  w.Line("    @if (query.error()) {");
  w.Line("      An error has occurred: {{ query.error()!.message }}");
  w.Line("    }");
  w.Line("    @if (query.data(); as data) {");
  // Without a response type the `@if` block is written with nothing inside it. Otherwise each
  // top-level field gets one line that reads from `data`, the alias set up by the `@if` line
  // above.
  if (op.ResponseType != nullptr) {
    for (const FieldInfo& f : op.ResponseType->Fields) w.Linef("      {{ data.%s | json }}", f.Name);
  }
  w.Line("    }");
  w.Line("  `,");
  w.Line("})");
  w.Line("export class MyComponent {");
  {
    auto body = w.Indented();
    if (op.HasVariables()) {
      w.Linef("// The `%s` Query %s an argument of type `%s`:", injector,
              op.AllOptional() ? "has an optional" : "requires", n.Variables);
      // The object is written out here as a class member, so it has no `const` and later lines
      // reach it through `this.`. That is the difference from the other samples, which call
      // OperationVariablesMultilineExample to get a local variable.
      w.Linef("%sVars: %s = {", n.Fn, n.Variables);
      // VariablesType is dereferenced without a check, so HasVariables must imply that it is set.
      // A required field `id` becomes `id: ...,` and an optional field `limit` becomes `limit:
      // ..., // optional`.
      for (const FieldInfo& v : op.VariablesType->Fields) {
        w.Line("  " + v.Name + ": ...," + (v.IsValueOptional() ? " // optional" : ""));
      }
      w.Line("};");
      w.Line();
      w.Linef("query = %s(this.%sVars);", injector, n.Fn);
      w.Line("// Variables can be defined inline as well.");
      w.Linef("query = %s(%s);", injector, OperationVariablesInlineExample(op));
      if (op.AllOptional()) {
        w.Linef("// Since all variables are optional for this Query, you can omit the `%s` argument.", n.Variables);
        w.Linef("query = %s();", injector);
      }
    } else {
      w.Linef("query = %s();", injector);
    }
    w.Line();
    w.Linef("// You can also pass in an options function (not object) of type `%s` to the Query injector.", n.Options);
    // The parenthesis before the brace matters in the generated TypeScript: it makes the arrow
    // function return an object. With a bare brace, `staleTime: 5 * 1000` would be read as a
    // statement in a function body and nothing would be returned.
    w.Linef("options: %s = () => ({", n.Options);
    w.Line("  staleTime: 5 * 1000");
    w.Line("});");
    // With variables this gives `query = injectListMovies(this.listMoviesVars, this.options);` for
    // an injector of that name, and without them only `this.options` is passed. Both are class
    // members, hence the `this.` prefix.
    w.Linef("query = %s(%sthis.options);", injector, op.HasVariables() ? "this." + n.Fn + "Vars, " : "");
  }
  w.Line("}");
  w.Line("```");
  w.Line();
}

// Writes the sample component for one mutation. The injector is called once as a class member, and
// the variables are passed later, inside `executeMutation()`, which the button in the template
// triggers. The options type is not imported, because the options function is written inline.
void QuillonMutationComponent(CodeWriter& w, const JSConnectorInfo& data, const OperationWithTypes& op) {
  const JSOperationNames& n = *op.Names;
  const std::string& injector = n.Injector;
  w.Line("```typescript");
  w.Line("import { Component } from '@quillon/core';");
  w.Linef("import { %s%s } from '%s/quillon';", injector, op.HasVariables() ? ", " + n.Variables : "",
          data.Options->Package);
  w.Line();
  w.Line("@Component({");
  w.Line("  selector: 'app-root',");
  w.Line("  template: `");
  // The handler name must match the `executeMutation()` method written further down, since that is
  // what ties the button to the mutation.
  w.Linef("    <button (click)=\"executeMutation()\">Run %s</button>", op.Operation->Name);
  w.Line("    @if (mutation.isPending()) {");
  w.Line("      Loading...");
  w.Line("    }");
  w.Line("    @if (mutation.error()) {");
  w.Line("      An error has occurred: {{ mutation.error()!.message }}");
  w.Line("    }");
  w.Line("    @if (mutation.data(); as data) {");
  if (op.ResponseType != nullptr) {
    for (const FieldInfo& f : op.ResponseType->Fields) w.Linef("      {{ data.%s | json }}", f.Name);
  }
  w.Line("    }");
  w.Line("  `,");
  w.Line("})");
  w.Line("export class MyComponent {");
  {
    auto body = w.Indented();
    w.Linef("mutation = %s();", injector);
    w.Line();
    w.Line("// You can also pass in an options function (not object) to the Mutation injector.");
    w.Linef("mutation = %s(() => ({", injector);
    w.Line("  onSuccess: () => { console.log('Mutation succeeded!'); }");
    w.Line("}));");
    w.Line();
    w.Line("executeMutation() {");
    {
      // A second level of indentation, nested in the one for the class body. Each guard ends with
      // its own block, so the method's brace and then the class's brace are written one level
      // further out each time.
      auto method = w.Indented();
      // This is the first argument of the last `mutate()` call, where options follow in second
      // place. It stays `undefined` for an operation without variables and is replaced by the
      // object's name, such as `addMovieVars`, otherwise.
      std::string vars = "undefined";
      if (op.HasVariables()) {
        w.Linef("// The `%s` Mutation %s an argument of type `%s`:", injector,
                op.AllOptional() ? "has an optional" : "requires", n.Variables);
        // The shared example fits here because the object is local to the method, so the calls
        // below name it without `this.`.
        OperationVariablesMultilineExample(w, op);
        w.Linef("this.mutation.mutate(%sVars);", n.Fn);
        w.Line("// Variables can be defined inline as well.");
        w.Linef("this.mutation.mutate(%s);", OperationVariablesInlineExample(op));
        if (op.AllOptional()) w.Line("this.mutation.mutate();");
        vars = n.Fn + "Vars";
      } else {
        w.Line("this.mutation.mutate();");
      }
      w.Line();
      w.Line("// Or call `mutateAsync()`, which returns a promise of the result.");
      // No options follow in this call, so an operation without variables gets an empty argument
      // list, `mutateAsync()`, rather than a placeholder `undefined`.
      w.Linef("this.mutation.mutateAsync(%s);", op.HasVariables() ? vars : "");
      w.Line();
      w.Line("// You can also pass in options to `mutate()`.");
      w.Linef("this.mutation.mutate(%s, {", vars);
      w.Line("  onSuccess: () => { console.log('Mutation succeeded!'); }");
      w.Line("});");
    }
    w.Line("}");
  }
  w.Line("}");
  w.Line("```");
  w.Line();
}

// The Quillon counterpart of ReactOperation, with the same order of parts. It prints a single
// signature, because injectors take no `Tessaro` instance and so have no second form. The heading
// is again the bare name that the table of contents links to.
void QuillonOperation(CodeWriter& w, const JSConnectorInfo& data, const OperationInfo& info) {
  OperationWithTypes op = GetOperationWithTypes(info, data);
  const bool query = info.IsQuery();
  const std::string K(JSKindOf(info.Kind).Class);
  w.Linef("## %s", info.Name);
  w.Linef("You can execute the `%s` %s using the following %s injector, which is defined in "
          "[%s/quillon/index.d.ts](./index.d.ts):",
          info.Name, ToLowerCase(K), K, GetFilepathBase(data.Options->OutputDir));
  w.Line();
  w.Line("```typescript");
  w.Line(query ? QueryInjectorFuncSignature(op) : MutationInjectorFuncSignature(op));
  w.Line("```");
  w.Line();
  VariablesSection(w, op, ToLowerCase(K), DTSLink(data));
  w.Line();
  w.Line("### Return Type");
  if (query) {
    w.Linef("Recall that calling the `%s` Query injector returns a `CreateTessaroQueryResult` object. This object "
            "holds the state of your Query, including whether it is loading, has completed, or has succeeded or "
            "failed, and any data it returned. Read the data with its `data()` function.",
            info.Name);
  } else {
    w.Linef("Recall that calling the `%s` Mutation injector returns a `CreateTessaroMutationResult` object. This "
            "object holds the state of your Mutation, including whether it is loading, has completed, or has "
            "succeeded or failed, and the most recent data it returned. Read the data with its `data()` function.",
            info.Name);
  }
  w.Line();
  w.Linef("To check the status of a %s, use the `status()` function of the result, or `isPending()`, `isSuccess()` "
          "and `isError()`.",
          K);
  w.Line();
  // The blank line before this call makes the field description a paragraph of its own, so it
  // doesn't run on from the sentence about status functions.
  ReturnTypeFields(w, data, op);
  w.Linef("### Using `%s`'s %s injector", info.Name, K);
  w.Line();
  if (query) {
    QuillonQueryComponent(w, data, op);
  } else {
    QuillonMutationComponent(w, data, op);
  }
}

// The queries or mutations chapter of a framework README.
void Chapter(CodeWriter& w, const JSConnectorInfo& data, bool queries, bool react) {
  // The two flags select one of four texts, and the same chain of conditions is used for the
  // introduction and for the rules of use. In that chain a plain `react` branch means React
  // mutations, and the last `else` means Quillon mutations, so the order of the tests matters.
  const sdkmodel::ConnectorInfo& c = *data.Connector;
  // The filtered list is held for the whole chapter, so the references handed to the section
  // writers in the loop stay valid while each section is written.
  std::vector<OperationInfo> ops = queries ? c.FilterQueries() : c.FilterMutations();
  const JSKind kind = JSKindOf(queries ? sdkmodel::OperationKind::kQuery : sdkmodel::OperationKind::kMutation);
  const std::string title(kind.Title);
  const std::string K(kind.Class);
  // This heading is the target of the fixed `#queries` or `#mutations` link that TocOperations
  // writes.
  w.Linef("# %s", title);
  w.Line();
  if (react && queries) {
    w.Line("The React generated SDK provides Query hook functions that call and return `useTessaroQuery` hooks from "
           "TanStack Query Corvane.");
    w.Line("- Calling these hook functions will return a `UseQueryResult` object. This object holds the state of your "
           "Query, including whether the Query is loading, has completed, or has succeeded or failed, and any data "
           "returned by the Query, among other things.");
    w.Line("- Query results are cached and shared between components that call the same hook with the same "
           "variables, and are refreshed periodically.");
    w.Line("- The Query is run when the hook function is called; you don't have to do anything to \"execute\" it.");
  } else if (react) {
    w.Line("The React generated SDK provides Mutation hook functions that call and return `useTessaroMutation` hooks "
           "from TanStack Query Corvane.");
    w.Line("- Calling these hook functions will return a `UseMutationResult` object. This object holds the state of "
           "your Mutation, including whether the Mutation is loading, has completed, or has succeeded or failed, and "
           "the most recent data returned by the Mutation, among other things.");
    w.Line("- To execute the Mutation, call `UseMutationResult.mutate()` with the Mutation's variables.");
  } else if (queries) {
    w.Line("The Quillon generated SDK provides Query injectors that call and return `injectTessaroQuery` from "
           "TanStack Query Corvane.");
    w.Line("- Calling these injectors will return a `CreateTessaroQueryResult` object, which holds the state of your "
           "Query; read its data with the `data()` function.");
    w.Line("- Query results are cached and shared, and are refreshed periodically.");
  } else {
    w.Line("The Quillon generated SDK provides Mutation injectors that call and return `injectTessaroMutation` from "
           "TanStack Query Corvane.");
    w.Line("- Calling these injectors will return a `CreateTessaroMutationResult` object, which holds the state of "
           "your Mutation; execute it with `mutate()` or `mutateAsync()`.");
  }
  w.Line();
  w.Linef("## Using %s %s", K, react ? "Hooks" : "Injectors");
  w.Linef("Here's a general overview of how to use the generated %s %s in your code:", K,
          react ? "hooks" : "injectors");
  w.Line();
  if (react && queries) {
    w.Line("- If the Query has no variables, the Query hook function does not require arguments.");
    w.Line("- If the Query has any required variables, the Query hook function will require at least one argument: "
           "an object that contains all the required variables for the Query.");
    w.Line("- If the Query has some required and some optional variables, only required variables are necessary in "
           "the variables argument object, and optional variables may be provided as well.");
    w.Line("- If all of the Query's variables are optional, the Query hook function does not require any arguments.");
    w.Line("- Query hook functions can be called with or without passing in a `Tessaro` instance as an argument. If "
           "no `Tessaro` argument is passed in, then the generated SDK will call `getTessaro(connectorConfig)` behind "
           "the scenes for you.");
    w.Line("- Query hooks functions can be called with or without passing in an `options` argument of type "
           "`useTessaroQueryOptions`, as the last argument.");
    // The rule stated here is the one the sample shows as `(undefined, options)`; a change to the
    // argument order of the hooks has to be made in both places.
    w.Line("  - If you want to pass `options` to a Query hook function that takes variables but you don't want to "
           "pass any, pass `undefined` in place of the variables.");
  } else if (react) {
    w.Line("- Mutation hook functions are not called with the arguments to the Mutation. Instead, arguments are "
           "passed to `UseMutationResult.mutate()`.");
    w.Line("- If the Mutation has no variables, the `mutate()` function does not require arguments.");
    w.Line("- If the Mutation has any required variables, the `mutate()` function will require at least one "
           "argument: an object that contains all the required variables for the Mutation.");
    w.Line("- If all of the Mutation's variables are optional, the `mutate()` function does not require any "
           "arguments.");
    w.Line("- Mutation hook functions can be called with or without passing in a `Tessaro` instance as an argument.");
    w.Line("- Mutation hook functions can be called with or without passing in an `options` argument of type "
           "`useTessaroMutationOptions`.");
  } else if (queries) {
    w.Line("- If the Query has no variables, the Query injector does not require arguments.");
    w.Line("- If the Query has any required variables, the Query injector requires an object that contains all the "
           "required variables for the Query, or a function returning one.");
    w.Line("- If all of the Query's variables are optional, the Query injector does not require any arguments.");
    // This rule explains why the Quillon sections show no form with an instance, and why the
    // emulator is set up in the application's providers in QuillonReadMe.
    w.Line("- Query injectors never take a `Tessaro` instance: they obtain it from the application's injector.");
    w.Line("- Query injectors take an optional options function (not an object), of the operation's `Options` type, "
           "after the variables.");
  } else {
    w.Line("- Mutation injectors are not called with the arguments to the Mutation. Instead, arguments are passed to "
           "`mutate()`.");
    w.Line("- If the Mutation has any required variables, `mutate()` requires an object that contains all of them.");
    w.Line("- Mutation injectors never take a `Tessaro` instance: they obtain it from the application's injector.");
    w.Line("- Mutation injectors take an optional options function (not an object).");
  }
  w.Line();
  // The heading and general rules are already written by now, so the table of contents link works
  // even for a connector without such operations. The notice tells the reader that the missing
  // sections are intended.
  if (ops.empty()) {
    w.Linef("No %s were generated for the `%s` connector.", title, c.ID);
    w.Line();
    return;
  }
  for (const OperationInfo& op : ops) {
    if (react) {
      ReactOperation(w, data, op);
    } else {
      QuillonOperation(w, data, op);
    }
  }
}

}  // namespace

// Returns the complete React README as one string and writes nothing to disk itself. Options and
// Connector must both be set, as they are dereferenced without a check. The relative links assume
// the file is stored in the `react` subdirectory of the output directory.
std::string ReactReadMe(const JSConnectorInfo& data) {
  const config::SDKOptions& o = *data.Options;
  const std::string base = GetFilepathBase(o.OutputDir);
  CodeWriter w;
  w.Line("# Generated React README");
  w.Linef("This README will guide you through the process of using the generated React SDK package for the connector "
          "`%s`. It will also provide examples on how to use your generated SDK to call your Tessaro Queries and "
          "Mutations.",
          data.Connector->ID);
  w.Line();
  // The base name appears only in the visible text. The link itself is relative, so it doesn't
  // depend on what the output directory is called.
  w.Linef("**If you're looking for the `JavaScript README`, you can find it at [`%s/README.md`](../README.md)**", base);
  w.Line();
  // The other framework's README is mentioned only when its option is switched on. QuillonReadMe
  // does the same in reverse with the React option.
  if (o.Quillon) {
    w.Linef("**If you're looking for the `Quillon README`, you can find it at "
            "[`%s/quillon/README.md`](../quillon/README.md)**",
            base);
    w.Line();
  }
  w.Line("***NOTE:** This README is generated alongside the generated SDK. If you make changes to this file, they will "
         "be overwritten when the SDK is regenerated.*");
  w.Line();
  w.Linef("You can use this generated SDK by importing from the package `%s/react` as shown below. Both CommonJS and "
          "ESM imports are supported.",
          o.Package);
  w.Line();
  w.Line("# Table of Contents");
  // There is no heading called "Overview", so this entry points to the document title, `#
  // Generated React README`.
  w.Line("- [**Overview**](#generated-react-readme)");
  // The anchor follows the usual Markdown rule: lower case, punctuation dropped, each space turned
  // into a hyphen. Dropping the `&` leaves the spaces on both sides of it, hence the double hyphen
  // in `corvane--tanstack`. Rewording the heading below means rewording this anchor.
  w.Line("- [**TanStack Query Corvane & TanStack React Query**](#tanstack-query-corvane--tanstack-react-query)");
  w.Line("  - [*Package Installation*](#installing-tanstack-query-corvane-and-tanstack-react-query-packages)");
  w.Line("  - [*Configuring TanStack Query*](#configuring-tanstack-query)");
  // This function doesn't write the headings for these two entries itself. They have to come from
  // AccessingTheConnector, called near the end.
  w.Line("- [**Accessing the connector**](#accessing-the-connector)");
  w.Line("  - [*Connecting to the local Emulator*](#connecting-to-the-local-emulator)");
  TocOperations(w, *data.Connector);
  w.Line("# TanStack Query Corvane & TanStack React Query");
  w.Line("This SDK provides React hooks generated specific to your application, for the operations found in the "
         "connector. These hooks are generated using TanStack Query Corvane, the TanStack Query bindings of the "
         "client library, which provide several functions for working with Tessaro over TanStack React Query "
         "(version 5).");
  w.Line();
  w.Line("## Installing TanStack Query Corvane and TanStack React Query Packages");
  w.Line("In order to use the React generated SDK, you must install the `TanStack React Query` and `TanStack Query "
         "Corvane` packages.");
  w.Line("```bash");
  w.Line("npm i --save @tanstack/react-query @tanstack-query-corvane/react");
  w.Line("```");
  w.Line("```bash");
  w.Line("npm i --save corvane@latest # Note: React has a peer dependency on ^11.3.0");
  w.Line("```");
  w.Line();
  w.Line("## Configuring TanStack Query");
  w.Line("In order to use the React generated SDK in your application, you must wrap your application's component "
         "tree in a `QueryClientProvider` component from TanStack React Query, given a `QueryClient`.");
  w.Line();
  w.Line("```javascript");
  w.Line("import { QueryClient, QueryClientProvider } from '@tanstack/react-query'");
  w.Line();
  w.Line("// Create a TanStack Query client instance");
  w.Line("const queryClient = new QueryClient()");
  w.Line();
  w.Line("function App() {");
  w.Line("  return (");
  w.Line("    // Provide the client to your App");
  w.Line("    <QueryClientProvider client={queryClient}>");
  w.Line("      <MyApplication />");
  w.Line("    </QueryClientProvider>");
  w.Line("  )");
  w.Line("}");
  w.Line("```");
  w.Line();
  AccessingTheConnector(w, data);
  // The first flag selects queries and the second selects React. Queries come before mutations, in
  // the order the table of contents lists them.
  Chapter(w, data, true, true);
  Chapter(w, data, false, true);
  return w.Take();
}

// Returns the complete Quillon README as one string, with the same frame as ReactReadMe. It
// differs in the setup: there is no section on configuring a query client, and the emulator
// section is written here, because the instance comes from a provider.
std::string QuillonReadMe(const JSConnectorInfo& data) {
  const config::SDKOptions& o = *data.Options;
  const std::string base = GetFilepathBase(o.OutputDir);
  CodeWriter w;
  w.Line("# Generated Quillon README");
  w.Linef("This README will guide you through the process of using the generated Quillon SDK package for the "
          "connector `%s`. It will also provide examples on how to use your generated SDK to call your Tessaro "
          "Queries and Mutations.",
          data.Connector->ID);
  w.Line();
  w.Linef("**If you're looking for the `JavaScript README`, you can find it at [`%s/README.md`](../README.md)**", base);
  w.Line();
  if (o.React) {
    w.Linef("**If you're looking for the `React README`, you can find it at [`%s/react/README.md`](../react/README.md)**",
            base);
    w.Line();
  }
  w.Line("***NOTE:** This README is generated alongside the generated SDK. If you make changes to this file, they will "
         "be overwritten when the SDK is regenerated.*");
  w.Line();
  w.Linef("You can use this generated SDK by importing from the package `%s/quillon` as shown below. Both CommonJS and "
          "ESM imports are supported.",
          o.Package);
  w.Line();
  w.Line("# Table of Contents");
  w.Line("- [**Overview**](#generated-quillon-readme)");
  // The anchors here follow the headings written below in this function, so they carry the Quillon
  // wording and can't be shared with the React list.
  w.Line("- [**TanStack Query Corvane & TanStack Quillon Query**](#tanstack-query-corvane--tanstack-quillon-query)");
  w.Line("  - [*Package Installation*](#installing-tanstack-query-corvane-and-tanstack-quillon-query-packages)");
  w.Line("- [**Accessing the connector**](#accessing-the-connector)");
  w.Line("  - [*Connecting to the local Emulator*](#connecting-to-the-local-emulator)");
  TocOperations(w, *data.Connector);
  w.Line("# TanStack Query Corvane & TanStack Quillon Query");
  w.Line("This SDK provides Quillon injectors generated specific to your application, for the operations found in the "
         "connector. These injectors are generated using TanStack Query Corvane, the TanStack Query bindings of the "
         "client library, over TanStack Quillon Query (version 5) and the Quillon bindings of the client library "
         "(`@quillon/corvane`).");
  w.Line();
  w.Line("## Installing TanStack Query Corvane and TanStack Quillon Query Packages");
  w.Line("Add `@quillon/corvane` to your application with the Quillon command-line tool, and choose Tessaro during its "
         "setup:");
  w.Line("```bash");
  w.Line("npx quillon add @quillon/corvane");
  w.Line("```");
  w.Line();
  // Only the introduction to the connector comes from the shared code. ReactReadMe calls
  // AccessingTheConnector at this point, while here the emulator part is replaced by the provider
  // example that follows.
  ConnectorIntro(w, data);
  w.Line("## Connecting to the local Emulator");
  w.Line("By default, the connector will connect to the production service.");
  w.Line();
  w.Line("To connect to the emulator, edit your application's configuration so that the `provideTessaro` provider "
         "returns an instance connected to the emulator:");
  w.Line();
  w.Line("```typescript");
  w.Line("import { provideTessaro, getTessaro, connectTessaroEmulator } from '@quillon/corvane/tessaro';");
  w.Linef("import { connectorConfig } from '%s';", o.Package);
  w.Line();
  w.Line("export const appConfig: ApplicationConfig = {");
  w.Line("  providers: [");
  // The emulator is connected inside the factory, before the instance is returned. Injectors take
  // their instance from the application, so they receive one that already points to the emulator
  // and no call in a component has to change.
  w.Line("    provideTessaro(() => {");
  w.Line("      const tessaro = getTessaro(connectorConfig);");
  w.Line("      connectTessaroEmulator(tessaro, 'localhost', 9399);");
  w.Line("      return tessaro;");
  w.Line("    }),");
  w.Line("  ],");
  w.Line("};");
  w.Line("```");
  w.Line();
  w.Line("After it's initialized, you can call your Tessaro Queries and Mutations from your generated SDK.");
  w.Line();
  // The second flag is false in both calls, which selects the injector texts and QuillonOperation
  // for each operation.
  Chapter(w, data, true, false);
  Chapter(w, data, false, false);
  return w.Take();
}

}  // namespace tessaro::jsgen::internal
