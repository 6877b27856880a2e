// The operations file: the enums, then one class per operation with its
// Variables and Data structs, `ref` and `execute`.

#include <algorithm>
#include <set>

#include "lib/base/format.h"
#include "sdkgen/swiftgen/internal/emit.h"

namespace tessaro::swiftgen::internal {

namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// "[S]" for a list, else S; S is `named` when given.
std::string SwiftTypeOf(const FieldInfo& f, std::string_view named = {}) {
  const std::string s = named.empty() ? GQLTypeToSwiftType(f.TypeName) : std::string(named);
  return f.IsList ? "[" + s + "]" : s;
}

// The selection is declared as a struct of its own.
bool HasStruct(const FieldInfo& f) {
  return f.TypeInfo != nullptr && f.TypeInfo->HasFields() && !f.TypeInfo->IsTypeKey();
}

// The struct name of a selection that may not take the names `used` (the
// structs it is written in, the sibling structs before it): its type's Swift
// name, or where that is used, the name followed by the field's
// (MovieSequelOf), "_" added until it is free.
std::string ResponseStructName(const FieldInfo& f, const std::vector<std::string>& used) {
  auto taken = [&](const std::string& name) { return std::find(used.begin(), used.end(), name) != used.end(); };
  std::string n = GQLTypeToSwiftType(f.TypeInfo->Name);
  if (!taken(n)) return n;
  n += sdkmodel::UpperCamelCase(f.Name);
  while (taken(n)) n += "_";
  return n;
}

// The struct names of the selections written side by side in one struct
// (empty for a field without a struct). Each is kept apart from the enclosing
// structs and from the siblings before it as well: two aliases that camel-case
// alike (firstMovie, first_movie) would otherwise declare one struct twice.
std::vector<std::string> ResponseStructNames(const std::vector<FieldInfo>& fields,
                                             const std::vector<std::string>& enclosing) {
  std::vector<std::string> taken = enclosing;
  std::vector<std::string> names;
  for (const FieldInfo& f : fields) {
    if (!HasStruct(f)) {
      names.emplace_back();
      continue;
    }
    names.push_back(ResponseStructName(f, taken));
    taken.push_back(names.back());
  }
  return names;
}

// The rendered required fields separated by ",", then, when there are
// optional ones, the closure parameter (after a "," when required fields
// come first): the parameter list of an initializer, `ref` or `execute`.
std::string Parameters(const std::vector<FieldInfo>& fields, std::string_view closure) {
  std::vector<std::string> params;
  for (const FieldInfo& f : FilterRequiredFields(fields)) params.push_back(renderField(f));
  std::string out = Join(params, ",");
  if (HasOptionalFields(fields)) {
    if (!out.empty()) out += ",";
    out += closure;
  }
  return out;
}

// "lhs.a == rhs.a" of every field joined by `sep`.
std::string Comparisons(const std::vector<FieldInfo>& fields, std::string_view sep) {
  std::vector<std::string> parts;
  for (const FieldInfo& f : fields) parts.push_back("lhs." + SwiftIdent(f.Name) + " == rhs." + SwiftIdent(f.Name));
  return Join(parts, sep);
}

// The initializer of a variables struct (or a nested input struct) named
// `type`: required fields as parameters, optional ones set by the closure.
void Initializer(CodeWriter& w, const std::vector<FieldInfo>& fields, std::string_view type) {
  auto init = w.Block(
      "public init (" + Parameters(fields, base::Sprintf("_ optionalVars: ((inout %s)->())? = nil", type)) + ") {", "}");
  const std::vector<FieldInfo> required = FilterRequiredFields(fields);
  for (const FieldInfo& f : required) w.Linef("self.%s = %s", SwiftIdent(f.Name), SwiftIdent(f.Name));
  if (HasOptionalFields(fields)) {
    if (!required.empty()) w.Line();
    auto call = w.Block("if let optionalVars {", "}");
    w.Line("optionalVars(&self)");
  }
}

void CodingKeys(CodeWriter& w, const std::vector<FieldInfo>& fields) {
  auto keys = w.Block("enum CodingKeys: String, CodingKey {", "}");
  for (const FieldInfo& f : fields) w.Line("case " + SwiftIdent(f.Name));
}

void CommonEnum(CodeWriter& w, const TypeInfo& e) {
  auto en = w.Block("public enum " + e.UpperCamelCaseName() + ": String, Codable, Sendable {", "}");
  for (const FieldInfo& v : e.Values) w.Linef("case %s = \"%s\"", SwiftIdent(v.Name), v.Name);
}

void ConnectorEnum(CodeWriter& w, const TypeInfo& e) {
  const std::string name = e.UpperCamelCaseName();
  auto en = w.Block("public enum " + name + ": Codable, Equatable, Hashable, RawRepresentable, Sendable {", "}");
  w.Line("public typealias RawValue = String");
  w.Line();
  for (const FieldInfo& v : e.Values) w.Line("case " + SwiftIdent(v.Name));
  w.Line("case _UNKNOWN(String) /// Sending _UNKNOWN as a Variable to server in a mutation is an error.");
  w.Line();
  {
    auto raw = w.Block("public var rawValue: String {", "}");
    auto sw = w.Block("switch self {", "}");
    for (const FieldInfo& v : e.Values) w.Linef("case .%s: return \"%s\"", SwiftIdent(v.Name), v.Name);
    w.Line("case ._UNKNOWN(let value): return value");
  }
  w.Line();
  {
    auto init = w.Block("public init?(rawValue: String) {", "}");
    auto sw = w.Block("switch rawValue {", "}");
    for (const FieldInfo& v : e.Values) w.Linef("case \"%s\": self = .%s", v.Name, SwiftIdent(v.Name));
    w.Line("default: self = ._UNKNOWN(rawValue)");
  }
  w.Line();
  {
    auto init = w.Block("public init(from decoder: Decoder) throws {", "}");
    w.Line("let value = try decoder.singleValueContainer().decode(String.self)");
    {
      auto known = w.Block("if let _self = " + name + "(rawValue: value) {", "");
      w.Line("self = _self");
    }
    {
      auto unknown = w.Block("} else {", "}");
      w.Line("self = ._UNKNOWN(value)");
    }
  }
  w.Line();
  {
    auto encode = w.Block("public func encode(to encoder: Encoder) throws {", "}");
    w.Line("var container = encoder.singleValueContainer()");
    auto sw = w.Block("switch self {", "}");
    w.Line("case ._UNKNOWN(_): try container.encode(\"_UNKNOWN\")");
    w.Line("default: try container.encode(rawValue)");
  }
  w.Line();
  {
    auto eq = w.Block("public static func == (lhs: " + name + ", rhs: " + name + ") -> Bool {", "}");
    w.Line("return lhs.rawValue == rhs.rawValue");
  }
  w.Line();
  auto hash = w.Block("public func hash(into hasher: inout Hasher) {", "}");
  w.Line("hasher.combine(rawValue)");
}

// The body shared by `ref` and `execute`: the variables, then the reference.
void MakeRef(CodeWriter& w, const OperationInfo& op, const Generator& g) {
  const std::string on = op.UpperCamelCaseNameWithKind();
  std::vector<std::string> args;
  for (const FieldInfo& f : FilterRequiredFields(op.Variables)) {
    args.push_back(SwiftIdent(f.Name) + ":" + SwiftIdent(f.Name));
  }
  w.Linef("var variables = %s.Variables(%s)", on, Join(args, ","));
  if (HasOptionalFields(op.Variables)) {
    w.Line();
    auto call = w.Block("if let optionalVars {", "}");
    w.Line("optionalVars(&variables)");
  }
  w.Line();
  w.Linef("let ref = tessaro.%s(name: \"%s\", variables: variables, resultsDataType:%s.Data.self%s)",
          sdkmodel::OperationKindName(op.Kind), SwiftString(op.Name), on,
          op.IsQuery() ? ", publisher: ." + g.SwiftObservablePublisher() : "");
}

// The reference class of an operation: a query's is the observable class
// the options ask for.
std::string RefClass(const OperationInfo& op, const Generator& g) {
  switch (op.Kind) {
    case sdkmodel::OperationKind::kQuery:
      return g.SwiftObservableClassName();
    case sdkmodel::OperationKind::kMutation:
      return "MutationRef";
  }
  return "";
}

void OperationClass(CodeWriter& w, const OperationInfo& op, const Generator& g) {
  const std::string on = op.UpperCamelCaseNameWithKind();
  const std::string obs = g.SwiftObservableClassName();
  const std::string ref_class = RefClass(op, g);
  const std::string generic = "<" + on + ".Data," + on + ".Variables>";
  auto cls = w.Block("public class " + on + " {", "}");
  w.Line();
  w.Line("let tessaro: Tessaro");
  w.Line();
  {
    auto init = w.Block("init(tessaro: Tessaro) {", "}");
    w.Line("self.tessaro = tessaro");
  }
  w.Line();
  w.Linef("public static let OperationName = \"%s\"", SwiftString(op.Name));
  w.Line();
  w.Line("public typealias Ref = " + ref_class + generic);
  w.Line();
  {
    auto vars = w.Block("public struct Variables: OperationVariable {", "}");
    VisibleStructs visible{{"Variables"}};
    for (const FieldInfo& f : op.Variables) VariableField(w, f, visible);
    if (op.HasVariables()) {
      w.Line();
      Initializer(w, op.Variables, "Variables");
      w.Line();
      {
        auto eq = w.Block("public static func == (lhs: Variables, rhs: Variables) -> Bool {", "}");
        w.Line("return " + Comparisons(op.Variables, " && "));
      }
      w.Line();
      renderHashableCompliance(w, op.Variables);
      w.Line();
      renderEncodableCompliance(w, op.Variables);
    }
  }
  w.Line();
  {
    auto data = w.Block("public struct Data: Decodable, Sendable {", "}");
    std::vector<std::string> enclosing{"Data"};
    const std::vector<std::string> named = ResponseStructNames(op.Response, enclosing);
    for (size_t i = 0; i < op.Response.size(); ++i) ResponseField(w, op.Response[i], named[i], enclosing);
  }
  w.Line();
  {
    const std::string params =
        Parameters(op.Variables, "_ optionalVars: ((inout " + on + ".Variables)->())? = nil");
    auto ref = w.Block("public func ref(" + params + ") -> " + ref_class + generic + "  {", "}");
    MakeRef(w, op, g);
    w.Line("return ref " + std::string(op.IsQuery() ? "as! " + obs : "as MutationRef") + generic);
  }
  w.Line();
  {
    const std::string params =
        Parameters(op.Variables, "_ optionalVars: (@MainActor (inout " + on + ".Variables)->())? = nil");
    w.Line("@MainActor");
    auto execute =
        w.Block("public func execute(" + params + ") async throws -> OperationResult<" + on + ".Data> {", "}");
    MakeRef(w, op, g);
    w.Line();
    if (op.IsQuery()) {
      w.Line("let refCast = ref as! " + obs + generic);
      w.Line("return try await refCast.execute()");
    } else {
      w.Line("return try await ref.execute()");
    }
  }
}

}  // namespace

