// The fragments every Kotlin file shares.

#include "lib/base/format.h"
#include "sdkgen/kotlingen/templates/templates.h"

namespace tessaro::kotlingen::templates {

using kotlinast::DataClass;
using kotlinast::EscapeKotlinKeywords;
using kotlinast::FunctionParameter;
using kotlinast::TypeSpecification;

namespace {

// Calls back and forth with KotlinTypeSpecification, which comes here for each type argument, so
// the one annotations flag holds through a whole nested type.
std::string TypeOf(const TypeSpecification& type, bool annotations) {
  return KotlinTypeSpecification({.Type = &type, .GenerateSerializableAnnotations = annotations});
}

// Wraps type text that is already complete, so a nullable String becomes
// OptionalVariable<String?>. That keeps "not set" apart from "set to null".
std::string Optional(std::string_view type) {
  return base::Sprintf("%s.OptionalVariable<%s>", kLib, type);
}

// The builder of a class with optional parameters: values set in a DSL
// block, optional ones left out unless set.
void Builder(CodeWriter& w, const DataClass& dc) {
  w.Line("@kotlin.DslMarker public annotation class BuilderDsl");
  w.Line();
  w.Line("@BuilderDsl");
  {
    auto body = w.Block("public interface Builder {", "}");
    for (const FunctionParameter& p : dc.ConstructorParameters) {
      w.Linef("public var %s: %s", EscapeKotlinKeywords(p.Name), TypeOf(p.Type, false));
    }
  }
  w.Line();
  auto companion = w.Block("public companion object {", "}");
  // The body of build declares local variables with the same names as its parameters, which Kotlin
  // would otherwise warn about.
  w.Line("@Suppress(\"NAME_SHADOWING\")");
  {
    auto params = w.Block("public fun build(", base::Sprintf("): %s {", dc.Name));
    // Optional parameters do not appear in the signature of build; a caller can give them a value
    // only inside block_.
    for (const FunctionParameter& p : dc.RequiredConstructorParameters()) {
      w.Linef("%s: %s,", EscapeKotlinKeywords(p.Name), TypeOf(p.Type, false));
    }
    w.Line("block_: Builder.() -> Unit");
  }
  {
    auto body = w.Indented();
    for (const FunctionParameter& p : dc.ConstructorParameters) {
      const std::string name = EscapeKotlinKeywords(p.Name);
      if (p.IsRequired) {
        // Kotlin parameters cannot be reassigned. A var of the same name, starting from the
        // argument, lets the block overwrite a required value as well.
        w.Linef("var %s = %s", name, name);
      } else {
        // Undefined is what reaches the constructor when the block never sets this parameter.
        w.Linef("var %s: %s = %s.OptionalVariable.Undefined", name, Optional(TypeOf(p.Type, false)), kLib);
      }
    }
    w.Line();
    {
      // The setters of this anonymous Builder write to the local variables of build. The
      // constructor call must therefore come after block_ has run, when the variables hold their
      // final values.
      auto object = w.Block("block_(object : Builder {", "})");
      bool first = true;
      for (const FunctionParameter& p : dc.ConstructorParameters) {
        const std::string name = EscapeKotlinKeywords(p.Name);
        if (!first) w.Line();
        first = false;
        w.Linef("override var %s: %s", name, TypeOf(p.Type, false));
        auto accessors = w.Indented();
        // A Kotlin var needs a getter. This one throws, so a block may assign a property but not
        // read it, and something like count += 1 fails at run time.
        w.Line("get() = throw UnsupportedOperationException(\"getting builder values is not supported\")");
        if (p.IsRequired) {
          // The setter's argument is value_ because a plain value would hide a parameter of that
          // name, and the assignment would then miss the local variable.
          w.Linef("set(value_) { %s = value_ }", name);
        } else {
          w.Linef("set(value_) { %s = %s.OptionalVariable.Value(value_) }", name, kLib);
        }
      }
    }
    w.Line();
    auto call = w.Block(base::Sprintf("return %s(", dc.Name), ")");
    for (const FunctionParameter& p : dc.ConstructorParameters) {
      const std::string name = EscapeKotlinKeywords(p.Name);
      // The variables already have the constructor's types: the plain type for a required
      // parameter, OptionalVariable for an optional one. This has to stay in step with the
      // wrapping in KotlinDataClass.
      w.Linef("%s=%s,", name, name);
    }
  }
  // Closes build, whose brace was opened by the closing text of its parameter block. The companion
  // object's own brace follows when companion goes out of scope.
  w.Line("}");
}

}  // namespace

// Builds the text from the outside in, going through TypeOf for the type arguments. A nullable
// List of nullable String comes out as List<String?>?. The Type pointer must not be null, as it is
// dereferenced at once.
std::string KotlinTypeSpecification(const KotlinTypeSpecificationArguments& args) {
  const TypeSpecification& type = *args.Type;
  std::string out;
  // The annotation stands directly before the type it belongs to, so inside a generic type it
  // lands within the angle brackets, next to the argument that needs the serializer.
  if (args.GenerateSerializableAnnotations && !type.SerializerClass.empty()) {
    out += base::Sprintf("@kotlinx.serialization.Serializable(with = %s::class) ",
                         EscapeKotlinKeywords(type.SerializerClass));
  }
  out += EscapeKotlinKeywords(type.Name);
  if (!type.TypeParameters.empty()) {
    out += '<';
    for (size_t i = 0; i < type.TypeParameters.size(); ++i) {
      if (i > 0) out += ", ";
      out += TypeOf(type.TypeParameters[i], args.GenerateSerializableAnnotations);
    }
    out += '>';
  }
  if (type.IsNullable) out += '?';
  return out;
}

// Writes the class header, then the nested classes by calling itself, then the builder. A nested
// class may thus have nested classes and a builder of its own.
void KotlinDataClass(CodeWriter& w, const DataClass& dc) {
  w.Line("@kotlinx.serialization.Serializable");
  {
    auto params = w.Block(base::Sprintf("public data class %s(", dc.Name), ") {");
    for (size_t i = 0; i < dc.ConstructorParameters.size(); ++i) {
      const FunctionParameter& p = dc.ConstructorParameters[i];
      std::string line;
      // Without the annotation kotlinx.serialization uses the property's name, so an empty
      // SerialName means that the name already serves.
      if (!p.SerialName.empty()) {
        line += base::Sprintf("@kotlinx.serialization.SerialName(%s) ", KotlinString(p.SerialName));
      }
      std::string type = TypeOf(p.Type, true);
      // An optional parameter is wrapped only when there is a builder to fill it. Without one it
      // keeps its plain type, and the functions take it as an ordinary argument.
      if (dc.HasBuilder && !p.IsRequired) type = Optional(type);
      line += base::Sprintf("val %s: %s", EscapeKotlinKeywords(p.Name), type);
      if (i + 1 < dc.ConstructorParameters.size()) line += ',';
      w.Line(line);
    }
  }
  {
    auto body = w.Indented();
    // Shared by the nested classes and the builder, so that blank lines come between members and
    // none follows the class header.
    bool first = true;
    for (const DataClass& nested : dc.NestedDataClasses) {
      if (!first) w.Line();
      first = false;
      KotlinDataClass(w, nested);
    }
    if (dc.HasBuilder) {
      if (!first) w.Line();
      Builder(w, dc);
    }
  }
  w.Line("}");
}

// Must leave out the same parameters, and keep the same order, as
// KotlinFunctionForwardedArguments, since one writes the signature and the other the call made
// from inside it.
void KotlinFunctionParameters(CodeWriter& w, const DataClass& variables) {
  for (const FunctionParameter& p : variables.ConstructorParameters) {
    if (!p.IsRequired && variables.HasBuilder) continue;
    w.Linef("%s: %s,", EscapeKotlinKeywords(p.Name), TypeOf(p.Type, false));
  }
  if (variables.HasBuilder) {
    // The empty default block lets a caller who sets no optional value leave the argument out. The
    // name is qualified because the functions stand outside the interface that holds the class.
    w.Linef("block_: %s.Builder.() -> Unit = {},", variables.NameQualifiedByOuterClass());
  }
}

void KotlinFunctionForwardedArguments(CodeWriter& w, const DataClass& variables) {
  for (const FunctionParameter& p : variables.ConstructorParameters) {
    if (!p.IsRequired && variables.HasBuilder) continue;
    const std::string name = EscapeKotlinKeywords(p.Name);
    w.Linef("%s=%s,", name, name);
  }
  // Passed by position after named arguments, which Kotlin accepts only while the named ones stand
  // in their own positions. It must stay last, as it is in the signatures.
  if (variables.HasBuilder) w.Line("block_");
}

// Kotlin wants file annotations before the package line, so this has to be written ahead of
// PackageLine.
void SuppressWarningsInFileDeclaration(CodeWriter& w) {
  auto list = w.Block("@file:kotlin.Suppress(", ")");
  for (const char* name : {"KotlinRedundantDiagnosticSuppress", "LocalVariableName", "MayBeConstant",
                           "RedundantVisibilityModifier", "RemoveEmptyClassBody", "SpellCheckingInspection",
                           "LocalVariableName", "unused"}) {
    w.Linef("\"%s\",", name);
  }
}

void TrailingGeneratedFileMarkerComments(CodeWriter& w, const ConnectorData& connector) {
  // A line break in the connector id would end the comment and put the rest
  // of the id into the code.
  std::string name = connector.Name;
  for (char& c : name) {
    // Each character is replaced by one space, so a carriage return and line feed pair becomes two
    // spaces and the name stays on one line.
    if (c == '\n' || c == '\r') c = ' ';
  }
  w.Line("// The two lines below mark this file as generated. The code generator deletes every file in this");
  w.Line("// folder that carries them once it no longer generates that file. To keep this file when that");
  w.Line("// happens, remove the MARKER line below; the code generator then never deletes or changes it");
  w.Line("// on account of these lines.");
  w.Line();
  w.Line(kGeneratedFileMarker);
  w.Line("// CORVANE_TESSARO_GENERATED_FILE CONNECTOR " + name);
}

std::string PackageLine(std::string_view package) { return "package " + EscapeKotlinKeywords(package); }

// Returns a complete Kotlin literal, quotes included, so callers must not add their own. The
// dollar sign is escaped because Kotlin would read a template there: a$b becomes "a\$b".
std::string KotlinString(std::string_view text) {
  std::string out = "\"";
  // The unsigned type matters: as a negative char, a UTF-8 byte of 0x80 or more would pass the
  // test for less than 0x20 below and be escaped instead of copied.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '$':
        out += "\\$";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += base::Sprintf("\\u%04x", static_cast<int>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// An empty list gives an empty string and one name stands alone. With "and" as conjunction, two
// names give "a" and "b", without a comma; three give "a", "b", and "c".
std::string JoinQuotedFunctionParameterNamesWithCommas(const std::vector<FunctionParameter>& params,
                                                       std::string_view conjunction) {
  std::string out;
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) {
      if (params.size() == 2) {
        out += base::Sprintf(" %s ", conjunction);
      } else if (i + 1 == params.size()) {
        out += base::Sprintf(", %s ", conjunction);
      } else {
        out += ", ";
      }
    }
    out += "\"" + params[i].Name + "\"";
  }
  return out;
}

}  // namespace tessaro::kotlingen::templates
