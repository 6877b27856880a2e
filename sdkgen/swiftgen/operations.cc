// The operations file: the enums, then one class per operation with its
// Variables and Data structs, `ref` and `execute`.

#include <algorithm>
#include <set>

#include "lib/base/format.h"
#include "sdkgen/model/naming.h"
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
std::string SwiftTypeOf(const FieldInfo& f, const SwiftNames& names, std::string_view named = {}) {
  const std::string s = named.empty() ? names.Type(f.TypeName) : std::string(named);
  return f.IsList ? "[" + s + "]" : s;
}

// The selection is declared as a struct of its own.
bool HasStruct(const FieldInfo& f) {
  return f.TypeInfo != nullptr && f.TypeInfo->HasFields() && !f.TypeInfo->IsTypeKey();
}

// The members of a coding-keys enum beside its cases (a field named
// stringValue would be one of its cases).
constexpr std::string_view kCodingKeyMembers[] = {"rawValue", "stringValue", "intValue", "hashValue"};

// What the coding and hashing code of a type declares or names beside its
// fields: its coding keys, the synthesized hash value, and the locals and
// parameters that would hide a field named like them.
constexpr std::string_view kCodingMembers[] = {"CodingKeys", "hashValue", "container", "codecHelper",
                                               "encoder",    "decoder",   "hasher"};

// The struct names of the selections written side by side in one struct
// (empty for a field without a struct): each its type's Swift name, "_"
// added until it is free. Where the module's scope has the name, the usual
// rename: a nested struct named like a type of the module would hide it (a
// table MovieKey beside a key type MovieKey), or be a word Swift reads as a
// type (Protocol). Where the structs it is written in or the siblings before
// it have it, the field's name follows first (MovieSequelOf): a movie's
// sequel, also a movie, would hide the enclosing struct inside itself, and
// aliases that camel-case alike (firstMovie, first_movie) would declare one
// struct twice.
std::vector<std::string> ResponseStructNames(const std::vector<FieldInfo>& fields,
                                             const std::vector<std::string>& enclosing, const SwiftNames& names) {
  sdkmodel::NameScope scope = names.TopLevel;
  scope.ReserveAll(enclosing);
  std::vector<sdkmodel::NameScope::Declared> declared;
  std::vector<size_t> of;
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& f = fields[i];
    if (!HasStruct(f)) continue;
    std::string n = names.Type(f.TypeInfo->Name);
    if (scope.Taken(n) && !names.TopLevel.Taken(n)) n += sdkmodel::UpperCamelCase(f.Name);
    declared.push_back({.name = std::move(n), .wire = f.Name});
    of.push_back(i);
  }
  std::vector<std::string> out(fields.size());
  const std::vector<std::string> claimed = scope.ClaimDeclared(declared);
  for (size_t j = 0; j < of.size(); ++j) out[of[j]] = claimed[j];
  return out;
}

// The rendered required fields separated by ",", then, when there are
// optional ones, the closure parameter (after a "," when required fields
// come first): the parameter list of an initializer, `ref` or `execute`.
std::string Parameters(const Members& m, std::string_view closure) {
  std::vector<std::string> params;
  for (size_t i = 0; i < m.fields.size(); ++i) {
    if (!IsFieldOptional(m.fields[i])) params.push_back(renderField(m, i));
  }
  std::string out = Join(params, ",");
  if (HasOptionalFields(m.fields)) {
    if (!out.empty()) out += ",";
    out += closure;
  }
  return out;
}

// "lhs.a == rhs.a" of every field joined by `sep`.
std::string Comparisons(const Members& m, std::string_view sep) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < m.fields.size(); ++i) parts.push_back("lhs." + m.Ident(i) + " == rhs." + m.Ident(i));
  return Join(parts, sep);
}

