#include "sdkgen/dartgen/dartgen.h"

#include <glog/logging.h>

#include <algorithm>
#include <optional>

#include "lib/base/exit.h"
#include "lib/base/format.h"
#include "lib/base/strcase.h"
#include "lib/base/strings.h"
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

namespace {

// The words that are no Dart identifier anywhere (a library name's pieces
// included).
constexpr std::string_view kHardReservedWords[] = {
    "assert", "break", "case",  "catch", "class",   "const",  "continue", "default", "do",    "else",  "enum",
    "extends", "false", "final", "finally", "for",  "if",     "in",       "is",      "new",   "null",  "rethrow",
    "return", "super", "switch", "this",  "throw",  "true",   "try",      "var",     "void",  "while", "with"};

// The reserved words, and the names Dart parsers take for the start of a
// declaration in a class body (get, set, operator, Function, await).
constexpr std::string_view kReservedWords[] = {
    "assert", "break",   "case",  "catch", "class",  "const",    "continue", "default", "do",   "else",
    "enum",   "extends", "false", "final", "finally", "for",     "if",       "in",      "is",   "new",
    "null",   "rethrow", "return", "super", "switch", "this",    "throw",    "true",    "try",  "var",
    "void",   "while",   "with",  "await", "yield",  "Function", "get",      "set",     "operator",
    // the other built-in identifiers: no type may be one, and a member that
    // is one (late, covariant) starts a declaration where a statement
    // assigns it
    "abstract", "as", "covariant", "deferred", "dynamic", "export", "extension", "external", "factory",
    "implements", "import", "interface", "late", "library", "mixin", "part", "required", "static", "typedef"};

}  // namespace

bool IsDartReservedWord(std::string_view name) {
  return std::find(std::begin(kReservedWords), std::end(kReservedWords), name) != std::end(kReservedWords);
}

std::string ToIdiomaticDartFieldName(std::string_view name) {
  size_t n = name.find_first_not_of('_');
  if (n == std::string_view::npos) return std::string(name);
  std::string out = std::string(name.substr(n)) + std::string(n, '_');
  if (IsDartReservedWord(out)) out += '_';
  return out;
}

namespace {

// What the library imports and declares whatever the connector holds, and
// the core names its code uses: no class, enum or function of the library
// may take them, and no field may hide them.
constexpr std::string_view kLibraryNames[] = {
    // package:corvane_tessaro, dart:convert, package:moravy/foundation
    "AnyValue", "CallerSDKType", "ConnectorConfig", "CorvaneTessaro", "Deserializer", "MutationRef", "Optional",
    "OptionalState", "OperationRef", "OperationResult", "QueryRef", "QueryResult", "Serializer", "Timestamp",
    "defaultSerializer", "emptySerializer", "immutable", "jsonDecode", "jsonEncode", "listDeserializer",
    "listSerializer", "nativeFromJson", "nativeToJson",
    // dart:core
    "DateTime", "Deprecated", "Enum", "Future", "List", "Map", "Never", "Object", "String", "bool", "double",
    "dynamic", "int", "override",
    // the library's own
    "EnumValue", "Known", "Unknown", "enumSerializer"};

// The members every Dart object has.
constexpr std::string_view kObjectMembers[] = {"hashCode", "runtimeType", "toString", "noSuchMethod"};

// A Dart name that would start with a digit, or with "_" (private to the
// library), gets "$" in front.
std::string PublicDartName(std::string name) {
  if (!name.empty() && ((name[0] >= '0' && name[0] <= '9') || name[0] == '_')) name.insert(0, "$");
  return name;
}

// The base of a field's or an enum value's Dart name.
std::string DartMemberBase(std::string_view name) { return PublicDartName(ToIdiomaticDartFieldName(name)); }

// The fields or values of one scope as its declarations, each asking for
// `name_of` it.
std::vector<sdkmodel::NameScope::Declared> Declarations(const std::vector<FieldInfo>& fields,
                                                        std::string (*name_of)(const FieldInfo&)) {
  std::vector<sdkmodel::NameScope::Declared> out;
  for (const FieldInfo& f : fields) out.push_back({.name = name_of(f), .wire = f.Name});
  return out;
}

}  // namespace

std::string EnumFunctionBase(std::string_view enum_name) {
  // The "_" a rename appended stay: lower camel case alone would drop them,
  // and Enum_ would name the functions of Enum again.
  const size_t stem = enum_name.find_last_not_of('_') + 1;
  std::string out = sdkmodel::LowerCamelCase(enum_name.substr(0, stem));
  if (out.empty()) out = std::string(enum_name.substr(0, stem));
  return out + std::string(enum_name.substr(stem));
}

