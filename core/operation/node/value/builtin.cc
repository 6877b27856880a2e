#include "core/operation/node/value/builtin.h"

#include "lib/base/exit.h"

namespace tessaro::value {
namespace {

std::map<std::string, std::shared_ptr<const value::Scalar>, std::less<>>& ScalarTable() {
  static auto* table = new std::map<std::string, std::shared_ptr<const value::Scalar>, std::less<>>();
  return *table;
}

std::map<std::string, std::shared_ptr<const Enum>, std::less<>>& EnumTable() {
  static auto* table = new std::map<std::string, std::shared_ptr<const Enum>, std::less<>>();
  return *table;
}

}  // namespace

void RegisterColumnScalar(std::shared_ptr<const value::Scalar> scalar) {
  std::string name = scalar->Name();
  ScalarTable()[std::move(name)] = std::move(scalar);
}

const std::map<std::string, std::shared_ptr<const value::Scalar>, std::less<>>& ColumnScalars() {
  return ScalarTable();
}

std::shared_ptr<const value::Scalar> MustColumnScalar(std::string_view name) {
  auto it = ScalarTable().find(name);
  if (it == ScalarTable().end()) base::BrokenInvariant("scalar %s is not registered", name);
  return it->second;
}

void RegisterBuiltinEnum(std::shared_ptr<const Enum> e) {
  std::string name = e->Name();
  EnumTable()[std::move(name)] = std::move(e);
}

const std::map<std::string, std::shared_ptr<const Enum>, std::less<>>& BuiltinEnums() { return EnumTable(); }

}  // namespace tessaro::value
