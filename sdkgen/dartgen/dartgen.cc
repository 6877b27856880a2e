#include "sdkgen/dartgen/dartgen.h"

#include <glog/logging.h>

#include <algorithm>
#include <optional>

#include "lib/base/exit.h"
#include "lib/base/format.h"
#include "lib/base/strcase.h"
#include "lib/base/unicode.h"

namespace tessaro::dartgen {

using sdkmodel::BuiltinScalar;
using sdkmodel::LowerCamelCase;
using sdkmodel::OperationInfo;
using sdkmodel::OperationKind;
using sdkmodel::TypeKind;
using sdkmodel::UpperCamelCase;

// ---- the vocabulary ----

namespace {

// The Dart type of a built-in scalar, and whether Dart's JSON coding takes
// it as it is (everything but the client library's own classes).
struct DartScalar {
  std::string_view type;
  bool native;
};

DartScalar DartScalarOf(BuiltinScalar scalar) {
  switch (scalar) {
    case BuiltinScalar::kID:
    case BuiltinScalar::kString:
    case BuiltinScalar::kUUID:
      return {"String", true};
    case BuiltinScalar::kInt:
    case BuiltinScalar::kInt64:
      return {"int", true};
    case BuiltinScalar::kFloat:
      return {"double", true};
    case BuiltinScalar::kBoolean:
      return {"bool", true};
    case BuiltinScalar::kDate:
      return {"DateTime", true};
    case BuiltinScalar::kTimestamp:
      return {"Timestamp", false};
    case BuiltinScalar::kAny:
      return {"AnyValue", false};
  }
  return {"", false};
}

}  // namespace

DartKind DartKindOf(OperationKind kind) {
  switch (kind) {
    case OperationKind::kQuery:
      return {.Method = "query", .Ref = "Query", .Result = "Query"};
    case OperationKind::kMutation:
      return {.Method = "mutation", .Ref = "Mutation", .Result = "Operation"};
  }
  return {};
}

std::string DartType(std::string_view name) {
  std::optional<BuiltinScalar> scalar = sdkmodel::BuiltinScalarNamed(name);
  return std::string(scalar ? DartScalarOf(*scalar).type : name);
}

bool IsNativeType(const TypeInfo& type) {
  // A type the crawl named after Dart's own DateTime counts as well.
  std::optional<BuiltinScalar> scalar = sdkmodel::BuiltinScalarNamed(type.Name);
  return scalar ? DartScalarOf(*scalar).native : type.Name == "DateTime";
}

bool IsDartReservedWord(std::string_view name) {
  // The reserved words, and the names Dart parsers take for the start of a
  // declaration in a class body (get, set, operator, Function, await).
  static const std::set<std::string_view> words = {
      "assert", "break",   "case",  "catch", "class",  "const",    "continue", "default", "do",   "else",
      "enum",   "extends", "false", "final", "finally", "for",     "if",       "in",      "is",   "new",
      "null",   "rethrow", "return", "super", "switch", "this",    "throw",    "true",    "try",  "var",
      "void",   "while",   "with",  "await", "yield",  "Function", "get",      "set",     "operator"};
  return words.contains(name);
}

std::string ToIdiomaticDartFieldName(std::string_view name) {
  size_t n = name.find_first_not_of('_');
  if (n == std::string_view::npos) return std::string(name);
  std::string out = std::string(name.substr(n)) + std::string(n, '_');
  if (IsDartReservedWord(out)) out += '_';
  return out;
}

std::string DartFileName(std::string_view name) {
  std::string out;
  bool first = true;
  while (!name.empty()) {
    size_t size = 0;
    char32_t r = base::utf8::Decode(name, &size);
    if (r == base::utf8::kRuneError && size <= 1) {
      out += name[0];  // not UTF-8: kept as it stands
      name.remove_prefix(1);
      first = false;
      continue;
    }
    if (!first && base::unicode::IsUpper(r)) out += '_';
    base::utf8::Append(&out, base::unicode::ToLower(r));
    name.remove_prefix(size);
    first = false;
  }
  return out;
}

namespace {

bool Optional(const FieldInfo& f) { return f.IsValueOptional(); }

// T(f): the Dart type of a field, a list wrapped.
std::string FieldType(const FieldInfo& f) {
  std::string t = DartType(f.TypeName);
  return f.IsList ? "List<" + t + ">" : t;
}

// Among `types`, the last class named `name`.
const DartTypeInfo* Lookup(const ClassList& types, std::string_view name) {
  for (auto it = types.rbegin(); it != types.rend(); ++it) {
    if ((*it)->Name == name) return *it;
  }
  return nullptr;
}

const DartTypeInfo* Lookup(const ClassMap& classes, std::string_view name) {
  auto it = classes.find(std::string(name));
  return it == classes.end() ? nullptr : it->second;
}

bool IsEnumType(const FieldInfo& f) { return f.TypeInfo != nullptr && f.TypeInfo->Kind == TypeKind::kEnum; }
bool IsUserEnum(const FieldInfo& f) { return IsEnumType(f) && !f.TypeInfo->BuiltIn; }

}  // namespace

std::vector<FieldInfo> NonOptionalFields(const DartTypeInfo& type) {
  if (!type.IsPartOfVar) return type.Fields;
  std::vector<FieldInfo> out;
  for (const FieldInfo& f : type.Fields) {
    if (!Optional(f)) out.push_back(f);
  }
  return out;
}

bool HasRequiredVars(const ClassMap& classes, std::string_view name) {
  const DartTypeInfo* t = Lookup(classes, name);
  return t != nullptr && std::any_of(t->Fields.begin(), t->Fields.end(), [](const auto& f) { return !Optional(f); });
}

bool HasOptionalVars(const ClassMap& classes, std::string_view name) {
  const DartTypeInfo* t = Lookup(classes, name);
  return t != nullptr && std::any_of(t->Fields.begin(), t->Fields.end(), Optional);
}

std::string FieldDeclarationForBuilder(const ClassList& types, std::string_view name) {
  const DartTypeInfo* t = Lookup(types, name);
  if (t == nullptr) return "";
  std::string out;
  for (const FieldInfo& f : t->Fields) {
    if (!out.empty()) out += "  ";
    if (Optional(f)) {
      out += "Optional<" + FieldType(f) + "> _" + f.Name + " = Optional.optional(" + OptionalFromJSON(f) + ", " +
             OptionalToJSON(f) + ");\n";
    } else {
      out += FieldType(f) + " " + ToIdiomaticDartFieldName(f.Name) + ";\n";
    }
  }
  return out;
}

std::string FieldDeclarationForVarClass(const FieldInfo& field, const DartTypeInfo& type) {
  const bool v = type.IsPartOfVar;
  const bool o = Optional(field);
  std::string out;
  if (o && v) out += "late Optional<";
  if (field.IsList) out += "List<";
  const bool wrap_enum = IsUserEnum(field) && !v;
  if (wrap_enum) out += "EnumValue<";
  out += DartType(field.TypeName);
  if (wrap_enum) out += ">";
  if (field.IsList) out += ">";
  if (o && v) {
    out += ">";
  } else if (field.IsNullable) {
    out += "? ";
  } else {
    out += " ";
  }
  return out + ToIdiomaticDartFieldName(field.Name) + ";";
}

std::string GettersSetters(const ClassList& types, std::string_view name, std::string_view builder) {
  const DartTypeInfo* t = Lookup(types, name);
  if (t == nullptr) return "";
  std::string out;
  if (!t->Fields.empty() && Optional(t->Fields.front())) out += "\n";
  for (const FieldInfo& f : t->Fields) {
    if (!Optional(f)) continue;
    std::string s = FieldType(f) + (f.IsNullable ? "?" : "");
    out += "  " + std::string(builder) + " " + ToIdiomaticDartFieldName(f.Name) + "(" + s + " t) {\n";
    out += "   _" + f.Name + ".value = t;\n";
    out += "   return this;\n";
    out += "  }\n";
  }
  return out;
}

namespace {

// The required fields of the class named `name`, or none.
std::vector<const FieldInfo*> RequiredFields(const ClassList& types, std::string_view name) {
  std::vector<const FieldInfo*> out;
  if (const DartTypeInfo* t = Lookup(types, name)) {
    for (const FieldInfo& f : t->Fields) {
      if (!Optional(f)) out.push_back(&f);
    }
  }
  return out;
}

}  // namespace

std::string RequiredVarsParamsForBuilder(const ClassList& types, std::string_view name) {
  auto required = RequiredFields(types, name);
  if (required.empty()) return "";
  std::string out = "{";
  for (const FieldInfo* f : required) out += "required  this." + ToIdiomaticDartFieldName(f->Name) + ",";
  return out + "}";
}

std::string RequiredVarsParamsForConnectorClass(const ClassList& types, std::string_view name) {
  auto required = RequiredFields(types, name);
  if (required.empty()) return "";
  std::string out = "{";
  for (const FieldInfo* f : required) {
    // The connector method takes any Dart value where the variable is Any.
    std::string p = f->TypeName == "Any" ? "dynamic" : DartType(f->TypeName);
    if (f->IsList) p = "List<" + p + ">";
    out += "required " + p + " " + ToIdiomaticDartFieldName(f->Name) + ", ";
  }
  return out + "}";
}

std::string VarsAssignForOperationClass(const ClassList& types, std::string_view name) {
  std::string out;
  for (const FieldInfo* f : RequiredFields(types, name)) {
    const std::string x = ToIdiomaticDartFieldName(f->Name);
    out += x + ": " + x + ",";
  }
  return out;
}

std::string VarsAssignForBuilder(const ClassList& types, std::string_view name) {
  const DartTypeInfo* t = Lookup(types, name);
  if (t == nullptr) return "";
  std::string cls(name);
  std::string out = cls + " vars" + "= " + cls + "(";
  for (const FieldInfo& f : t->Fields) {
    const std::string x = ToIdiomaticDartFieldName(f.Name);
    out += x + ": " + (Optional(f) ? "_" + f.Name : x) + ",";
  }
  return out + ");";
}

std::string OptionalFromJSON(const FieldInfo& field) {
  std::string element;
  if (IsEnumType(field)) {
    element = field.TypeInfo->BuiltIn ? LowerCamelCase(field.TypeInfo->Name) + "Deserializer"
                                      : "(data) => " + field.TypeName + ".values.byName(data)";
  } else {
    std::string d = DartType(field.TypeName);
    if (d == "int" || d == "bool" || d == "String" || d == "double" || d == "DateTime") {
      element = "nativeFromJson";
    } else if (d == "Timestamp") {
      element = "(json) => json['" + field.Name + "'] = Timestamp.fromJson(json['" + field.Name + "'])";
    } else {
      element = d + ".fromJson";
    }
  }
  return field.IsList ? "listDeserializer(" + element + ")" : element;
}

std::string OptionalToJSON(const FieldInfo& field) {
  std::string element;
  if (IsEnumType(field)) {
    element = "enumSerializer";
  } else {
    std::string d = DartType(field.TypeName);
    bool native = d == "int" || d == "bool" || d == "String" || d == "double" || d == "DateTime";
    element = native ? "nativeToJson" : "defaultSerializer";
  }
  return field.IsList ? "listSerializer(" + element + ")" : element;
}

// ---- the generator ----

namespace {

// The package becomes the library's name: Dart identifiers joined by dots.
bool IsLibraryName(std::string_view name) {
  bool start = true;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    const bool digit = c >= '0' && c <= '9';
    if (c == '.' && !start) {
      start = true;
    } else if (letter || (digit && !start)) {
      start = false;
    } else {
      return false;
    }
  }
  return !start;
}

}  // namespace

