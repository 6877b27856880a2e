/*
 * Answers questions about struct types from a fixed table of well-known protobuf types, filled
 * once in the constructor and only read afterwards. The three lookups share one search by full
 * name and report an unknown name as nullopt, which lets a chaining provider tell "not mine" from
 * a real answer. One provider instance serves the whole process, and construction of values is
 * refused by the base class.
 */
#include "lib/cel/type_provider.h"

#include <utility>

#include "absl/container/flat_hash_map.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/cel/value.h"

namespace cel {

namespace {

// `type` is what the checker gives to a construction of the message, and `fields` are the names it
// may set. The fields are scanned linearly, which suits lists this short.
struct WellKnown {
  Type type;
  std::vector<std::pair<std::string, Type>> fields;
};

class StandardProvider final : public TypeProvider {
 public:
  StandardProvider() {
    // Only the message type is nullable, not its field: Int64Value becomes nullable(int) while its
    // "value" field is plain int.
    auto wrapper = [&](const char* name, Type t) {
      types_.emplace(std::string("google.protobuf.") + name, WellKnown{Type::Nullable(t), {{"value", t}}});
    };
    wrapper("BoolValue", Type::Bool());
    wrapper("BytesValue", Type::Bytes());
    wrapper("DoubleValue", Type::Double());
    // CEL has one floating-point type and one width of signed and unsigned integers, so the 32-bit
    // wrappers map to the same types as the 64-bit ones.
    wrapper("FloatValue", Type::Double());
    wrapper("Int32Value", Type::Int());
    wrapper("Int64Value", Type::Int());
    wrapper("StringValue", Type::String());
    wrapper("UInt32Value", Type::Uint());
    wrapper("UInt64Value", Type::Uint());
    types_.emplace("google.protobuf.Timestamp",
                   WellKnown{Type::Timestamp(), {{"seconds", Type::Int()}, {"nanos", Type::Int()}}});
    types_.emplace("google.protobuf.Duration",
                   WellKnown{Type::Duration(), {{"seconds", Type::Int()}, {"nanos", Type::Int()}}});
    types_.emplace("google.protobuf.Value", WellKnown{Type::Dyn(),
                                                      {{"null_value", Type::Null()},
                                                       {"number_value", Type::Double()},
                                                       {"string_value", Type::String()},
                                                       {"bool_value", Type::Bool()},
                                                       {"struct_value", Type::Map(Type::String(), Type::Dyn())},
                                                       {"list_value", Type::List(Type::Dyn())}}});
    types_.emplace("google.protobuf.Struct", WellKnown{Type::Map(Type::String(), Type::Dyn()),
                                                       {{"fields", Type::Map(Type::String(), Type::Dyn())}}});
    types_.emplace("google.protobuf.ListValue",
                   WellKnown{Type::List(Type::Dyn()), {{"values", Type::List(Type::Dyn())}}});
  }

  std::optional<Type> FindStructType(std::string_view name) const override {
    // The pointer refers into types_ and stays valid because the map does not change after
    // construction.
    const WellKnown* w = Find(name);
    if (!w) return std::nullopt;
    return w->type;
  }

  std::optional<std::vector<std::string>> FindStructFieldNames(std::string_view name) const override {
    const WellKnown* w = Find(name);
    if (!w) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& [field, type] : w->fields) names.push_back(field);
    return names;
  }

  std::optional<FieldType> FindStructFieldType(std::string_view name, std::string_view field) const override {
    const WellKnown* w = Find(name);
    if (!w) return std::nullopt;
    for (const auto& [f, type] : w->fields) {
      // Only the type is filled in. The two accessors stay empty, and calling an empty
      // std::function throws, so a caller must test them first.
      if (f == field) return FieldType{type};
    }
    return std::nullopt;
  }

 private:
  const WellKnown* Find(std::string_view name) const {
    auto it = types_.find(base::AsAbsl(name));
    return it == types_.end() ? nullptr : &it->second;
  }

  absl::flat_hash_map<std::string, WellKnown> types_;
};

}  // namespace

// The default ignores the fields and fails for any name, known or not. A provider whose types can
// be built has to override it; StandardProvider does not.
Value TypeProvider::NewValue(std::string_view name, std::span<const std::pair<std::string, Value>>) const {
  return ErrorValue(base::Sprintf("cannot instantiate type '%s'", name));
}

std::shared_ptr<const TypeProvider> StandardTypeProvider() {
  // The pointer is created on first use, with the thread-safe initialization of a local static,
  // and is not freed, so the provider remains usable while other statics are destroyed.
  static const auto* provider = new std::shared_ptr<const TypeProvider>(std::make_shared<StandardProvider>());
  return *provider;
}

}  // namespace cel