std::vector<std::string> DartFieldNames(const DartTypeInfo& type) {
  sdkmodel::NameScope scope;
  scope.ReserveAll(kReservedWords);
  scope.ReserveAll(kObjectMembers);
  scope.ReserveAll(kLibraryNames);
  scope.Reserve({"fromJson", "toJson", "json"});
  scope.Reserve(type.Name);
  if (type.IsOperationVariables) {
    scope.Reserve({"dataDeserializer", "varsSerializer", "execute", "ref", "vars", "tessaro"});
  }
  scope.ReserveAll(type.Names);
  for (const FieldInfo& f : type.Fields) {
    scope.Reserve(DartType(f.TypeName));
    if (f.TypeInfo != nullptr && f.TypeInfo->Kind == TypeKind::kEnum) {
      const std::string lc = EnumFunctionBase(f.TypeInfo->Name);
      scope.Reserve({lc + "Serializer", lc + "Deserializer"});
    }
  }
  return scope.ClaimDeclared(Declarations(type.Fields, [](const FieldInfo& f) { return DartMemberBase(f.Name); }));
}

std::vector<std::string> BuilderFieldNames(const DartTypeInfo& vars) {
  sdkmodel::NameScope scope({"_tessaro"});
  std::vector<FieldInfo> optional;
  for (const FieldInfo& f : vars.Fields) {
    if (f.IsValueOptional()) optional.push_back(f);
  }
  std::vector<std::string> claimed =
      scope.ClaimDeclared(Declarations(optional, [](const FieldInfo& f) { return "_" + f.Name; }));
  std::vector<std::string> out;
  size_t next = 0;
  for (const FieldInfo& f : vars.Fields) out.push_back(f.IsValueOptional() ? std::move(claimed[next++]) : "");
  return out;
}

std::vector<std::string> DartEnumValueNames(const TypeInfo& e) {
  sdkmodel::NameScope scope;
  scope.ReserveAll(kReservedWords);
  scope.ReserveAll(kObjectMembers);
  // String: the type of serialName, which the enum's body names.
  scope.Reserve({"values", "index", "serialName", "String"});
  scope.Reserve(e.Name);
  return scope.ClaimDeclared(Declarations(e.Values, [](const FieldInfo& v) { return DartMemberBase(v.Name); }));
}

bool HasRenamedValues(const TypeInfo& e) {
  const std::vector<std::string> names = DartEnumValueNames(e);
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != e.Values[i].Name) return true;
  }
  return false;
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
  const std::vector<std::string> names = DartFieldNames(*t);
  const std::vector<std::string> privates = BuilderFieldNames(*t);
  std::string out;
  for (size_t i = 0; i < t->Fields.size(); ++i) {
    const FieldInfo& f = t->Fields[i];
    if (!out.empty()) out += "  ";
    if (Optional(f)) {
      out += "Optional<" + FieldType(f) + "> " + privates[i] + " = Optional.optional(" + OptionalFromJSON(f) + ", " +
             OptionalToJSON(f) + ");\n";
    } else {
      out += FieldType(f) + " " + names[i] + ";\n";
    }
  }
  return out;
}

std::string FieldDeclarationForVarClass(const DartTypeInfo& type, size_t i) {
  const FieldInfo& field = type.Fields[i];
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
  return out + DartFieldNames(type)[i] + ";";
}

std::string GettersSetters(const ClassList& types, std::string_view name, std::string_view builder) {
  const DartTypeInfo* t = Lookup(types, name);
  if (t == nullptr) return "";
  const std::vector<std::string> names = DartFieldNames(*t);
  const std::vector<std::string> privates = BuilderFieldNames(*t);
  std::string out;
  if (!t->Fields.empty() && Optional(t->Fields.front())) out += "\n";
  for (size_t i = 0; i < t->Fields.size(); ++i) {
    const FieldInfo& f = t->Fields[i];
    if (!Optional(f)) continue;
    std::string s = FieldType(f) + (f.IsNullable ? "?" : "");
    out += "  " + std::string(builder) + " " + names[i] + "(" + s + " t) {\n";
    out += "   " + privates[i] + ".value = t;\n";
    out += "   return this;\n";
    out += "  }\n";
  }
  return out;
}

