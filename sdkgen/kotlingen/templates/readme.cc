// README.md: the package documentation, in Markdown, with code samples whose
// argument values are drawn deterministically from each variable's name.

#include "lib/base/format.h"
#include "sdkgen/kotlingen/templates/templates.h"

namespace tessaro::kotlingen::templates {

using kotlinast::EscapeKotlinKeywords;
using kotlinast::FunctionParameter;

std::string SampleKotlinValueForType(const kotlinast::TypeSpecification& type, std::string_view name) {
  kotlinast::SampleGenerator g(kotlinast::SampleSeed(name));
  std::string sample = kotlinast::SampleKotlinValueOfType(g, type);
  if (sample.empty()) return std::string(name) + "Sample";
  return sample;
}

namespace {

std::string Count(size_t n, std::string_view one, std::string_view many) {
  return n == 1 ? base::Sprintf("1 %s", one) : base::Sprintf("%d %s", n, many);
}

// println("GetMovie query returned: ${queryResult.data}")
void PrintResultLine(CodeWriter& w, const OperationData& op, std::string_view result_var) {
  std::string literal = KotlinString(op.Name + " " + std::string(KotlinKindOf(op.Kind).Word) + " returned: ");
  literal.pop_back();  // the closing quote
  w.Linef("println(%s${%s.data}\")", literal, result_var);
}

void SampleHead(CodeWriter& w, const ConnectorRootData& data) {
  w.Line("```kotlin");
  w.Linef("val connector = %s.instance", data.Connector.KotlinClass);
}

// "name=sample, …" of the parameters.
std::string SampleArguments(const std::vector<FunctionParameter>& params) {
  std::string args;
  for (const FunctionParameter& p : params) {
    if (!args.empty()) args += ", ";
    args += EscapeKotlinKeywords(p.Name) + "=" + SampleKotlinValueForType(p.Type, p.Name);
  }
  return args;
}

// The heading and sentence of a section on required or optional variables
// ("Required"/"Optional"), then the start of its sample.
void VariablesSectionHead(CodeWriter& w, const ConnectorRootData& data, std::string_view kinds, std::string_view which,
                          const OperationData& op, const std::vector<FunctionParameter>& params,
                          std::string_view one) {
  w.Line();
  w.Linef("## Executing %s with %s Variables", kinds, which);
  w.Line();
  w.Linef("The %s \"%s\" has %s (%s):", KotlinKindOf(op.Kind).Word, op.Name,
          Count(params.size(), one, std::string(one) + "s"), JoinQuotedFunctionParameterNamesWithCommas(params, "and"));
  w.Line();
  SampleHead(w, data);
}

// The three "Executing …" sections of one kind.
void ExecutingSection(CodeWriter& w, const ConnectorRootData& data, sdkmodel::OperationKind op_kind) {
  const std::string_view kind = KotlinKindOf(op_kind).Word;
  const std::string Kind(KotlinKindOf(op_kind).Title);
  const std::string result = std::string(kind) + "Result";
  const std::string& conn = data.Connector.KotlinClass;

  w.Linef("# Executing %s", Kind);
  w.Line();
  w.Linef("Each %s is a property of `%s`; calling `execute()` on it runs the %s and returns its result.", kind, conn,
          kind);
  w.Linef("The %s's required variables are the arguments of `execute()`; its optional variables are set in a", kind);
  w.Line("Kotlin DSL block given as the last argument, and those left unset are not sent at all.");

  if (const OperationData* op = data.SampleOperationWithNoVariables(op_kind)) {
    w.Line();
    w.Linef("## Executing %s with No Variables", Kind);
    w.Line();
    w.Linef("The %s \"%s\" takes no variables:", kind, op->Name);
    w.Line();
    SampleHead(w, data);
    w.Linef("val %s = connector.%s.execute()", result, op->ConnectorVariable);
    PrintResultLine(w, *op, result);
    w.Line("```");
  }

  if (const OperationData* op = data.SampleOperationWithRequiredVariables(op_kind)) {
    const std::vector<FunctionParameter> required = op->RequiredVariables();
    VariablesSectionHead(w, data, Kind, "Required", *op, required, "required variable");
    w.Linef("val %s = connector.%s.execute(%s)", result, op->ConnectorVariable, SampleArguments(required));
    PrintResultLine(w, *op, result);
    w.Line("```");
  }

  if (const OperationData* op = data.SampleOperationWithOptionalVariables(op_kind)) {
    const std::vector<FunctionParameter> required = op->RequiredVariables();
    const std::vector<FunctionParameter> optional = op->OptionalVariables();
    VariablesSectionHead(w, data, Kind, "Optional", *op, optional, "optional variable");
    const std::string args = SampleArguments(required);
    {
      auto block = w.Block(base::Sprintf("val %s = connector.%s.execute%s {", result, op->ConnectorVariable,
                                         args.empty() ? "" : "(" + args + ")"),
                           "}");
      for (const FunctionParameter& p : optional) {
        w.Linef("%s = %s", EscapeKotlinKeywords(p.Name), SampleKotlinValueForType(p.Type, p.Name));
      }
    }
    PrintResultLine(w, *op, result);
    w.Line("```");
  }
  w.Line();
}

}  // namespace

std::string Readme(const ConnectorRootData& data) {
  const std::string pkg = EscapeKotlinKeywords(data.KotlinPackage);
  const std::string& conn = data.Connector.KotlinClass;
  CodeWriter w;
  w.Linef("# Package %s", pkg);
  w.Line();
  w.Linef("This package is a type-safe Kotlin library for the Tessaro connector \"%s\" of the service \"%s\" in",
          data.Connector.Name, data.Connector.ServiceID);
  w.Linef("location \"%s\". Add these imports to use it:", data.Connector.Location);
  w.Line();
  w.Line("```kotlin");
  w.Line("import com.halvorn.corvane.*");
  w.Line("import com.halvorn.corvane.tessaro.*");
  w.Linef("import %s.*", pkg);
  w.Line("```");
  w.Line();
  w.Line("The code samples below assume these imports. The code of this package is generated: do not edit it, since");
  w.Line("the next generation overwrites it.");
  w.Line();

  w.Line("## Tessaro SDK Setup");
  w.Line();
  w.Line("Set up the application for the Zentrik SDK of the Corvane family first, then for the Tessaro SDK. The");
  w.Line("Tessaro SDK needs, in the application's Gradle build:");
  w.Line();
  w.Line("- the dependency `com.halvorn.corvane:corvane-tessaro`;");
  w.Line("- the Kotlin Serialization Gradle plugin (`org.jetbrains.kotlin.plugin.serialization`) and the dependency");
  w.Line("  `org.jetbrains.kotlinx:kotlinx-serialization-core`;");
  w.Line("- the Kotlin Coroutines dependency `org.jetbrains.kotlinx:kotlinx-coroutines-core`.");
  w.Line();

  w.Linef("# %s - The Main Class", conn);
  w.Line();
  w.Linef("`%s` is the entry point of this package. It provides its own instances, one property per query and", conn);
  w.Line("mutation of the connector, and the `tessaro` property, the client the operations run on.");
  w.Line();
  w.Linef("## %s - Retrieving Instances", conn);
  w.Line();
  w.Line("The default instance, for the default app:");
  w.Line();
  w.Line("```kotlin");
  w.Linef("val connector = %s.instance", conn);
  w.Line("```");
  w.Line();
  w.Line("An instance for another app:");
  w.Line();
  w.Line("```kotlin");
  w.Line("val app = CorvaneApp.getInstance(\"custom-app-name\")");
  w.Linef("val connector = %s.getInstance(app)", conn);
  w.Line("```");
  w.Line();
  w.Linef("## %s - Query and Mutation Properties", conn);
  w.Line();
  w.Linef("The connector has %d queries and %d mutations, %d operations in all, each a property of `%s`.",
          data.QueryCount(), data.MutationCount(), data.OperationCount(), conn);
  if (const OperationData* op = data.SampleOperation(sdkmodel::OperationKind::kQuery)) {
    w.Linef("For example, the query \"%s\" is the property [%s.%s].", op->Name, conn, op->ConnectorVariable);
  }
  if (const OperationData* op = data.SampleOperation(sdkmodel::OperationKind::kMutation)) {
    w.Linef("For example, the mutation \"%s\" is the property [%s.%s].", op->Name, conn, op->ConnectorVariable);
  }
  w.Line();
  w.Linef("## %s - The `tessaro` Property", conn);
  w.Line();
  w.Line("The `tessaro` property is the `CorvaneTessaro` client the connector's operations run on. Use it to");
  w.Line("connect to the emulator:");
  w.Line();
  w.Line("```kotlin");
  w.Linef("%s.instance.tessaro.useEmulator()", conn);
  w.Line("```");
  w.Line();
  w.Linef("and to release its resources when the application no longer needs it. Until then, `%s.instance`", conn);
  w.Line("returns the same object each time; after it, a new one:");
  w.Line();
  w.Line("```kotlin");
  w.Linef("%s.instance.tessaro.close()", conn);
  w.Line("```");
  w.Line();
  w.Line("## Tessaro Debug Logging");
  w.Line();
  w.Line("To log what the client does, in detail:");
  w.Line();
  w.Line("```kotlin");
  w.Line("CorvaneTessaro.logLevel = LogLevel.DEBUG");
  w.Line("```");
  w.Line();

  ExecutingSection(w, data, sdkmodel::OperationKind::kQuery);
  ExecutingSection(w, data, sdkmodel::OperationKind::kMutation);

  w.Line("# Epilogue");
  w.Line();
  TrailingGeneratedFileMarkerComments(w, data.Connector);
  return w.Take();
}

}  // namespace tessaro::kotlingen::templates
