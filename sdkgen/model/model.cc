/*
 * Turns model enums and names into the text generators print, and keeps the type records of a
 * connector together. Records enter a model through NewType, which stores them in owned_ and
 * owned_set_; Writable checks against that set before giving write access, and Clone rebuilds a
 * model through NewType and then redirects its pointers. The name helpers all end in the
 * camel-case functions of lib/base.
 */
#include "sdkgen/model/model.h"

#include "lib/base/exit.h"
#include "lib/base/strcase.h"

namespace tessaro::sdkmodel {

std::string_view KindName(TypeKind kind) {
  switch (kind) {
    case TypeKind::kComposite:
      return "Composite";
    case TypeKind::kPartial:
      return "Partial";
    case TypeKind::kTypeKey:
      return "TypeKey";
    case TypeKind::kEnum:
      return "Enum";
    case TypeKind::kNativeScalar:
      return "NativeScalar";
    case TypeKind::kCustomScalar:
      return "CustomScalar";
  }
  // Reached only by a value outside the enumerators; with no default in the switch, the compiler
  // can still warn about a kind that has no case.
  return "";
}

std::string_view OperationKindName(OperationKind kind) {
  switch (kind) {
    case OperationKind::kQuery:
      return "query";
    case OperationKind::kMutation:
      return "mutation";
  }
  return "";
}

// Compares exactly, case included: "Int" gives kInt, while "int" and the empty name give nullopt.
std::optional<BuiltinScalar> BuiltinScalarNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, BuiltinScalar> kNames[] = {
      {"ID", BuiltinScalar::kID},       {"String", BuiltinScalar::kString},       {"Int", BuiltinScalar::kInt},
      {"Int64", BuiltinScalar::kInt64}, {"Float", BuiltinScalar::kFloat},         {"Boolean", BuiltinScalar::kBoolean},
      {"UUID", BuiltinScalar::kUUID},   {"Timestamp", BuiltinScalar::kTimestamp}, {"Date", BuiltinScalar::kDate},
      {"Any", BuiltinScalar::kAny},
  };
  for (const auto& [n, scalar] : kNames) {
    if (n == name) return scalar;
  }
  return std::nullopt;
}

void GoFormat(base::Printer& p, TypeKind kind, const base::FormatSpec& spec) {
  p.String(KindName(kind), spec, "model.TypeKind");
}

std::string UpperCamelCase(std::string_view s) { return base::ToCamelCase(s); }
std::string LowerCamelCase(std::string_view s) { return base::ToLowerCamelCase(s); }

std::string FieldInfo::UpperCamelCaseName() const { return UpperCamelCase(Name); }

std::string TypeInfo::UpperCamelCaseName() const { return UpperCamelCase(Name); }
std::string TypeInfo::LowerCamelCaseName() const { return LowerCamelCase(Name); }

std::string OperationInfo::UpperCamelCaseName() const { return UpperCamelCase(Name); }
std::string OperationInfo::LowerCamelCaseName() const { return LowerCamelCase(Name); }
std::string OperationInfo::UpperCamelCaseNameWithKind() const {
  // Name and kind are converted apart, since camel case sees no word boundary between them when
  // joined: "listMovies" with "query" would become "ListMoviesquery".
  return UpperCamelCase(Name) + UpperCamelCase(OperationKindName(Kind));
}
std::string OperationInfo::LowerCamelCaseNameWithKind() const {
  return LowerCamelCase(Name) + UpperCamelCase(OperationKindName(Kind));
}

std::string ConnectorInfo::UpperCamelCaseID() const { return UpperCamelCase(ID); }
std::string ConnectorInfo::LowerCamelCaseID() const { return LowerCamelCase(ID); }

// The operations are copies, but their fields still point at this model's type records, so the
// list must not outlive the model.
std::vector<OperationInfo> ConnectorInfo::FilterQueries() const {
  std::vector<OperationInfo> out;
  for (const auto& op : Operations) {
    if (op.IsQuery()) out.push_back(op);
  }
  return out;
}

std::vector<OperationInfo> ConnectorInfo::FilterMutations() const {
  std::vector<OperationInfo> out;
  for (const auto& op : Operations) {
    if (op.IsMutation()) out.push_back(op);
  }
  return out;
}

// Each record has its own allocation, so its address holds while owned_ grows. The set entry is
// what lets Writable accept the record later.
TypeInfo* ConnectorInfo::NewType(TypeInfo value) {
  owned_.push_back(std::make_unique<TypeInfo>(std::move(value)));
  owned_set_.insert(owned_.back().get());
  return owned_.back().get();
}

TypeInfo* ConnectorInfo::Writable(const TypeInfo* record) {
  if (!owned_set_.contains(record)) base::BrokenInvariant("sdkmodel: writing a type record the model does not own");
  // The record is one of owned_, which holds it writable.
  return const_cast<TypeInfo*>(record);
}

// Works in two passes: first every record is copied, then every pointer is redirected. Records can
// refer to one another in any order, so the old-to-new map must be complete before the first
// lookup.
ConnectorInfo ConnectorInfo::Clone() const {
  ConnectorInfo out;
  out.ID = ID;
  out.ServiceInfo = ServiceInfo;
  out.Operations = Operations;
  out.KeyTypes = KeyTypes;
  out.VariableTypes = VariableTypes;
  out.BuiltInEnums = BuiltInEnums;
  out.UserEnums = UserEnums;
  out.Types = Types;
  std::map<const TypeInfo*, TypeInfo*> moved;
  // The copy's fields still point into this model until the loops below move them.
  for (const auto& t : owned_) moved[t.get()] = out.NewType(*t);
  // Every pointer of the model is into owned_; one that is not would be
  // shared with this model, which a copy must never do.
  auto move = [&](const TypeInfo*& p) {
    // Null is a regular value here, as for enum values or a type without a key type.
    if (p == nullptr) return;
    auto it = moved.find(p);
    if (it == moved.end()) base::BrokenInvariant("sdkmodel: a type record the model does not own");
    p = it->second;
  };
  auto move_fields = [&](std::vector<FieldInfo>& fields) {
    for (FieldInfo& f : fields) {
      move(f.TypeInfo);
      move(f.FullTypeInfo);
    }
  };
  // One flat pass is enough: nested types are themselves in owned_, so no recursion is needed and
  // types that refer to each other cannot loop.
  for (const auto& t : out.owned_) {
    move_fields(t->Fields);
    move_fields(t->Values);
    move(t->KeyTypeInfo);
  }
  for (OperationInfo& op : out.Operations) {
    move_fields(op.Variables);
    move_fields(op.Response);
  }
  for (auto* list : {&out.KeyTypes, &out.VariableTypes, &out.BuiltInEnums, &out.UserEnums}) {
    for (const TypeInfo*& p : *list) move(p);
  }
  // Only the pointers change; the names used as keys stay as copied.
  for (auto& [_, p] : out.Types) move(p);
  return out;
}

const config::SDKOptions& GeneratorConfig::Options() const {
  // Static, so the returned reference stays valid after the call when no SDK options are held.
  static const config::SDKOptions kNone;
  return SDKOptions ? *SDKOptions : kNone;
}

std::string GeneratorConfig::OutputDir() const {
  if (SDKOptions) return SDKOptions->OutputDir;
  if (LLMToolsOptions) return LLMToolsOptions->OutputFile;
  return "";
}

}  // namespace tessaro::sdkmodel