namespace {

// The required fields of the class named `name` with their Dart names, or
// none.
std::vector<std::pair<const FieldInfo*, std::string>> RequiredFields(const ClassList& types, std::string_view name) {
  std::vector<std::pair<const FieldInfo*, std::string>> out;
  if (const DartTypeInfo* t = Lookup(types, name)) {
    const std::vector<std::string> names = DartFieldNames(*t);
    for (size_t i = 0; i < t->Fields.size(); ++i) {
      if (!Optional(t->Fields[i])) out.emplace_back(&t->Fields[i], names[i]);
    }
  }
  return out;
}

}  // namespace

std::string RequiredVarsParamsForBuilder(const ClassList& types, std::string_view name) {
  auto required = RequiredFields(types, name);
  if (required.empty()) return "";
  std::string out = "{";
  for (const auto& [f, x] : required) out += "required  this." + x + ",";
  return out + "}";
}

std::string RequiredVarsParamsForConnectorClass(const ClassList& types, std::string_view name) {
  auto required = RequiredFields(types, name);
  if (required.empty()) return "";
  std::string out = "{";
  for (const auto& [f, x] : required) {
    // The connector method takes any Dart value where the variable is Any.
    std::string p = f->TypeName == "Any" ? "dynamic" : DartType(f->TypeName);
    if (f->IsList) p = "List<" + p + ">";
    out += "required " + p + " " + x + ", ";
  }
  return out + "}";
}

std::string VarsAssignForOperationClass(const ClassList& types, std::string_view name) {
  std::string out;
  for (const auto& [f, x] : RequiredFields(types, name)) out += x + ": " + x + ",";
  return out;
}

std::string VarsAssignForBuilder(const ClassList& types, std::string_view name) {
  const DartTypeInfo* t = Lookup(types, name);
  if (t == nullptr) return "";
  const std::vector<std::string> names = DartFieldNames(*t);
  const std::vector<std::string> privates = BuilderFieldNames(*t);
  std::string cls(name);
  std::string out = cls + " vars" + "= " + cls + "(";
  for (size_t i = 0; i < t->Fields.size(); ++i) {
    out += names[i] + ": " + (Optional(t->Fields[i]) ? privates[i] : names[i]) + ",";
  }
  return out + ");";
}

std::string OptionalFromJSON(const FieldInfo& field) {
  std::string element;
  if (IsEnumType(field)) {
    if (field.TypeInfo->BuiltIn) {
      element = EnumFunctionBase(field.TypeInfo->Name) + "Deserializer";
    } else if (HasRenamedValues(*field.TypeInfo)) {
      element = "(data) => " + field.TypeName + ".values.firstWhere((e) => e.serialName == data)";
    } else {
      element = "(data) => " + field.TypeName + ".values.byName(data)";
    }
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
    element = HasRenamedValues(*field.TypeInfo) ? "(" + field.TypeName + " e) => e.serialName" : "enumSerializer";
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
  for (std::string_view piece : base::Split(package, ".")) {
    if (std::find(std::begin(kHardReservedWords), std::end(kHardReservedWords), piece) !=
        std::end(kHardReservedWords)) {
      return base::Errorf("Dart SDK package %q is not a Dart library name: %s is a reserved word of Dart, "
                          "consider: %s_connector",
                          package, piece, base::ToSnakeCase(info.ID));
    }
  }
  return {};
}

}  // namespace

base::Result<DartTypeInfo*> Generator::newClass(DartTypeInfo value, const TypeInfo* record) {
  // Every operation file is a part of one library, so names are claimed in
  // the library's one scope before a class is made under them.
  declared_[value.Name] = Declared{record, value.IsPartOfVar};
  owned_.push_back(std::make_unique<DartTypeInfo>(std::move(value)));
  DartTypeInfo* t = owned_.back().get();
  types_[t->Name] = t;
  return t;
}