// The initializer of a variables struct (or a nested input struct) named
// `type`: required fields as parameters, optional ones set by the closure.
void Initializer(CodeWriter& w, const Members& m, std::string_view type) {
  auto init = w.Block(
      "public init (" + Parameters(m, base::Sprintf("_ optionalVars: ((inout %s)->())? = nil", type)) + ") {", "}");
  bool required = false;
  for (size_t i = 0; i < m.fields.size(); ++i) {
    if (IsFieldOptional(m.fields[i])) continue;
    w.Linef("self.%s = %s", m.Ident(i), m.Ident(i));
    required = true;
  }
  if (HasOptionalFields(m.fields)) {
    if (required) w.Line();
    auto call = w.Block("if let optionalVars {", "}");
    w.Line("optionalVars(&self)");
  }
}

// The coding keys: a field declared under another name than its JSON key
// names the key as its raw value.
void CodingKeys(CodeWriter& w, const Members& m) {
  auto keys = w.Block("enum CodingKeys: String, CodingKey {", "}");
  for (size_t i = 0; i < m.fields.size(); ++i) {
    if (m.names[i] == m.fields[i].Name) {
      w.Line("case " + m.Ident(i));
    } else {
      w.Linef("case %s = \"%s\"", m.Ident(i), m.fields[i].Name);
    }
  }
}

// The Swift names of an enum's values. The enum's scope starts from the
// module's, whose types its code names (String.self, the enum's own
// Mood(rawValue:)) and which holds _UNKNOWN, RawValue and the names
// backticks do not free; its members and those every enum of the package
// is given beside its cases (a coding key's stringValue and intValue) are
// taken too.
std::vector<std::string> CaseNames(const TypeInfo& e, const SwiftNames& names) {
  sdkmodel::NameScope scope = names.TopLevel;
  scope.Reserve({"rawValue", "hashValue", "hash", "encode"});
  scope.ReserveAll(kCodingKeyMembers);
  std::vector<sdkmodel::NameScope::Declared> declared;
  for (const FieldInfo& v : e.Values) declared.push_back({.name = v.Name, .wire = v.Name});
  return scope.ClaimDeclared(declared);
}

void CommonEnum(CodeWriter& w, const TypeInfo& e, const SwiftNames& names) {
  const std::vector<std::string> cases = CaseNames(e, names);
  auto en = w.Block("public enum " + names.Type(e.Name) + ": String, Codable, Sendable {", "}");
  for (size_t i = 0; i < cases.size(); ++i) w.Linef("case %s = \"%s\"", SwiftIdent(cases[i]), e.Values[i].Name);
}

