#pragma once

// The emitters of the Kotlin package: one function per file and one per
// shared fragment, each named after what it prints.
//
// common.cc holds the shared fragments, connector.cc the connector file,
// operation.cc the operation files, enums.cc the keys, enums, EnumValue and
// EnumValueSerializer files, readme.cc the README and its sample values.
//
// Printing conventions: every property, parameter and enum value name and
// the package go through kotlinast::EscapeKotlinKeywords; class names are
// upper camel case and never need it. Names from the client library are
// written fully qualified (com.halvorn.corvane.tessaro…), so the files need
// no imports of their own beyond the aliases they declare.

#include <string>
#include <string_view>
#include <vector>

#include "sdkgen/kotlingen/kotlinast/kotlinast.h"
#include "sdkgen/kotlingen/template_data.h"
#include "sdkgen/model/code_writer.h"

namespace tessaro::kotlingen::templates {

using sdkmodel::CodeWriter;

// The client library's packages.
inline constexpr std::string_view kLib = "com.halvorn.corvane.tessaro";
inline constexpr std::string_view kGen = "com.halvorn.corvane.tessaro.generated";

// ---- shared fragments (common.cc) ----

// The argument of KotlinTypeSpecification.
struct KotlinTypeSpecificationArguments {
  const kotlinast::TypeSpecification* Type = nullptr;
  // Types with a serializer class get @kotlinx.serialization.Serializable(with = …::class).
  bool GenerateSerializableAnnotations = false;
};

// One type: List<@kotlinx.serialization.Serializable(with = …UUIDSerializer::class) java.util.UUID>?
std::string KotlinTypeSpecification(const KotlinTypeSpecificationArguments& args);
// A serializable data class with its nested classes and, when it has one,
// its builder (the Builder interface and the companion's build function).
void KotlinDataClass(CodeWriter& w, const kotlinast::DataClass& dc);
// The parameter lines of a generated function taking the variables: the
// required ones (all without a builder), then `block_` with a builder.
void KotlinFunctionParameters(CodeWriter& w, const kotlinast::DataClass& variables);
// The matching argument lines: name=name, …, then block_.
void KotlinFunctionForwardedArguments(CodeWriter& w, const kotlinast::DataClass& variables);
// @file:kotlin.Suppress with the inspections generated code trips.
void SuppressWarningsInFileDeclaration(CodeWriter& w);
// The line that marks a Kotlin file as generated: a file in the output folder
// without it is the user's and is kept as it is.
inline constexpr std::string_view kGeneratedFileMarker =
    "// CORVANE_TESSARO_GENERATED_FILE MARKER 42da5e14-69b3-401b-a9f1-e407bee89a78";
// The comment lines that end every generated file and name its connector.
void TrailingGeneratedFileMarkerComments(CodeWriter& w, const ConnectorData& connector);

// "package …" with the package escaped.
std::string PackageLine(std::string_view package);
// A Kotlin string literal of `text`: quotes, backslashes, "$" and control
// characters escaped.
std::string KotlinString(std::string_view text);
// The parameters' unescaped names in double quotes: "a"; "a" and "b";
// "a", "b", and "c".
std::string JoinQuotedFunctionParameterNamesWithCommas(const std::vector<kotlinast::FunctionParameter>& params,
                                                       std::string_view conjunction);
// The README's sample argument for a variable: drawn from a generator
// seeded by the name, so a name always gets the same sample; the name
// followed by "Sample" when the type has none.
std::string SampleKotlinValueForType(const kotlinast::TypeSpecification& type, std::string_view name);

// ---- files ----

std::string Connector(const ConnectorRootData& data);        // CONN.kt
std::string Operation(const OperationRootData& data);        // OP.kt
std::string Keys(const ConnectorRootData& data);             // CONNKeys.kt
std::string Enums(const ConnectorRootData& data);            // CONNEnums.kt
std::string EnumValue(const ConnectorRootData& data);        // EnumValue.kt
std::string EnumValueSerializer(const ConnectorRootData& data);  // EnumValueSerializer.kt
std::string Readme(const ConnectorRootData& data);           // README.md

}  // namespace tessaro::kotlingen::templates
