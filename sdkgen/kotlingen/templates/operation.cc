// One operation's file: its interface with the Variables and Data classes,
// and the ref, execute and (for queries) flow functions that take the
// variables as arguments.

#include "lib/base/format.h"
#include "sdkgen/kotlingen/templates/templates.h"

namespace tessaro::kotlingen::templates {

namespace {

// `public fun OP.name(params): result =`; no parameter lines without
// variables.
void FunctionHead(CodeWriter& w, const OperationData& op, std::string_view head, std::string_view result) {
  // Empty when the operation takes no variables; the type is then Unit and there is no class to
  // list parameters from.
  const auto& variables = op.VariablesClassOrUnit.DataClass;
  if (!variables) {
    w.Linef("%s(): %s =", head, result);
    return;
  }
  // The closing text comes out when params is destroyed on return, so the function ends with the
  // equals sign and the caller has to write the expression that follows.
  auto params = w.Block(base::Sprintf("%s(", head), base::Sprintf("): %s =", result));
  KotlinFunctionParameters(w, *variables);
}

// `ref(forwarded arguments)`, which the caller continues.
void RefCall(CodeWriter& w, const OperationData& op, std::string_view continuation) {
  const auto& variables = op.VariablesClassOrUnit.DataClass;
  if (!variables) {
    w.Linef("ref()%s", continuation);
    return;
  }
  {
    // Closes with empty text because the parenthesis has to share a line with the continuation, as
    // in ").execute()".
    auto args = w.Block("ref(", "");
    KotlinFunctionForwardedArguments(w, *variables);
  }
  w.Linef(")%s", continuation);
}

}  // namespace

// Writes the interface first and then the functions as extensions on it. Only ref builds the
// variables object; execute and flow forward their arguments to ref, so a change to how variables
// are made belongs there. data.Operation must not be null.
std::string Operation(const OperationRootData& data) {
  const OperationData& op = *data.Operation;
  const std::string& cls = op.KotlinClass;
  const std::string vars = op.VariablesClassOrUnit.NameQualifiedByOuterClass();
  const std::string result_data = op.DataClassOrUnit.NameQualifiedByOuterClass();
  CodeWriter w;
  SuppressWarningsInFileDeclaration(w);
  w.Line();
  w.Line(PackageLine(data.KotlinPackage));
  w.Line();
  if (op.IsQuery()) {
    // Only the flow function uses these imports, so a mutation's file goes without them. The
    // aliases must match the names in the call chain at the end.
    w.Line("import kotlinx.coroutines.flow.filterNotNull as _flow_filterNotNull");
    w.Line("import kotlinx.coroutines.flow.map as _flow_map");
    w.Line();
  }

  w.Linef("public interface %s :", cls);
  {
    auto iface = w.Block(base::Sprintf("  %s.%s<%s, %s, %s> {", kGen, op.KotlinSuperInterface,
                                       data.Connector.KotlinClass, result_data, vars),
                         "}");
    if (op.VariablesClassOrUnit.DataClass) {
      w.Line();
      KotlinDataClass(w, *op.VariablesClassOrUnit.DataClass);
    }
    if (op.DataClassOrUnit.DataClass) {
      w.Line();
      KotlinDataClass(w, *op.DataClassOrUnit.DataClass);
    }
    w.Line();
    auto companion = w.Block("public companion object {", "}");
    w.Linef("public val operationName: String = %s", KotlinString(op.Name));
    w.Line();
    // The short class name is enough here, because the companion object is nested in the interface
    // that declares the class. The functions outside the interface use the qualified name. The
    // declared type also tells serializer() below which class it is for.
    w.Linef("public val dataDeserializer: kotlinx.serialization.DeserializationStrategy<%s> =",
            op.DataClassOrUnit.NameOrUnit());
    w.Line("  kotlinx.serialization.serializer()");
    w.Line();
    w.Linef("public val variablesSerializer: kotlinx.serialization.SerializationStrategy<%s> =",
            op.VariablesClassOrUnit.NameOrUnit());
    w.Line("  kotlinx.serialization.serializer()");
  }

  w.Line();
  FunctionHead(w, op, base::Sprintf("public fun %s.ref", cls),
               base::Sprintf("%s.%s<%s, %s>", kLib, op.KotlinRefClass, result_data, vars));
  {
    auto body = w.Indented();
    const auto& variables = op.VariablesClassOrUnit.DataClass;
    if (!variables) {
      // Passes Unit as the variables, so this reaches the interface's ref and not the generated
      // extension, which takes no arguments.
      w.Line("ref(Unit)");
    } else {
      auto ref = w.Block("ref(", ")");
      {
        // With a builder the line starts Foo.Variables.build( and block_ is forwarded last;
        // without one it starts Foo.Variables( and calls the constructor with the full set of
        // named arguments.
        auto make = w.Block(base::Sprintf("%s%s(", vars, variables->HasBuilder ? ".build" : ""), ")");
        KotlinFunctionForwardedArguments(w, *variables);
      }
    }
  }

  w.Line();
  FunctionHead(w, op, base::Sprintf("public suspend fun %s.execute", cls),
               base::Sprintf("%s.%s<%s, %s>", kLib, op.KotlinResultClass, result_data, vars));
  {
    auto body = w.Indented();
    RefCall(w, op, ".execute()");
  }

  if (op.IsQuery()) {
    w.Line();
    FunctionHead(w, op, base::Sprintf("public fun %s.flow", cls),
                 base::Sprintf("kotlinx.coroutines.flow.Flow<%s>", result_data));
    auto body = w.Indented();
    // A failed result becomes null through getOrNull and is then dropped by the filter. Collectors
    // of this flow see the data of successful results and get no sign of a failure.
    RefCall(w, op, ".subscribe().flow._flow_map { querySubscriptionResult ->");
    w.Line("  querySubscriptionResult.result.getOrNull()");
    w.Line("}._flow_filterNotNull()._flow_map { it.data }");
  }

  w.Line();
  TrailingGeneratedFileMarkerComments(w, data.Connector);
  return w.Take();
}

}  // namespace tessaro::kotlingen::templates