std::string SwiftIdent(std::string_view name) {
  static const auto* keywords = new std::set<std::string_view>{
      "Any",       "Self",     "_",           "as",       "associatedtype", "await",     "break",
      "case",      "catch",    "class",       "continue", "default",        "defer",     "deinit",
      "do",        "else",     "enum",        "extension", "fallthrough",   "false",     "fileprivate",
      "for",       "func",     "guard",       "if",       "import",         "in",        "init",
      "inout",     "internal", "is",          "let",      "nil",            "open",      "operator",
      "precedencegroup", "private", "protocol", "public", "repeat",        "rethrows",  "return",
      "self",      "static",   "struct",      "subscript", "super",         "switch",    "throw",
      "throws",    "true",     "try",         "typealias", "var",           "where",     "while",
  };
  if (keywords->contains(name)) return "`" + std::string(name) + "`";
  return std::string(name);
}

std::string renderField(const FieldInfo& field, std::string_view named) {
  return SwiftIdent(field.Name) + ": " + SwiftTypeOf(field, named) + (IsFieldOptional(field) ? "?" : "");
}

void renderEncodableCompliance(CodeWriter& w, const std::vector<FieldInfo>& fields) {
  CodingKeys(w, fields);
  w.Line();
  auto encode = w.Block("public func encode(to encoder: Encoder) throws {", "}");
  w.Line("var container = encoder.container(keyedBy: CodingKeys.self)");
  w.Line("let codecHelper = CodecHelper<CodingKeys>()");
  for (const FieldInfo& f : fields) {
    const std::string line = base::Sprintf("try codecHelper.encode(%s, forKey: .%s, container: &container)",
                                           SwiftIdent(f.Name), SwiftIdent(f.Name));
    if (IsFieldOptional(f)) {
      w.Linef("if $%s.isSet { %s }", f.Name, line);
    } else {
      w.Line(line);
    }
  }
}