namespace {

base::Error CheckPackage(const sdkmodel::ConnectorInfo& info, const sdkmodel::GeneratorConfig& config) {
  const std::string& package = config.Options().Package;
  if (package.empty()) {
    return base::Errorf("Dart SDK package must be specified in the config, consider: %s_connector",
                        base::ToSnakeCase(info.ID));
  }
  if (!IsLibraryName(package)) {
    return base::Errorf("Dart SDK package %q is not a Dart library name (identifiers joined by dots), consider: "
                        "%s_connector",
                        package, base::ToSnakeCase(info.ID));
  }
  return {};
}

}  // namespace

base::Result<DartTypeInfo*> Generator::newClass(DartTypeInfo value, const TypeInfo* record) {
  // Every operation file is a part of one library, so one name declared
  // twice (fields movie_id and movieId, a field named like another
  // operation's class) would not compile.
  if (!declared_.emplace(value.Name, Declared{record, value.IsPartOfVar}).second) {
    return base::Errorf("the Dart class %s would be declared twice; alias the field or rename the operation it comes from",
                        value.Name);
  }
  owned_.push_back(std::make_unique<DartTypeInfo>(std::move(value)));
  DartTypeInfo* t = owned_.back().get();
  types_[t->Name] = t;
  return t;
}

namespace {

bool IsClassKind(TypeKind kind) {
  return kind == TypeKind::kPartial || kind == TypeKind::kComposite || kind == TypeKind::kTypeKey;
}

// A Dart class cannot declare one name twice: a field named _id or in is
// declared as id_ or in_, which another field of the class may already be.
base::Error CheckFieldNames(const std::vector<FieldInfo>& fields, const std::string& class_name) {
  for (const FieldInfo& renamed : fields) {
    const std::string dart = ToIdiomaticDartFieldName(renamed.Name);
    if (dart == renamed.Name) continue;
    for (const FieldInfo& other : fields) {
      if (&other != &renamed && (other.Name == dart || ToIdiomaticDartFieldName(other.Name) == dart)) {
        return base::Errorf("Field name %s already exists in type %s", renamed.Name, class_name);
      }
    }
  }
  return {};
}

}  // namespace

