/*
 * Turns a connector's operations into one JSON tree of tool descriptions and hands its text to a
 * sink. Generate checks the configuration, has generateToolDefinitions build the whole tree,
 * serialises it and only then writes, so a variable that cannot be described stops the run before
 * WriteFile is reached. ParameterSchema does the work for one variable and returns bare reasons,
 * which its caller wraps with the operation and variable names. LooksGenerated is the counterpart
 * for reading: it recognises the top-level shape built here, so the two must change together.
 */
#include "sdkgen/toolgen/toolgen.h"

#include <map>
#include <optional>
#include <string>

#include "lib/base/format.h"
#include "lib/base/value_json.h"

namespace tessaro::toolgen {
namespace {

using sdkmodel::FieldInfo;
using sdkmodel::TypeKind;

// The JSON Schema type of a built-in scalar parameter; none for Any, which
// takes any JSON value.
std::optional<std::string_view> JSONSchemaType(sdkmodel::BuiltinScalar scalar) {
  switch (scalar) {
    case sdkmodel::BuiltinScalar::kInt:
      return "integer";
    case sdkmodel::BuiltinScalar::kFloat:
      return "number";
    case sdkmodel::BuiltinScalar::kBoolean:
      return "boolean";
    case sdkmodel::BuiltinScalar::kString:
    case sdkmodel::BuiltinScalar::kInt64:
    case sdkmodel::BuiltinScalar::kTimestamp:
    case sdkmodel::BuiltinScalar::kDate:
    case sdkmodel::BuiltinScalar::kUUID:
    case sdkmodel::BuiltinScalar::kID:
      return "string";
    case sdkmodel::BuiltinScalar::kAny:
      // Leaves the switch without a name, so the caller writes no "type" member at all.
      break;
  }
  return std::nullopt;
}

// A schema object with its members in name order.
base::Value Sorted(std::map<std::string, base::Value> members) {
  // base::Object keeps members in the order they are set, so walking the map, which is sorted by
  // key, fixes the order of the output.
  base::Object out;
  for (auto& [k, v] : members) out.Set(k, std::move(v));
  return base::Value(std::move(out));
}

// The schema of one variable; the error says what has no JSON Schema form.
base::Result<base::Value> ParameterSchema(const FieldInfo& var) {
  const sdkmodel::TypeInfo* type = var.TypeInfo;
  std::map<std::string, base::Value> schema;
  // Checked before the switch reads type->Kind; only the variable's own TypeName is left to name
  // in the message.
  if (type == nullptr) return base::Errorf("the type %s is unknown", var.TypeName);
  switch (type->Kind) {
    case TypeKind::kEnum: {
      base::List values;
      // Enum values stay in declared order; only the members of the schema object are sorted.
      for (const FieldInfo& v : type->Values) values.emplace_back(v.Name);
      schema["enum"] = base::Value(std::move(values));
      schema["type"] = base::Value("string");
      break;
    }
    case TypeKind::kNativeScalar:
    case TypeKind::kCustomScalar: {
      // Native and custom scalars share this lookup by name, so a custom scalar such as UUID gets
      // a type, while a name the lookup does not know, such as Vector in the tests, is an error.
      std::optional<sdkmodel::BuiltinScalar> scalar = sdkmodel::BuiltinScalarNamed(type->Name);
      if (!scalar) return base::Errorf("the scalar %s has no JSON Schema form", type->Name);
      // For Any the schema stays empty here, which in JSON Schema accepts every value; that is
      // different from the failure above.
      if (std::optional<std::string_view> json = JSONSchemaType(*scalar))
        schema["type"] = base::Value(std::string(*json));
      break;
    }
    case TypeKind::kTypeKey:
      return base::New("a key has no JSON Schema form");
    case TypeKind::kComposite:
      return base::New("an input object has no JSON Schema form");
    // Other kinds must fail rather than fall through, since an empty schema would claim that any
    // value is accepted.
    default:
      return base::Errorf("a type of kind %v has no JSON Schema form", type->Kind);
  }
  // Wrapping comes before the description is added, so the text lands on the array and not on its
  // items: a described list of Int gives description, items {"type": "integer"} and type "array".
  if (var.IsList) {
    std::map<std::string, base::Value> list;
    list["items"] = Sorted(std::move(schema));
    list["type"] = base::Value("array");
    schema = std::move(list);
  }
  if (!var.Description.empty()) schema["description"] = base::Value(var.Description);
  return Sorted(std::move(schema));
}

}  // namespace

base::Result<base::Value> generateToolDefinitions(const sdkmodel::ConnectorInfo& info) {
  base::List tools;
  for (const sdkmodel::OperationInfo& op : info.Operations) {
    // Built directly and not through Sorted, because a tool keeps its members in the order they
    // are set here: name, type, description, parameters.
    base::Object tool{{"name", base::Value(op.Name)},
                      {"type", base::Value(std::string(sdkmodel::OperationKindName(op.Kind)))}};
    if (!op.Description.empty()) tool.Set("description", base::Value(op.Description));
    base::Value parameters;  // null without variables
    if (op.HasVariables()) {
      std::map<std::string, base::Value> properties;
      base::List required;
      for (const FieldInfo& var : op.Variables) {
        base::Result<base::Value> schema = ParameterSchema(var);
        // The first failure drops the tools built so far, so callers get either the full tree or
        // an error.
        if (!schema.ok()) {
          return base::Errorf(
              "operation %s: variable $%s (%s): %v, so the llmTools option cannot describe the operation as a tool; "
              "change the variable, or remove llmTools from the connector's generate block",
              op.Name, var.Name, var.TypeName, schema.error());
        }
        properties[var.Name] = std::move(*schema);
        // Only nullability counts. The names follow the declaration order of the variables, unlike
        // "properties", which is sorted.
        if (!var.IsNullable) required.emplace_back(var.Name);
      }
      base::Object params{{"type", base::Value("object")}, {"properties", Sorted(std::move(properties))}};
      if (!required.empty()) params.Set("required", base::Value(std::move(required)));
      parameters = base::Value(std::move(params));
    }
    // Set even when there are no variables, so the key is present with the value null.
    tool.Set("parameters", std::move(parameters));
    tools.emplace_back(std::move(tool));
  }
  return Sorted({{"connector", base::Value(info.ID)},
                 {"location", base::Value(info.ServiceInfo.Location)},
                 {"service", base::Value(info.ServiceInfo.ID)},
                 {"tools", base::Value(std::move(tools))}});
}

bool LooksGenerated(std::string_view text) {
  base::Result<base::Value> json = base::ParseJSON(text);
  // Text that does not parse, the empty text included, and JSON with another top-level value, such
  // as an array, are both turned down.
  if (!json.ok() || !json->is_object()) return false;
  const base::Object& top = *json->object();
  const base::Value* tools = top.Find("tools");
  // The count together with the four names makes the match exact: a fifth member gives size 5 and
  // fails, and so does a missing one. "tools" must also be a list; the values of the other three
  // are not looked at.
  return top.size() == 4 && top.Has("connector") && top.Has("location") && top.Has("service") && tools != nullptr &&
         tools->is_list();
}

base::Error Generator::Generate(const sdkmodel::ConnectorInfo& info, const sdkmodel::GeneratorConfig& config,
                                sdkmodel::Sink& sink) {
  // Opened before the configuration is checked, so an error from the sink is reported ahead of a
  // missing outputFile.
  BASE_RETURN_IF_ERROR(sink.Open(""));
  if (!config.LLMToolsOptions || config.LLMToolsOptions->OutputFile.empty()) {
    return base::New("must supply outputFile for llmTools generation");
  }
  BASE_ASSIGN_OR_RETURN(base::Value definitions, generateToolDefinitions(info));
  base::Result<std::string> text = base::ToJSON(definitions, {.escape_html = true, .indent = "  "});
  if (!text.ok()) return base::Errorf("failed to marshal tool definitions to JSON: %v", text.error());
  // The sink gets the recogniser before the write, so that it is already in place when WriteFile
  // is called.
  sink.KeepUnrecognised(LooksGenerated);
  sink.WriteFile("", std::move(*text));
  return base::Error();
}

}  // namespace tessaro::toolgen