void ConnectorEnum(CodeWriter& w, const TypeInfo& e, const SwiftNames& names) {
  const std::string name = names.Type(e.Name);
  const std::vector<std::string> cases = CaseNames(e, names);
  auto en = w.Block("public enum " + name + ": Codable, Equatable, Hashable, RawRepresentable, Sendable {", "}");
  w.Line("public typealias RawValue = String");
  w.Line();
  for (const std::string& c : cases) w.Line("case " + SwiftIdent(c));
  w.Line("case _UNKNOWN(String) /// Sending _UNKNOWN as a Variable to server in a mutation is an error.");
  w.Line();
  {
    auto raw = w.Block("public var rawValue: String {", "}");
    auto sw = w.Block("switch self {", "}");
    for (size_t i = 0; i < cases.size(); ++i) {
      w.Linef("case .%s: return \"%s\"", SwiftIdent(cases[i]), e.Values[i].Name);
    }
    w.Line("case ._UNKNOWN(let value): return value");
  }
  w.Line();
  {
    auto init = w.Block("public init?(rawValue: String) {", "}");
    auto sw = w.Block("switch rawValue {", "}");
    for (size_t i = 0; i < cases.size(); ++i) {
      w.Linef("case \"%s\": self = .%s", e.Values[i].Name, SwiftIdent(cases[i]));
    }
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
void MakeRef(CodeWriter& w, const OperationInfo& op, const Members& vars, const Generator& g) {
  const std::string& on = g.Names().Of(op).Class;
  std::vector<std::string> args;
  for (size_t i = 0; i < vars.fields.size(); ++i) {
    if (!IsFieldOptional(vars.fields[i])) args.push_back(vars.Ident(i) + ":" + vars.Ident(i));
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
  const SwiftNames& names = g.Names();
  const std::string& on = names.Of(op).Class;
  const std::string obs = g.SwiftObservableClassName();
  const std::string ref_class = RefClass(op, g);
  const std::string generic = "<" + on + ".Data," + on + ".Variables>";
  const Members vars = VariableMembers(op, names);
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
    auto st = w.Block("public struct Variables: OperationVariable {", "}");
    VisibleStructs visible{{"Variables"}};
    for (size_t i = 0; i < vars.fields.size(); ++i) VariableField(w, vars, i, visible);
    if (op.HasVariables()) {
      w.Line();
      Initializer(w, vars, "Variables");
      w.Line();
      {
        auto eq = w.Block("public static func == (lhs: Variables, rhs: Variables) -> Bool {", "}");
        w.Line("return " + Comparisons(vars, " && "));
      }
      w.Line();
      renderHashableCompliance(w, vars);
      w.Line();
      renderEncodableCompliance(w, vars);
    }
  }
  w.Line();
  {
    auto data = w.Block("public struct Data: Decodable, Sendable {", "}");
    std::vector<std::string> enclosing{"Data"};
    const std::vector<std::string> structs = ResponseStructNames(op.Response, enclosing, names);
    // Only the coding keys are the struct's own: it has no coding code.
    const Members response = MemberNames(op.Response, names, {"CodingKeys"}, {.structs = structs, .coding = false});
    for (size_t i = 0; i < op.Response.size(); ++i) ResponseField(w, response, i, structs[i], enclosing);
    // Its decoding is the synthesized one, which reads the coding keys this
    // struct declares when a field is named apart from its JSON key.
    if (response.Renamed()) {
      w.Line();
      CodingKeys(w, response);
    }
  }
  w.Line();
  {
    const std::string params = Parameters(vars, "_ optionalVars: ((inout " + on + ".Variables)->())? = nil");
    auto ref = w.Block("public func ref(" + params + ") -> " + ref_class + generic + "  {", "}");
    MakeRef(w, op, vars, g);
    w.Line("return ref " + std::string(op.IsQuery() ? "as! " + obs : "as MutationRef") + generic);
  }
  w.Line();
  {
    const std::string params = Parameters(vars, "_ optionalVars: (@MainActor (inout " + on + ".Variables)->())? = nil");
    w.Line("@MainActor");
    auto execute =
        w.Block("public func execute(" + params + ") async throws -> OperationResult<" + on + ".Data> {", "}");
    MakeRef(w, op, vars, g);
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

Members MemberNames(const std::vector<FieldInfo>& fields, const SwiftNames& names,
                    const std::vector<std::string_view>& members, const MemberOptions& options) {
  sdkmodel::NameScope scope = names.TopLevel;
  scope.ReserveAll(members);
  scope.ReserveAll(kCodingKeyMembers);
  if (options.coding) scope.ReserveAll(kCodingMembers);
  // A property named like a type its struct names would hide that type.
  const std::vector<std::string>& structs = options.structs;
  for (size_t i = 0; i < fields.size(); ++i) {
    scope.Reserve(i < structs.size() && !structs[i].empty() ? structs[i] : names.Type(fields[i].TypeName));
  }
  Members out{.fields = fields, .types = &names};
  std::vector<sdkmodel::NameScope::Declared> declared;
  for (const FieldInfo& f : fields) {
    declared.push_back({.name = f.Name, .wire = f.Name});
    if (options.wrapped && IsFieldOptional(f)) {
      // The wrapper's storage is a member too: `_title` beside `title`.
      declared.back().names = [](const std::string& n) { return std::vector<std::string>{n, "_" + n}; };
    }
  }
  out.names = scope.ClaimDeclared(declared);
  return out;
}

Members VariableMembers(const OperationInfo& op, const SwiftNames& names) {
  // The variables are also the parameters of `ref` and `execute`, beside
  // their locals and the class's client.
  return MemberNames(op.Variables, names, {"optionalVars", "variables", "ref", "refCast", "tessaro"},
                     {.wrapped = true});
}

bool Members::Renamed() const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (names[i] != fields[i].Name) return true;
  }
  return false;
}

bool IsSwiftKeyword(std::string_view name) {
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
  return keywords->contains(name);
}

std::string SwiftIdent(std::string_view name) {
  if (IsSwiftKeyword(name)) return "`" + std::string(name) + "`";
  return std::string(name);
}

std::string renderField(const Members& m, size_t i, std::string_view named) {
  const FieldInfo& field = m.fields[i];
  return m.Ident(i) + ": " + SwiftTypeOf(field, *m.types, named) + (IsFieldOptional(field) ? "?" : "");
}

void renderEncodableCompliance(CodeWriter& w, const Members& m) {
  CodingKeys(w, m);
  w.Line();
  auto encode = w.Block("public func encode(to encoder: Encoder) throws {", "}");
  w.Line("var container = encoder.container(keyedBy: CodingKeys.self)");
  w.Line("let codecHelper = CodecHelper<CodingKeys>()");
  for (size_t i = 0; i < m.fields.size(); ++i) {
    const std::string line =
        base::Sprintf("try codecHelper.encode(%s, forKey: .%s, container: &container)", m.Ident(i), m.Ident(i));
    if (IsFieldOptional(m.fields[i])) {
      w.Linef("if $%s.isSet { %s }", m.names[i], line);
    } else {
      w.Line(line);
    }
  }
}

void renderDecodableCompliance(CodeWriter& w, const Members& m, const std::vector<std::string>& named) {
  CodingKeys(w, m);
  w.Line();
  auto init = w.Block("public init(from decoder: any Decoder) throws {", "}");
  w.Line("var container = try decoder.container(keyedBy: CodingKeys.self)");
  w.Line("let codecHelper = CodecHelper<CodingKeys>()");
  for (size_t i = 0; i < m.fields.size(); ++i) {
    const FieldInfo& f = m.fields[i];
    w.Linef("self.%s = try codecHelper.decode(%s%s.self, forKey: .%s, container: &container)", m.Ident(i),
            SwiftTypeOf(f, *m.types, i < named.size() ? named[i] : ""), IsFieldOptional(f) ? "?" : "", m.Ident(i));
  }
}

void renderHashableCompliance(CodeWriter& w, const Members& m, const std::vector<size_t>& only) {
  auto hash = w.Block("public func hash(into hasher: inout Hasher) {", "}");
  if (!only.empty()) {
    for (size_t i : only) w.Linef("hasher.combine(%s)", m.Ident(i));
    return;
  }
  for (size_t i = 0; i < m.fields.size(); ++i) w.Linef("hasher.combine(%s)", m.Ident(i));
}

void VariableField(CodeWriter& w, const Members& m, size_t i, VisibleStructs& visible) {
  const FieldInfo& field = m.fields[i];
  const TypeInfo* t = field.TypeInfo;
  if (t != nullptr && t->HasFields() && !t->IsTypeKey()) {
    const std::string name = m.types->Type(t->Name);
    bool declared = false;
    for (const auto& scope : visible) declared = declared || scope.contains(name);
    if (!declared) {
      visible.back().insert(name);
      visible.push_back({});
      const Members inner = MemberNames(t->Fields, *m.types, {"optionalVars"}, {.wrapped = true});
      w.Line();
      {
        auto st = w.Block("public struct " + name + ": OperationVariable {", "}");
        for (size_t j = 0; j < inner.fields.size(); ++j) VariableField(w, inner, j, visible);
        w.Line();
        Initializer(w, inner, name);
        w.Line();
        {
          auto eq = w.Block("public static func == (lhs: " + name + ", rhs: " + name + ") -> Bool {", "}");
          w.Line("return (" + Comparisons(inner, "&&") + ")");
        }
        w.Line();
        renderHashableCompliance(w, inner);
        w.Line();
        renderEncodableCompliance(w, inner);
      }
      visible.pop_back();
      w.Line();
    }
  }
  if (IsFieldOptional(field)) w.Line("@OptionalVariable");
  w.Line("public var " + renderField(m, i));
}

void ResponseField(CodeWriter& w, const Members& m, size_t i, std::string_view struct_name,
                   std::vector<std::string>& enclosing) {
  const FieldInfo& field = m.fields[i];
  const TypeInfo* t = field.TypeInfo;
  const std::string n(struct_name);
  if (HasStruct(field)) {
    const SwiftNames& names = *m.types;
    const TypeInfo* key = t->HasPrimaryKeyFields ? t->KeyTypeInfo : nullptr;
    const std::string type_name = GQLTypeToSwiftType(t->Name);
    const std::string key_helper = sdkmodel::LowerCamelCase(type_name) + "Key";
    const bool identifiable_id = key != nullptr && IsMissingIdentifiableSupport(*key);
    w.Line();
    {
      auto st = w.Block(
          "public struct " + n + ": Decodable, Sendable" + (key != nullptr ? ",Hashable, Equatable, Identifiable" : "") +
              " {",
          "}");
      enclosing.push_back(n);
      const std::vector<std::string> structs = ResponseStructNames(t->Fields, enclosing, names);
      // The struct's own members beside its fields: with a key, the key
      // helper and, without a key field named id, the `Identifiable` id.
      std::vector<std::string_view> own;
      if (key != nullptr) own.push_back(key_helper);
      if (identifiable_id) own.push_back("id");
      const Members inner = MemberNames(t->Fields, names, own, {.structs = structs});
      for (size_t j = 0; j < t->Fields.size(); ++j) ResponseField(w, inner, j, structs[j], enclosing);
      enclosing.pop_back();
      if (key != nullptr) {
        const std::string kt = names.Type(key->Name);
        const Members key_members = MemberNames(key->Fields, names, {});
        // The key's fields are selected here under their own names.
        std::vector<std::string> args;
        std::vector<size_t> key_fields;
        for (size_t k = 0; k < key->Fields.size(); ++k) {
          for (size_t j = 0; j < inner.fields.size(); ++j) {
            if (inner.fields[j].Name != key->Fields[k].Name) continue;
            args.push_back(key_members.Ident(k) + ": " + inner.Ident(j));
            key_fields.push_back(j);
          }
        }
        w.Line();
        {
          auto prop = w.Block("public var " + key_helper + ": " + kt + " {", "}");
          w.Line("return " + kt + "(" + Join(args, ",") + ")");
        }
        w.Line();
        renderHashableCompliance(w, inner, key_fields);
        w.Line();
        {
          auto eq = w.Block("public static func == (lhs: " + n + ", rhs: " + n + ") -> Bool {", "}");
          std::vector<std::string> parts;
          for (size_t j : key_fields) parts.push_back("lhs." + inner.Ident(j) + " == rhs." + inner.Ident(j));
          w.Line("return " + Join(parts, " && "));
        }
        if (identifiable_id) {
          w.Line();
          w.Line("public var id: Self { self }");
        }
      }
      w.Line();
      renderDecodableCompliance(w, inner, structs);
    }
    w.Line();
  }
  w.Line("public var " + renderField(m, i, n));
}

std::string ConnectorOperationsSwift(const Generator& g) {
  const sdkmodel::ConnectorInfo& info = g.ConnectorInfo();
  CodeWriter w;
  SourceImports(w);
  w.Line();
  w.Line("// MARK: Common Enums");
  for (const TypeInfo* e : info.BuiltInEnums) {
    w.Line();
    CommonEnum(w, *e, g.Names());
  }
  w.Line();
  w.Line("// MARK: Connector Enums");
  for (const TypeInfo* e : info.UserEnums) {
    w.Line();
    ConnectorEnum(w, *e, g.Names());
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
