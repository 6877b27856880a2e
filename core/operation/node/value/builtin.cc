/*
 * Holds the process-wide tables of built-in scalars and enums, and the two factories that rebuild
 * sized scalars and user enums. Each of them sits in a function-local static behind an accessor,
 * so it is created on first use, whichever translation unit registers first. Readers get const
 * references to the live maps, not snapshots.
 */
#include "core/operation/node/value/builtin.h"

#include "lib/base/exit.h"

namespace tessaro::value {
namespace {

std::map<std::string, std::shared_ptr<const value::Scalar>, std::less<>>& ScalarTable() {
  // Allocated with new and never deleted, so code that still runs during process exit does not
  // meet a destroyed map.
  static auto* table = new std::map<std::string, std::shared_ptr<const value::Scalar>, std::less<>>();
  return *table;
}

std::map<std::string, std::shared_ptr<const Enum>, std::less<>>& EnumTable() {
  static auto* table = new std::map<std::string, std::shared_ptr<const Enum>, std::less<>>();
  return *table;
}

WithSizeFactory& WithSizeFactoryHook() {
  static auto* f = new WithSizeFactory();
  return *f;
}

UserEnumFactory& UserEnumFactoryHook() {
  static auto* f = new UserEnumFactory();
  return *f;
}

}  // namespace

void RegisterWithSizeFactory(WithSizeFactory factory) { WithSizeFactoryHook() = std::move(factory); }
void RegisterUserEnumFactory(UserEnumFactory factory) { UserEnumFactoryHook() = std::move(factory); }

base::Result<std::shared_ptr<const WithSize>> NewWithSize(std::shared_ptr<const value::Scalar> scalar, int size) {
  // An unset std::function tests false, and calling it would throw. The check turns that case into
  // an ordinary error.
  if (!WithSizeFactoryHook()) return base::New("no factory of scalars with size is registered");
  return WithSizeFactoryHook()(std::move(scalar), size);
}

base::Result<std::shared_ptr<const UserEnum>> NewUserEnum(std::string name, std::vector<std::string> supported_values) {
  if (!UserEnumFactoryHook()) return base::New("no factory of user-defined enums is registered");
  return UserEnumFactoryHook()(std::move(name), std::move(supported_values));
}

void RegisterColumnScalar(std::shared_ptr<const value::Scalar> scalar) {
  // Copied before the scalar is moved away, because both the key and the failure message need the
  // name.
  std::string name = scalar->Name();
  // emplace keeps the existing entry on a duplicate name and reports false.
  if (!ScalarTable().emplace(name, std::move(scalar)).second)
    base::BrokenInvariant("scalar %s is registered twice", name);
}

const std::map<std::string, std::shared_ptr<const value::Scalar>, std::less<>>& ColumnScalars() {
  return ScalarTable();
}

std::shared_ptr<const value::Scalar> MustColumnScalar(std::string_view name) {
  // std::less<> lets the map search by string_view without building a std::string.
  auto it = ScalarTable().find(name);
  if (it == ScalarTable().end()) base::BrokenInvariant("scalar %s is not registered", name);
  return it->second;
}

void RegisterBuiltinEnum(std::shared_ptr<const Enum> e) {
  std::string name = e->Name();
  if (!EnumTable().emplace(name, std::move(e)).second) base::BrokenInvariant("enum %s is registered twice", name);
}

const std::map<std::string, std::shared_ptr<const Enum>, std::less<>>& BuiltinEnums() { return EnumTable(); }

}  // namespace tessaro::value
