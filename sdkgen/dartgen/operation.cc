// The operation file: the builder of one operation and its classes.
//
// Notation in comments: {U} the operation's upper camel case, {K} a class
// name, {X} a field's Dart name, {j} its JSON key (the GraphQL name or
// alias).

#include <string>

#include "sdkgen/dartgen/dartgen.h"
#include "sdkgen/dartgen/internal/emit.h"

namespace tessaro::dartgen {

using sdkmodel::CodeWriter;
using sdkmodel::TypeKind;

namespace {

struct FieldText {
  const FieldInfo& f;
  bool is_var;  // read and written as a variables-class field
  std::string_view x;  // the field's Dart name

  std::string X() const { return std::string(x); }
  std::string J() const { return "json['" + f.Name + "']"; }
  std::string E() const { return DartType(f.TypeName); }
  bool Native() const { return f.TypeInfo != nullptr && IsNativeType(*f.TypeInfo); }
  bool Enum() const { return f.TypeInfo != nullptr && f.TypeInfo->Kind == TypeKind::kEnum; }
  bool UserEnum() const { return Enum() && !f.TypeInfo->BuiltIn; }
  // An enum with a value named apart from its text: read and written by
  // its serialName.
  bool Renamed() const { return Enum() && HasRenamedValues(*f.TypeInfo); }
  std::string lc() const { return EnumFunctionBase(f.TypeInfo->Name); }
};

}  // namespace

namespace internal {

// READ: the expression that reads a field out of `json`.
std::string GetFromJson(const FieldInfo& field, bool is_var) {
  const FieldText t{field, is_var, ""};
  if (field.IsList) {
    std::string each;
    if (t.Native()) {
      each = "nativeFromJson<" + t.E() + ">(e)";
    } else if (t.UserEnum() && !is_var) {
      each = t.lc() + "Deserializer(e)";
    } else if (t.Renamed()) {
      each = t.E() + ".values.firstWhere((v) => v.serialName == e)";
    } else if (t.Enum()) {
      each = t.E() + ".values.byName(e)";
    } else {
      each = t.E() + ".fromJson(e)";
    }
    return "(" + t.J() + " as List<dynamic>).map((e) => " + each + ").toList()";
  }
  if (t.Renamed() && is_var) return t.E() + ".values.firstWhere((v) => v.serialName == " + t.J() + ")";
  if (t.Enum() && (!t.UserEnum() || is_var)) return t.E() + ".values.byName(" + t.J() + ")";
  if (t.UserEnum()) return t.lc() + "Deserializer(" + t.J() + ")";
  if (t.Native()) return "nativeFromJson<" + t.E() + ">(" + t.J() + ")";
  return t.E() + ".fromJson(" + t.J() + ")";
}

// WRITE: the expression that writes a field into JSON.
std::string GetToJson(const FieldInfo& field, bool is_var, std::string_view x) {
  const FieldText t{field, is_var, x};
  const std::string q = field.IsNullable ? "?" : "";
  const std::string bang = field.IsNullable ? "!" : "";
  if (field.IsList) {
    std::string each;
    if (t.Native()) {
      each = "nativeToJson<" + t.E() + ">(e)";
    } else if (t.UserEnum() && !is_var) {
      each = t.lc() + "Serializer(e)";
    } else if (t.Enum()) {
      each = t.Renamed() ? "e.serialName" : "e.name";
    } else {
      each = "e" + bang + ".toJson()";
    }
    return t.X() + q + ".map((e) => " + each + ").toList()";
  }
  if (t.Enum() && (!t.UserEnum() || is_var)) return t.X() + bang + (t.Renamed() ? ".serialName" : ".name");
  if (t.UserEnum()) return t.lc() + "Serializer(" + t.X() + bang + ")";
  if (t.Native()) return "nativeToJson<" + t.E() + q + ">(" + t.X() + ")";
  return t.X() + bang + ".toJson()";
}

// One class of the operation: its fields, the reading constructor, toJson
// and the constructor with named parameters. A class under the operation's
// variables keeps its optional fields as Optional values, so unset and null
// stay apart.
void DataClass(CodeWriter& w, const DartTypeInfo& type) {
  const std::string& k = type.Name;
  const bool is_var = type.IsPartOfVar;
  const std::vector<std::string> names = DartFieldNames(type);
  auto body = w.Block("class " + k + " {", "}");
  for (size_t i = 0; i < type.Fields.size(); ++i) w.Line(FieldDeclarationForVarClass(type, i));
  w.Line();

  // The Dart name of each required field, in their order.
  std::vector<std::string> required_names;
  for (size_t i = 0; i < type.Fields.size(); ++i) {
    if (!is_var || !type.Fields[i].IsValueOptional()) required_names.push_back(names[i]);
  }
  const std::vector<FieldInfo> required = NonOptionalFields(type);
  if (type.Fields.empty()) {
    // The builder's deserializer calls fromJson also when every field is
    // hidden from the response.
    w.Line(k + ".fromJson(dynamic json);");
  } else {
    if (is_var) {
      w.Line("@Deprecated('fromJson is deprecated for Variable classes as they are no longer required for "
             "deserialization.')");
    }
    w.Line(k + ".fromJson(" + (is_var ? "Map<String, dynamic>" : "dynamic") + " json)" +
           (required.empty() ? "" : ":"));
    {
      auto list = w.Indented();
      for (size_t i = 0; i < required.size(); ++i) {
        const FieldInfo& f = required[i];
        std::string entry = required_names[i] + " = ";
        if (f.IsNullable) entry += "json['" + f.Name + "'] == null ? null : ";
        entry += GetFromJson(f, is_var);
        const bool last = i + 1 == required.size();
        w.Line(entry + (last ? "" : ","));
      }
    }
    if (required.size() == type.Fields.size()) {
      w.Line(";");
    } else {
      auto optional = w.Block("{", "}");
      for (size_t i = 0; i < type.Fields.size(); ++i) {
        const FieldInfo& f = type.Fields[i];
        if (!is_var || !f.IsValueOptional()) continue;
        const std::string& x = names[i];
        w.Line(x + " = Optional.optional(" + OptionalFromJSON(f) + ", " + OptionalToJSON(f) + ");");
        w.Line(x + ".value = json['" + f.Name + "'] == null ? null : " + GetFromJson(f, is_var) + ";");
      }
    }
  }
  w.Line();

  {
    auto to_json = w.Block("Map<String, dynamic> toJson() {", "}");
    w.Line("Map<String, dynamic> json = {};");
    for (size_t i = 0; i < type.Fields.size(); ++i) {
      const FieldInfo& f = type.Fields[i];
      const std::string& x = names[i];
      const std::string key = "json['" + f.Name + "']";
      if (is_var && f.IsValueOptional()) {
        auto set = w.Block("if(" + x + ".state == OptionalState.set) {", "}");
        w.Line(key + " = " + x + ".toJson();");
      } else if (f.IsNullable) {
        auto set = w.Block("if (" + x + " != null) {", "}");
        w.Line(key + " = " + GetToJson(f, is_var, x) + ";");
      } else {
        w.Line(key + " = " + GetToJson(f, is_var, x) + ";");
      }
    }
    w.Line("return json;");
  }
  w.Line();

  if (type.Fields.empty()) {
    w.Line(k + "();");  // Dart has no empty list of named parameters
    return;
  }
  w.Line(k + "({");
  {
    auto params = w.Indented();
    for (size_t i = 0; i < type.Fields.size(); ++i) {
      const FieldInfo& f = type.Fields[i];
      const bool req = (f.IsValueOptional() && is_var) || !f.IsNullable;
      w.Line(std::string(req ? "required " : "") + "this." + names[i] + ",");
    }
  }
  w.Line("});");
}

}  // namespace internal

std::string OperationFile(const ConnectorClassInfo& op) {
  const std::string u = op.UpperName;
  const std::string r = u + "Data";
  const std::string v = u + "Variables";
  const std::string b = v + "Builder";
  const std::string w_type = op.HasVars ? v : "void";

  CodeWriter w;
  w.Line("part of '" + op.Filename + "';");
  w.Line();
  {
    auto builder = w.Block("class " + b + " {", "}");
    std::string fields = FieldDeclarationForBuilder(op.Types, v);
    if (!fields.empty()) w.Raw("  " + fields);
    w.Line();
    w.Line("final CorvaneTessaro _tessaro;");
    std::string setters = GettersSetters(op.Types, v, b);
    if (!setters.empty()) w.Raw(setters);
    w.Line(b + "(this._tessaro, " + RequiredVarsParamsForBuilder(op.Types, v) + ");");
    w.Line("Deserializer<" + r + "> dataDeserializer = (dynamic json)  => " + r + ".fromJson(jsonDecode(json));");
    if (op.HasVars) {
      w.Line("Serializer<" + v + "> varsSerializer = (" + v + " vars) => jsonEncode(vars.toJson());");
    }
    {
      auto execute = w.Block(
          "Future<" + std::string(DartKindOf(op.Kind).Result) + "Result<" + r + ", " + w_type + ">> execute() {", "}");
      w.Line("return ref().execute();");
    }
    w.Line();
    {
      auto ref = w.Block(std::string(DartKindOf(op.Kind).Ref) + "Ref<" + r + ", " + w_type + "> ref() {", "}");
      if (op.HasVars) w.Line(VarsAssignForBuilder(op.Types, v));
      w.Line("return _tessaro." + std::string(DartKindOf(op.Kind).Method) + "(\"" + op.Name + "\", dataDeserializer, " +
             (op.HasVars ? "varsSerializer, vars" : "emptySerializer, null") + ");");
    }
  }
  for (const DartTypeInfo* t : op.Types) {
    w.Line();
    internal::DataClass(w, *t);
  }
  return w.Take();
}

}  // namespace tessaro::dartgen
