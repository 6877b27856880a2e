// The connector's library file (imports, parts, enums, the connector class)
// and its README.
//
// Notation in comments: {CN} the connector class, {U}/{u} an operation's
// upper/lower camel case, {O} its name as written.

#include <string>

#include "sdkgen/dartgen/dartgen.h"
#include "sdkgen/dartgen/internal/emit.h"

namespace tessaro::dartgen {

using sdkmodel::CodeWriter;

namespace internal {

// The quote would end the Dart literal and `$` would start an interpolation, so both are handed
// over as the characters to escape. The result goes between single quotes that the caller writes
// itself.
std::string DartString(std::string_view text) { return sdkmodel::EscapeLiteral(text, "'$"); }

namespace {

std::string ConnectorClassName(const DartConnectorInfo& data) { return data.UpperName + "Connector"; }

// An enum, its deserializer and, for the user's enums, the serializer of its
// wrapped values and a deserializer that keeps values it does not know.
void Enum(CodeWriter& w, const TypeInfo& e) {
  const std::string lc = EnumFunctionBase(e.Name);
  // Runs parallel to e.Values: index i holds the Dart name, e.Values[i].Name the server's text.
  // The loops below rely on the two having the same length and order.
  const std::vector<std::string> values = DartEnumValueNames(e);
  const bool renamed = HasRenamedValues(e);
  {
    // The object returned by Block has to stay in a named variable: its scope decides when the
    // closing text is written. The inner braces here end the enum body before the functions that
    // follow.
    auto body = w.Block("enum " + e.Name + " {", "}");
    if (!renamed) {
      for (const FieldInfo& v : e.Values) w.Line(v.Name + ",");
    } else {
      // A value Dart cannot name as the server does carries the server's
      // text.
      for (size_t i = 0; i < values.size(); ++i) {
        // The last value ends in a semicolon because a Dart enum with members needs one between
        // its values and the members. For instance, server text `in` under the Dart name `in_`
        // gives `in_('in'),`, or `in_('in');` when it comes last.
        w.Line(values[i] + "('" + DartString(e.Values[i].Name) + "')" + (i + 1 == values.size() ? ";" : ","));
      }
      w.Line();
      w.Line("const " + e.Name + "(this.serialName);");
      w.Line();
      w.Line("/// The value as the server writes it.");
      w.Line("final String serialName;");
    }
  }
  w.Line();
  // Built-in enums are used bare, without the EnumValue wrapper. Dart's byName throws on a name it
  // does not find, so an unfamiliar value fails here instead of becoming Unknown.
  if (e.BuiltIn) {
    auto fn = w.Block(e.Name + " " + lc + "Deserializer(dynamic data) {", "}");
    w.Line("return " + e.Name + ".values.byName(data);");
  } else {
    {
      auto fn = w.Block("String " + lc + "Serializer(EnumValue<" + e.Name + "> e) {", "}");
      // Known.stringValue gives the Dart name, which is wrong for the server once a value is
      // renamed: `in_` would be sent where the server wrote `in`. The type test lets Dart see
      // e.value as this enum and so reach serialName. An Unknown already holds the server's text
      // and passes through unchanged.
      w.Line(renamed ? "return e is Known<" + e.Name + "> ? e.value.serialName : e.stringValue;"
                     : "return e.stringValue;");
    }
    w.Line();
    auto fn = w.Block("EnumValue<" + e.Name + "> " + lc + "Deserializer(dynamic data) {", "}");
    auto cases = w.Block("switch (data) {", "}");
    for (size_t i = 0; i < values.size(); ++i) {
      // The case label compares with the server's text while the result below uses the Dart name,
      // so the pair has to come from the same index.
      w.Line("case '" + DartString(e.Values[i].Name) + "':");
      auto ret = w.Indented();
      // Dart canonicalizes equal const objects, so two reads of the same value yield the identical
      // Known. That matters for comparisons, as the generated Known class defines no equality
      // operator.
      w.Line("return const Known(" + e.Name + "." + values[i] + ");");
    }
    w.Line("default:");
    auto ret = w.Indented();
    // Keeps the received text, so a value added on the server later survives a round trip through
    // the serializer above. The parameter of Unknown is a String, so null or another type fails
    // Dart's implicit cast from dynamic.
    w.Line("return Unknown(data);");
  }
  w.Line();
}

// The overriding toString of the enum value classes.
void ToString(CodeWriter& w, std::string_view cls) {
  w.Line("/// The value for printing.");
  w.Line("@override");
  auto fn = w.Block("String toString() {", "}");
  // C++ writes `$stringValue` as is; Dart interpolates it at run time, hence the double quotes
  // around the generated text. An Unknown holding `blue` prints as `Unknown(blue)`.
  w.Line("return \"" + std::string(cls) + "($stringValue)\";");
}

// EnumValue, Known and Unknown: a user enum's value, known to this library
// or not (a newer server may send values an older client lacks).
void EnumValueClasses(CodeWriter& w) {
  w.Line("/// A value of an enum of this connector, known to this library or not.");
  w.Line("@immutable");
  {
    // Sealing limits direct subclasses to this library, so a Dart switch that handles Known and
    // Unknown is exhaustive.
    auto cls = w.Block("sealed class EnumValue<T extends Enum> {", "}");
    w.Line("/// Creates a value.");
    w.Line("const EnumValue();");
    w.Line();
    w.Line("/// The value as the server writes it.");
    w.Line("String get stringValue;");
    w.Line();
    ToString(w, "EnumValue");
  }
  w.Line();
  w.Line("/// A value this library knows.");
  {
    auto cls = w.Block("class Known<T extends Enum> extends EnumValue<T> {", "}");
    w.Line("/// The enum value.");
    w.Line("final T value;");
    w.Line();
    w.Line("/// Wraps a known value.");
    w.Line("const Known(this.value);");
    w.Line();
    w.Line("/// The name of the enum value.");
    w.Line("@override");
    // T is only bound to Enum, which offers `name` but not serialName. The per-enum serializer
    // therefore deals with renamed values itself.
    w.Line("String get stringValue => value.name;");
    w.Line();
    ToString(w, "Known");
  }
  w.Line();
  w.Line("/// A value this library does not know, kept as the server wrote it.");
  {
    // Never is a subtype of every Dart type and generics are covariant, so an Unknown can be
    // returned as EnumValue of whichever enum a deserializer declares.
    auto cls = w.Block("class Unknown extends EnumValue<Never> {", "}");
    w.Line("/// The value as the server wrote it.");
    w.Line("@override");
    w.Line("final String stringValue;");
    w.Line();
    w.Line("/// Wraps an unknown value.");
    w.Line("const Unknown(this.stringValue);");
    w.Line();
    ToString(w, "Unknown");
  }
  w.Line();
}

// The method of one operation on the connector class: it hands the
// required variables to a new builder.
void ConnectorMethod(CodeWriter& w, const ConnectorClassInfo& op) {
  const std::string v = op.UpperName + "Variables";
  // Parameters and forwarded arguments are both derived from op.Types and the same class name, so
  // they have to agree on names. With UpperName `ListItems` and Method `listItems`, the line
  // starts `ListItemsVariablesBuilder listItems (`. Optional variables are left to the setters of
  // the returned builder.
  auto fn = w.Block(v + "Builder " + op.Method + " (" +
                        RequiredVarsParamsForConnectorClass(op.Types, v) + ") {",
                    "}");
  w.Line("return " + v + "Builder(tessaro, " + VarsAssignForOperationClass(op.Types, v) + ");");
}

// The connector class: one method per operation, the connector's address and
// the shared instance.
void ConnectorClass(CodeWriter& w, const DartConnectorInfo& data) {
  const std::string cn = ConnectorClassName(data);
  auto cls = w.Block("class " + cn + " {", "}");
  for (const ConnectorClassInfo& op : data.Operations) {
    internal::ConnectorMethod(w, op);
    w.Line();
  }
  // The arguments are positional and all strings, so Dart would not notice a swap: the order
  // location, connector, service ID has to match the ConnectorConfig constructor.
  w.Line("static ConnectorConfig connectorConfig = ConnectorConfig(");
  {
    auto args = w.Indented();
    w.Line("'" + DartString(data.ConnectorConfig.Location) + "',");
    w.Line("'" + DartString(data.ConnectorConfig.Connector) + "',");
    w.Line("'" + DartString(data.ConnectorConfig.ServiceID) + "',");
  }
  w.Line(");");
  w.Line();
  w.Line(cn + "({required this.tessaro});");
  {
    // Each read of the generated getter constructs a new connector object around what instanceFor
    // returns. State that must persist between reads therefore belongs on the CorvaneTessaro
    // object, not on the connector class.
    auto get = w.Block("static " + cn + " get instance {", "}");
    w.Line("return " + cn + "(tessaro: CorvaneTessaro.instanceFor(connectorConfig: connectorConfig, "
           "sdkType: CallerSDKType.generated));");
  }
  w.Line();
  w.Line("CorvaneTessaro tessaro;");
}

// The required variables of an operation's Variables class, with their
// Dart names.
std::vector<std::pair<const FieldInfo*, std::string>> RequiredVariables(const ConnectorClassInfo& op) {
  // The pointers refer to fields of the types that op.TypeMap points to, so the result must not
  // outlive them.
  std::vector<std::pair<const FieldInfo*, std::string>> out;
  auto it = op.TypeMap.find(op.UpperName + "Variables");
  // An operation without a Variables class yields an empty list, which callers treat the same as
  // having no required variables.
  if (it == op.TypeMap.end()) return out;
  // Names are worked out for the whole class before filtering, so index i still matches the field
  // when optional ones are skipped.
  const std::vector<std::string> names = DartFieldNames(*it->second);
  for (size_t i = 0; i < it->second->Fields.size(); ++i) {
    if (!it->second->Fields[i].IsValueOptional()) out.emplace_back(&it->second->Fields[i], names[i]);
  }
  return out;
}

// The named arguments of the required variables, one per line.
std::string Args(const ConnectorClassInfo& op) {
  // Required variables `id` and `title` give a line break, `  id: id,`, a line break, `  title:
  // title,` and a final line break, which puts the closing parenthesis on its own line. With none
  // the string stays empty and the call reads `method()`. Because the text may span lines, samples
  // containing it are written with Lines, not Line.
  std::string out;
  for (const auto& [f, x] : RequiredVariables(op)) out += "\n  " + x + ": " + x + ",";
  if (!out.empty()) out += "\n";
  return out;
}

// Declares placeholders under the same names that Args passes, so the declarations and the call in
// a sample fit together. The `...` is for the reader to fill in; the sample is not compilable
// Dart.
void RequiredDeclarations(CodeWriter& w, const ConnectorClassInfo& op) {
  for (const auto& [f, x] : RequiredVariables(op)) w.Line(DartType(f->TypeName) + " " + x + " = ...;");
}

// How one operation is called, what it returns and how its reference is
// used.
void OperationTemplate(CodeWriter& w, const ConnectorClassInfo& op, const std::string& cn) {
  // Ends at the closing parenthesis, so each sample can append its own tail: `.execute()`,
  // `.ref()` or a chain of setters.
  const std::string call = cn + ".instance." + op.Method + "(" + Args(op) + ")";
  const std::string v = op.UpperName + "Variables";
  const std::string b = v + "Builder";
  const bool query = op.Kind == sdkmodel::OperationKind::kQuery;

  w.Line("### " + op.Name);
  w.Line("#### Required Arguments");
  w.Line("```dart");
  if (RequiredVariables(op).empty()) {
    w.Line("// No required arguments");
  } else {
    RequiredDeclarations(w, op);
  }
  w.Lines(call + ".execute();");
  w.Line("```");
  w.Line();

  if (HasOptionalVars(op.TypeMap, v)) {
    w.Line("#### Optional Arguments");
    w.Line("We return a builder for each query. For " + op.Name + ", we created `" + op.Name +
           "Builder`. For queries and mutations with optional parameters, we return a builder class.");
    w.Line("The builder pattern allows Tessaro to distinguish between fields that haven't been set and fields "
           "that have been set to null. A field can be set by calling its respective setter method like below:");
    w.Line("```dart");
    w.Line("class " + b + " {");
    w.Line("  ...");
    w.Raw(GettersSetters(op.Types, v, b));
    w.Line();
    w.Line("  ...");
    w.Line("}");
    // The call is left open here, without a semicolon; the setter lines and the final
    // `.execute();` continue the same Dart expression.
    w.Lines(call);
    // at() throws when the class is absent, so this lookup must stay inside the HasOptionalVars
    // check.
    const DartTypeInfo& vars = *op.TypeMap.at(v);
    const std::vector<std::string> names = DartFieldNames(vars);
    for (size_t i = 0; i < vars.Fields.size(); ++i) {
      // An optional variable `limit` adds the line `.limit(limit)`. Required ones are skipped
      // because the call above already passes them.
      if (vars.Fields[i].IsValueOptional()) w.Line("." + names[i] + "(" + names[i] + ")");
    }
    w.Line(".execute();");
    w.Line("```");
    w.Line();
  }

  // The second type argument falls back to `void` when the operation has no variables: an
  // operation `Ping` ends in `Result<PingData, void>`.
  const std::string result_type = std::string(DartKindOf(op.Kind).Result) + "Result<" + op.Name + "Data, " +
                                  (op.HasVars ? op.Name + "Variables" : "void") + ">";
  w.Line("#### Return Type");
  w.Line("`execute()` returns a `" + result_type + "`");
  w.Line("```dart");
  w.Line("/// Result of an Operation Request (query/mutation).");
  w.Line("class OperationResult<Data, Variables> {");
  w.Line("  OperationResult(this.tessaro, this.data, this.ref);");
  w.Line("  Data data;");
  w.Line("  OperationRef<Data, Variables> ref;");
  w.Line("  CorvaneTessaro tessaro;");
  w.Line("}");
  if (query) {
    w.Line();
    w.Line("/// Result of a query request. Created to hold extra variables in the future.");
    w.Line("class QueryResult<Data, Variables> extends OperationResult<Data, Variables> {");
    w.Line("  QueryResult(super.tessaro, super.data, super.ref);");
    w.Line("}");
  }
  w.Line();
  w.Lines("final result = await " + call + ";");
  w.Line(op.Name + "Data data = result.data;");
  w.Line("final ref = result.ref;");
  w.Line("```");
  w.Line();

  w.Line("#### Getting the Ref");
  w.Line("Each builder returns an `execute` function, which is a helper function that creates a `Ref` object, and "
         "executes the underlying operation.");
  w.Line("An example of how to use the `Ref` object is shown below:");
  w.Line("```dart");
  // Repeated from the first sample so that this code block can be read on its own.
  RequiredDeclarations(w, op);
  w.Lines("final ref = " + call + ".ref();");
  w.Line("ref.execute();");
  // Subscribing is shown for queries only; a mutation's sample ends after execute().
  if (query) {
    w.Line();
    w.Line("ref.subscribe(...);");
  }
  w.Line("```");
  w.Line();
}

// Writes the heading even when no operation matches, followed then by the `none` sentence.
// Matching operations keep their order in data.Operations.
void OperationSections(CodeWriter& w, const DartConnectorInfo& data, sdkmodel::OperationKind kind,
                       const std::string& heading, const std::string& none) {
  w.Line("## " + heading);
  bool any = false;
  for (const ConnectorClassInfo& op : data.Operations) {
    if (op.Kind != kind) continue;
    any = true;
    OperationTemplate(w, op, ConnectorClassName(data));
  }
  if (!any) {
    w.Line(none);
    w.Line();
  }
}

}  // namespace
}  // namespace internal

// Dart fixes the order at the top: the library directive, then imports, then parts, then
// declarations. The steps below must keep to it.
std::string ConnectorClassFile(const DartConnectorInfo& data) {
  CodeWriter w;
  w.Line("library " + data.LibName + ";");
  w.Line("import 'package:corvane_tessaro/corvane_tessaro.dart';");
  w.Line("import 'dart:convert';");
  // Tied to the same flag as EnumValueClasses, whose output carries the @immutable annotation;
  // change both conditions together.
  if (data.HasUserEnums) w.Line("import 'package:moravy/foundation.dart';");
  w.Line();
  // Entries carry no extension, so `list_items` becomes `part 'list_items.dart';`. Part files
  // share this library's imports, so whatever the operation files need has to be imported above.
  for (const std::string& file : data.OpFiles) w.Line("part '" + file + ".dart';");
  w.Line();
  for (const TypeInfo* e : data.Enums) internal::Enum(w, *e);
  // One generic serializer for the whole library, written once if there is an enum at all. It
  // returns the Dart name; Enum writes a serializer of its own only for user enums.
  if (!data.Enums.empty()) {
    {
      auto fn = w.Block("String enumSerializer(Enum e) {", "}");
      w.Line("return e.name;");
    }
    w.Line();
  }
  // These classes may follow the functions that mention them, since Dart does not care about the
  // order of top-level declarations.
  if (data.HasUserEnums) internal::EnumValueClasses(w);
  internal::ConnectorClass(w, data);
  return w.Take();
}

// Takes the same model as the library file and derives the class name through the same helper, so
// the samples name the class that is really generated. Queries come before mutations, whatever
// their order in the model.
std::string ReadMe(const DartConnectorInfo& data) {
  const std::string cn = internal::ConnectorClassName(data);
  CodeWriter w;
  w.Line("# " + data.LibName + " SDK");
  w.Line();
  w.Line("## Installation");
  w.Line("```sh");
  w.Line("moravy pub get corvane_tessaro");
  w.Line("moravycorvane configure");
  w.Line("```");
  w.Line("For more information, see the Moravy installation guide of the Tessaro client library.");
  w.Line();
  w.Line("## Tessaro instance");
  w.Line("Each connector creates a static class, with an instance of the `Tessaro` class that can be used to "
         "connect to your Tessaro backend and call operations.");
  w.Line();
  w.Line("### Connecting to the emulator");
  w.Line();
  w.Line("```dart");
  w.Line("String host = 'localhost'; // or your host name");
  w.Line("int port = 9399; // or your port number");
  w.Line(cn + ".instance.tessaro.useTessaroEmulator(host, port);");
  w.Line("```");
  w.Line();
  w.Line("You can also call queries and mutations by using the connector class.");
  internal::OperationSections(w, data, sdkmodel::OperationKind::kQuery, "Queries",
                              "This connector does not contain any queries.");
  internal::OperationSections(w, data, sdkmodel::OperationKind::kMutation, "Mutations",
                              "This connector does not contain any mutations.");
  return w.Take();
}

}  // namespace tessaro::dartgen
