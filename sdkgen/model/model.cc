#include "sdkgen/model/model.h"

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
  return "";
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
  return UpperCamelCase(Name) + UpperCamelCase(Kind);
}
std::string OperationInfo::LowerCamelCaseNameWithKind() const {
  return LowerCamelCase(Name) + UpperCamelCase(Kind);
}

std::string ConnectorInfo::UpperCamelCaseID() const { return UpperCamelCase(ID); }
std::string ConnectorInfo::LowerCamelCaseID() const { return LowerCamelCase(ID); }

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

TypeInfo* ConnectorInfo::NewType(TypeInfo value) {
  owned_.push_back(std::make_unique<TypeInfo>(std::move(value)));
  return owned_.back().get();
}

const config::SDKOptions& GeneratorConfig::Options() const {
  static const config::SDKOptions kNone;
  return SDKOptions ? *SDKOptions : kNone;
}

std::string GeneratorConfig::OutputDir() const {
  if (SDKOptions) return SDKOptions->OutputDir;
  if (LLMToolsOptions) return LLMToolsOptions->OutputFile;
  return "";
}

}  // namespace tessaro::sdkmodel