base::Result<ClassList> Generator::crawlField(sdkmodel::ConnectorInfo& model, FieldInfo& field, bool is_part_of_var) {
  ClassList out;
  if (field.TypeInfo == nullptr) return out;
  TypeInfo* t = model.Writable(field.TypeInfo);
  DartTypeInfo* cls = nullptr;
  if (IsClassKind(t->Kind)) {
    if (std::find(crawling_.begin(), crawling_.end(), t) != crawling_.end()) {
      // A type inside itself: the class made where the crawl entered it.
      field.TypeName = t->Name;
      return out;
    }
    const std::string name = current_prefix_ + UpperCamelCase(field.Name);
    auto seen = declared_.find(name);
    if (seen != declared_.end() && seen->second.record == t && seen->second.is_part_of_var == is_part_of_var) {
      // The same type under the same name (a filter's actor.id beside its
      // actorId): the class is there already, with everything under it.
      field.TypeName = name;
      t->Name = name;
      return out;
    }
    DartTypeInfo value;
    value.Name = name;
    value.Kind = TypeKind::kComposite;
    value.KeyTypeInfo = t->KeyTypeInfo;
    value.HasPrimaryKeyFields = t->HasPrimaryKeyFields;
    value.IsPartOfVar = is_part_of_var;
    field.TypeName = name;
    // The record becomes the class: later readers of the model see the name
    // and the kind (and no enum values, origin or description).
    t->Name = name;
    t->Kind = TypeKind::kComposite;
    t->Values.clear();
    t->BuiltIn = false;
    t->Description.clear();
    BASE_ASSIGN_OR_RETURN(cls, newClass(std::move(value), t));
    out.push_back(cls);
  }
  if (t->Kind == TypeKind::kEnum) enums_used_.insert(t->Name);
  BASE_RETURN_IF_ERROR(CheckFieldNames(t->Fields, field.TypeName));

  const std::string prefix = current_prefix_;
  crawling_.push_back(t);
  for (FieldInfo& child : t->Fields) {
    current_prefix_ = field.TypeName;
    base::Result<ClassList> nested = crawlField(model, child, is_part_of_var);
    if (!nested.ok()) {
      crawling_.pop_back();
      current_prefix_ = prefix;
      return nested.error();
    }
    out.insert(out.end(), nested->begin(), nested->end());
  }
  crawling_.pop_back();
  current_prefix_ = prefix;
  if (cls != nullptr) cls->Fields = t->Fields;
  return out;
}