void renderDecodableCompliance(CodeWriter& w, const std::vector<FieldInfo>& fields,
                               const std::vector<std::string>& named) {
  CodingKeys(w, fields);
  w.Line();
  auto init = w.Block("public init(from decoder: any Decoder) throws {", "}");
  w.Line("var container = try decoder.container(keyedBy: CodingKeys.self)");
  w.Line("let codecHelper = CodecHelper<CodingKeys>()");
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& f = fields[i];
    w.Linef("self.%s = try codecHelper.decode(%s%s.self, forKey: .%s, container: &container)", SwiftIdent(f.Name),
            SwiftTypeOf(f, i < named.size() ? named[i] : ""), IsFieldOptional(f) ? "?" : "", SwiftIdent(f.Name));
  }
}

void renderHashableCompliance(CodeWriter& w, const std::vector<FieldInfo>& fields) {
  auto hash = w.Block("public func hash(into hasher: inout Hasher) {", "}");
  for (const FieldInfo& f : fields) w.Linef("hasher.combine(%s)", SwiftIdent(f.Name));
}

void VariableField(CodeWriter& w, const FieldInfo& field, VisibleStructs& visible) {
  const TypeInfo* t = field.TypeInfo;
  if (t != nullptr && t->HasFields() && !t->IsTypeKey()) {
    const std::string name = t->UpperCamelCaseName();
    bool declared = false;
    for (const auto& scope : visible) declared = declared || scope.contains(name);
    if (!declared) {
      visible.back().insert(name);
      visible.push_back({});
      w.Line();
      {
        auto st = w.Block("public struct " + name + ": OperationVariable {", "}");
        for (const FieldInfo& f : t->Fields) VariableField(w, f, visible);
        w.Line();
        Initializer(w, t->Fields, name);
        w.Line();
        {
          auto eq = w.Block("public static func == (lhs: " + name + ", rhs: " + name + ") -> Bool {", "}");
          w.Line("return (" + Comparisons(t->Fields, "&&") + ")");
        }
        w.Line();
        renderHashableCompliance(w, t->Fields);
        w.Line();
        renderEncodableCompliance(w, t->Fields);
      }
      visible.pop_back();
      w.Line();
    }
  }
  if (IsFieldOptional(field)) w.Line("@OptionalVariable");
  w.Line("public var " + renderField(field));
}