namespace {

bool IsClassKind(TypeKind kind) {
  return kind == TypeKind::kPartial || kind == TypeKind::kComposite || kind == TypeKind::kTypeKey;
}

// What the crawl appends to `prefix` to name the classes under `fields`
// where no name is taken (crawlField's rule before its "_"): each class
// after its field, with "_" and the field's own name where a sibling's class
// would share it, and the classes under it after that. The names are made
// from the operation's class, so they are claimed with it.
void NestedClassSuffixes(const std::vector<FieldInfo>& fields, const std::string& prefix,
                         std::vector<const TypeInfo*>& inside, std::vector<std::string>& out) {
  for (const FieldInfo& field : fields) {
    const TypeInfo* t = field.TypeInfo;
    if (t == nullptr || !IsClassKind(t->Kind) || std::find(inside.begin(), inside.end(), t) != inside.end()) continue;
    const std::string own = UpperCamelCase(field.Name);
    std::string name = prefix + own;
    for (const FieldInfo& other : fields) {
      if (&other != &field && other.TypeInfo != nullptr && IsClassKind(other.TypeInfo->Kind) &&
          UpperCamelCase(other.Name) == own) {
        name += "_" + field.Name;
        break;
      }
    }
    out.push_back(name);
    inside.push_back(t);
    NestedClassSuffixes(t->Fields, name, inside, out);
    inside.pop_back();
  }
}

// The suffixes of every class the crawl makes for `op` beside its own
// classes: those under its response after its name, those under its
// variables after its Variables class.
std::vector<std::string> NestedClassSuffixes(const OperationInfo& op) {
  std::vector<std::string> out;
  std::vector<const TypeInfo*> inside;
  NestedClassSuffixes(op.Response, "", inside, out);
  if (op.HasVariables()) NestedClassSuffixes(op.Variables, "Variables", inside, out);
  return out;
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
    std::string base = current_prefix_ + UpperCamelCase(field.Name);
    if (siblings_ != nullptr) {
      const std::string own = UpperCamelCase(field.Name);
      for (const FieldInfo& other : *siblings_) {
        if (&other != &field && other.TypeInfo != nullptr && IsClassKind(other.TypeInfo->Kind) &&
            UpperCamelCase(other.Name) == own) {
          base += "_" + field.Name;
          break;
        }
      }
    }
    auto seen = declared_.find(base);
    if (seen != declared_.end() && seen->second.record == t && seen->second.is_part_of_var == is_part_of_var) {
      // The same type under the same name (a filter's actor.id beside its
      // actorId): the class is there already, with everything under it.
      field.TypeName = base;
      t->Name = base;
      return out;
    }
    // The operation's claim holds its nested classes' names; a name given
    // before (fields movie_id and movieId, a class under a class that took
    // "_") takes "_".
    const std::string name = own_nested_.erase(base) != 0 ? base : library_.Claim(base);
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
  if (t->Kind == TypeKind::kEnum) {
    // The enum's record carries its Dart name already.
    field.TypeName = t->Name;
    enums_used_.insert(t->Name);
  }

  const std::string prefix = current_prefix_;
  crawling_.push_back(t);
  for (FieldInfo& child : t->Fields) {
    current_prefix_ = field.TypeName;
    siblings_ = &t->Fields;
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
                                              const std::string& name, const std::string& prefix, bool is_part_of_var,
                                              std::vector<std::string> names) {
  ClassList out;
  for (FieldInfo& f : fields) {
    current_prefix_ = prefix;
    siblings_ = &fields;
    BASE_ASSIGN_OR_RETURN(ClassList found, crawlField(model, f, is_part_of_var));
    out.insert(out.end(), found.begin(), found.end());
  }
  current_prefix_.clear();
  DartTypeInfo top;
  top.Name = name;
  top.Kind = TypeKind::kComposite;
  top.Fields = fields;
  top.IsPartOfVar = is_part_of_var;
  top.IsOperationVariables = is_part_of_var;
  top.Names = std::move(names);
  BASE_ASSIGN_OR_RETURN(const DartTypeInfo* cls, newClass(std::move(top)));
  out.push_back(cls);
  return out;
}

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
  own_nested_.clear();
  library_ = sdkmodel::NameScope();
  library_.ReserveAll(kReservedWords);
  library_.ReserveAll(kLibraryNames);
  // The members the classes declare, which would hide a type of that name
  // inside them (an enum fromJson named in a Data class).
  library_.ReserveAll(kObjectMembers);
  library_.Reserve({"fromJson", "toJson", "json", "execute", "ref", "vars", "dataDeserializer", "varsSerializer",
                    "connectorConfig", "instance", "tessaro", "serialName", "values", "index"});
  DartConnectorInfo data;
  // Characters outside Dart's ASCII names separate words of the id.
  data.UpperName = PublicDartName(sdkmodel::IdentifierCamelCase(info.ID, true, sdkmodel::AsciiAlnum, ""));
  data.ConnectorConfig = {
      .Location = info.ServiceInfo.Location, .Connector = info.ID, .ServiceID = info.ServiceInfo.ID};
  data.LibName = config.Options().Package;
  data.HasUserEnums = !info.UserEnums.empty();
  library_.Reserve(data.UpperName + "Connector");
  std::string library_base = DartFileName(sdkmodel::IdentifierCamelCase(info.ID, false, sdkmodel::AsciiAlnum, ""));
  // An id of no ASCII letter or digit (映画) leaves no name: the file is
  // named after what it declares, the connector.
  if (library_base.empty()) library_base = "connector";
  const std::string library_file = library_base + ".dart";
  sdkmodel::NameScope files({library_base});

  // The enums, each with its two functions, and each operation's classes
  // are claimed together, so none takes a name another one had before
  // declarations came or went; the records of the run's copy take the
  // enums' Dart names. The functions' names come from the claimed name, each
  // "_" the name takes giving them one more, so the claim ends.
  std::vector<sdkmodel::NameScope::Declared> declared;
  std::vector<const TypeInfo*> enums;
  for (const auto* list : {&info.BuiltInEnums, &info.UserEnums}) {
    for (const TypeInfo* e : *list) {
      enums.push_back(e);
      declared.push_back({.name = PublicDartName(e->Name), .wire = e->Name, .names = [](const std::string& name) {
                            const std::string fn = EnumFunctionBase(name);
                            return std::vector<std::string>{name, fn + "Serializer", fn + "Deserializer"};
                          }});
    }
  }
  // The connector's methods, one per operation, beside its own members.
  sdkmodel::NameScope methods({"connectorConfig", "instance", "tessaro"});
  methods.ReserveAll(kReservedWords);
  methods.ReserveAll(kObjectMembers);
  methods.ReserveAll(kLibraryNames);
  std::vector<sdkmodel::NameScope::Declared> method_declared;
  // An operation's nested classes are named after its class too: a later
  // enum or operation asking for one of them meets the operation's names.
  std::vector<std::vector<std::string>> nested(info.Operations.size());
  for (size_t i = 0; i < info.Operations.size(); ++i) {
    const OperationInfo& op = info.Operations[i];
    // An operation without variables declares no Variables class.
    std::vector<std::string> classes = {"Data", "VariablesBuilder"};
    if (op.HasVariables()) classes.push_back("Variables");
    nested[i] = NestedClassSuffixes(op);
    classes.insert(classes.end(), nested[i].begin(), nested[i].end());
    declared.push_back({.name = PublicDartName(sdkmodel::CamelName(op.Name, true, "")), .wire = op.Name,
                        .names = [classes](const std::string& base) {
                          std::vector<std::string> out;
                          for (const std::string& c : classes) out.push_back(base + c);
                          return out;
                        }});
    method_declared.push_back({.name = PublicDartName(sdkmodel::CamelName(op.Name, false, "")), .wire = op.Name});
  }
  const std::vector<std::string> claimed = library_.ClaimDeclared(declared);
  for (size_t i = 0; i < enums.size(); ++i) info.Writable(enums[i])->Name = claimed[i];
  const std::vector<std::string> method_names = methods.ClaimDeclared(method_declared);
  std::vector<ConnectorClassInfo> ops;
  for (size_t i = 0; i < info.Operations.size(); ++i) {
    const OperationInfo& op = info.Operations[i];
    ops.push_back(ConnectorClassInfo{.Filename = library_file,
                                     .Name = op.Name,
                                     .UpperName = claimed[enums.size() + i],
                                     .Method = method_names[i],
                                     .File = files.Claim(DartFileName(sdkmodel::CamelName(op.Name, true, ""))),
                                     .Kind = op.Kind,
                                     .HasVars = op.HasVariables(),
                                     .LibName = data.LibName});
  }

  for (size_t i = 0; i < info.Operations.size(); ++i) {
    OperationInfo& op = info.Operations[i];
    ConnectorClassInfo& cls = ops[i];
    const std::string& u = cls.UpperName;
    if (op.IsQuery()) data.HasQuery = true;
    if (op.IsMutation()) data.HasMutation = true;
    data.OpFiles.push_back(cls.File);

    own_nested_.clear();
    for (const std::string& suffix : nested[i]) own_nested_.insert(u + suffix);
    own_nested_.erase(u + "Data");
    own_nested_.erase(u + "VariablesBuilder");
    if (op.HasVariables()) own_nested_.erase(u + "Variables");
    // The Data class is the only one left out of the class map.
    BASE_ASSIGN_OR_RETURN(ClassList response, crawlClass(info, op.Response, u + "Data", u, false));
    for (const DartTypeInfo* t : response) {
      cls.Types.push_back(t);
      if (t != response.back()) cls.TypeMap[t->Name] = t;
    }
    if (op.HasVariables()) {
      BASE_ASSIGN_OR_RETURN(ClassList vars, crawlClass(info, op.Variables, u + "Variables", u + "Variables", true,
                                                               {u + "Data", u + "VariablesBuilder"}));
      for (const DartTypeInfo* t : vars) {
        cls.Types.push_back(t);
        cls.TypeMap[t->Name] = t;
      }
    }
    sink.WriteFile(cls.File + ".dart", OperationFile(cls));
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