base::Result<ClassList> Generator::crawlClass(sdkmodel::ConnectorInfo& model, std::vector<FieldInfo>& fields,
                                              const std::string& name, const std::string& prefix, bool is_part_of_var) {
  BASE_RETURN_IF_ERROR(CheckFieldNames(fields, name));
  ClassList out;
  for (FieldInfo& f : fields) {
    current_prefix_ = prefix;
    BASE_ASSIGN_OR_RETURN(ClassList found, crawlField(model, f, is_part_of_var));
    out.insert(out.end(), found.begin(), found.end());
  }
  current_prefix_.clear();
  DartTypeInfo top;
  top.Name = name;
  top.Kind = TypeKind::kComposite;
  top.Fields = fields;
  top.IsPartOfVar = is_part_of_var;
  BASE_ASSIGN_OR_RETURN(const DartTypeInfo* cls, newClass(std::move(top)));
  out.push_back(cls);
  return out;
}

namespace {

// Two operations whose files share a name would leave only the later one,
// and an operation file named like the library file would replace it.
base::Error CheckFileNames(const sdkmodel::ConnectorInfo& info, const std::string& library_file) {
  std::map<std::string, std::string> taken;
  for (const OperationInfo& op : info.Operations) {
    const std::string file = DartFileName(op.UpperCamelCaseName()) + ".dart";
    if (file == library_file) {
      return base::Errorf("operation %q cannot be generated: its Dart file %s is the connector's library file",
                          op.Name, file);
    }
    auto [it, inserted] = taken.emplace(file, op.Name);
    if (!inserted) {
      return base::Errorf("operations %q and %q cannot both be generated: both give the Dart file %s", it->second,
                          op.Name, file);
    }
  }
  return {};
}

}  // namespace