void ResponseField(CodeWriter& w, const FieldInfo& field, std::string_view struct_name,
                   std::vector<std::string>& enclosing) {
  const TypeInfo* t = field.TypeInfo;
  const std::string n(struct_name);
  if (HasStruct(field)) {
    const std::string type_name = GQLTypeToSwiftType(t->Name);
    const TypeInfo* key = t->HasPrimaryKeyFields ? t->KeyTypeInfo : nullptr;
    w.Line();
    {
      auto st = w.Block(
          "public struct " + n + ": Decodable, Sendable" + (key != nullptr ? ",Hashable, Equatable, Identifiable" : "") +
              " {",
          "}");
      enclosing.push_back(n);
      const std::vector<std::string> named = ResponseStructNames(t->Fields, enclosing);
      for (size_t i = 0; i < t->Fields.size(); ++i) ResponseField(w, t->Fields[i], named[i], enclosing);
      enclosing.pop_back();
      if (key != nullptr) {
        const std::string kt = key->UpperCamelCaseName();
        std::vector<std::string> args;
        for (const FieldInfo& f : key->Fields) args.push_back(SwiftIdent(f.Name) + ": " + SwiftIdent(f.Name));
        w.Line();
        {
          auto prop = w.Block("public var " + sdkmodel::LowerCamelCase(type_name) + "Key: " + kt + " {", "}");
          w.Line("return " + kt + "(" + Join(args, ",") + ")");
        }
        w.Line();
        renderHashableCompliance(w, key->Fields);
        w.Line();
        {
          auto eq = w.Block("public static func == (lhs: " + n + ", rhs: " + n + ") -> Bool {", "}");
          w.Line("return " + Comparisons(key->Fields, " && "));
        }
        if (IsMissingIdentifiableSupport(*key)) {
          w.Line();
          w.Line("public var id: Self { self }");
        }
      }
      w.Line();
      renderDecodableCompliance(w, t->Fields, named);
    }
    w.Line();
  }
  w.Line("public var " + renderField(field, n));
}

std::string ConnectorOperationsSwift(const Generator& g) {
  const sdkmodel::ConnectorInfo& info = g.ConnectorInfo();
  CodeWriter w;
  SourceImports(w);
  w.Line();
  w.Line("// MARK: Common Enums");
  for (const TypeInfo* e : info.BuiltInEnums) {
    w.Line();
    CommonEnum(w, *e);
  }
  w.Line();
  w.Line("// MARK: Connector Enums");
  for (const TypeInfo* e : info.UserEnums) {
    w.Line();
    ConnectorEnum(w, *e);
  }
  w.Line();
  w.Line("// End enum definitions");
  for (const OperationInfo& op : info.Operations) {
    w.Line();
    OperationClass(w, op, g);
  }
  return w.Take();
}

}  // namespace tessaro::swiftgen::internal