base::Error Generator::Generate(const sdkmodel::ConnectorInfo& shared, const sdkmodel::GeneratorConfig& config,
                                sdkmodel::Sink& sink) {
  BASE_RETURN_IF_ERROR(CheckPackage(shared, config));
  BASE_RETURN_IF_ERROR(sink.Open(""));
  // The crawl renames and re-kinds the records it reaches; the run's own
  // copy keeps that from every other run of the connector.
  sdkmodel::ConnectorInfo info = shared.Clone();
  LOG(INFO) << base::Sprintf("Started Dart code generation for connector %s", info.ID);

  types_.clear();
  owned_.clear();
  enums_used_.clear();
  crawling_.clear();
  declared_.clear();
  DartConnectorInfo data;
  data.UpperName = info.UpperCamelCaseID();
  data.ConnectorConfig = {
      .Location = info.ServiceInfo.Location, .Connector = info.ID, .ServiceID = info.ServiceInfo.ID};
  data.LibName = config.Options().Package;
  data.HasUserEnums = !info.UserEnums.empty();
  const std::string library_file = DartFileName(data.UpperName) + ".dart";
  BASE_RETURN_IF_ERROR(CheckFileNames(info, library_file));
  declared_[data.UpperName + "Connector"] = {};
  for (const OperationInfo& op : info.Operations) declared_[op.UpperCamelCaseName() + "VariablesBuilder"] = {};

  for (OperationInfo& op : info.Operations) {
    const std::string u = op.UpperCamelCaseName();
    ConnectorClassInfo cls{.Filename = DartFileName(info.LowerCamelCaseID()) + ".dart",
                           .Name = op.Name,
                           .UpperName = u,
                           .Kind = op.Kind,
                           .HasVars = op.HasVariables(),
                           .LibName = data.LibName};
    if (op.IsQuery()) data.HasQuery = true;
    if (op.IsMutation()) data.HasMutation = true;
    data.OpFiles.push_back(DartFileName(u));

    // The Data class is the only one left out of the class map.
    BASE_ASSIGN_OR_RETURN(ClassList response, crawlClass(info, op.Response, u + "Data", u, false));
    for (const DartTypeInfo* t : response) {
      cls.Types.push_back(t);
      if (t != response.back()) cls.TypeMap[t->Name] = t;
    }
    if (op.HasVariables()) {
      BASE_ASSIGN_OR_RETURN(ClassList vars, crawlClass(info, op.Variables, u + "Variables", u + "Variables", true));
      for (const DartTypeInfo* t : vars) {
        cls.Types.push_back(t);
        cls.TypeMap[t->Name] = t;
      }
    }
    sink.WriteFile(DartFileName(u) + ".dart", OperationFile(cls));
    data.Operations.push_back(std::move(cls));
  }

  for (const auto* list : {&info.BuiltInEnums, &info.UserEnums}) {
    for (const TypeInfo* e : *list) {
      if (enums_used_.contains(e->Name)) data.Enums.push_back(e);
    }
  }
  sink.WriteFile(library_file, ConnectorClassFile(data));
  sink.WriteFile("README.md", ReadMe(data));
  return {};
}

}  // namespace tessaro::dartgen
