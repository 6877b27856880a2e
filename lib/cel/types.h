#pragma once

// CEL types as the checker sees them.
//
// A Type is a small value: primitive kinds carry no allocation, parameterised and
// named kinds share an immutable representation. Types compare structurally and
// print in the language's own notation ("int", "list(string)", "map(string, dyn)",
// "google.protobuf.Timestamp", "type(int)"), which messages rely on staying stable.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cel {

enum class TypeKind : uint8_t {
  kDyn,
  kError,  // the type of an expression that failed to check; behaves like dyn
  kNull,
  kBool,
  kInt,
  kUint,
  kDouble,
  kString,
  kBytes,
  kTimestamp,  // google.protobuf.Timestamp
  kDuration,   // google.protobuf.Duration
  kAny,        // google.protobuf.Any: accepted wherever dyn is
  kList,       // one parameter: the element type
  kMap,        // two parameters: key and value types
  kStruct,     // a named struct type of a type provider
  kType,       // the type of type values; zero or one parameter
  kTypeParam,  // a type parameter of an overload, or a type variable of the checker
  kNullable,   // one parameter; accepts null and values of the parameter
};

class Type {
 public:
  // dyn.
  Type() = default;

  static Type Dyn() { return Type(); }
  static Type Error() { return Type(TypeKind::kError); }
  static Type Null() { return Type(TypeKind::kNull); }
  static Type Bool() { return Type(TypeKind::kBool); }
  static Type Int() { return Type(TypeKind::kInt); }
  static Type Uint() { return Type(TypeKind::kUint); }
  static Type Double() { return Type(TypeKind::kDouble); }
  static Type String() { return Type(TypeKind::kString); }
  static Type Bytes() { return Type(TypeKind::kBytes); }
  static Type Timestamp() { return Type(TypeKind::kTimestamp); }
  static Type Duration() { return Type(TypeKind::kDuration); }
  static Type Any() { return Type(TypeKind::kAny); }
  static Type List(Type elem);
  static Type Map(Type key, Type value);
  static Type Struct(std::string name);
  // `type` without a parameter: the type of every type value.
  static Type TypeType();
  // type(t): the type of the type value t.
  static Type TypeOf(Type t);
  static Type Param(std::string name);
  // A type that also accepts null. Types that accept null already (null, dyn,
  // any, error, structs, timestamps, durations, nullable types) are returned
  // unchanged, so nullable(nullable(T)) is nullable(T).
  static Type Nullable(Type t);

  TypeKind kind() const { return kind_; }
  bool is_dyn_like() const {
    return kind_ == TypeKind::kDyn || kind_ == TypeKind::kError || kind_ == TypeKind::kAny;
  }

  size_t num_params() const { return rep_ ? rep_->params.size() : 0; }
  const Type& param(size_t i) const { return rep_->params[i]; }
  const std::vector<Type>& params() const;
  // The element of a list, the parameter of type(T) or nullable(T).
  const Type& elem() const { return param(0); }
  const Type& key() const { return param(0); }
  const Type& value() const { return param(1); }
  // The name of a struct type or a type parameter; empty otherwise.
  const std::string& name() const;

  // Nullable(T) gives T; every other type is returned as it is.
  const Type& Unwrapped() const { return kind_ == TypeKind::kNullable ? param(0) : *this; }

  // The type in the language's notation; %v prints the same.
  std::string ToString() const;

  friend bool operator==(const Type& a, const Type& b);
  friend bool operator!=(const Type& a, const Type& b) { return !(a == b); }

 private:
  struct Rep {
    std::string name;
    std::vector<Type> params;
  };
  explicit Type(TypeKind kind) : kind_(kind) {}
  Type(TypeKind kind, std::shared_ptr<const Rep> rep) : kind_(kind), rep_(std::move(rep)) {}

  void Print(std::string* out) const;

  TypeKind kind_ = TypeKind::kDyn;
  std::shared_ptr<const Rep> rep_;
};

// Whether `t` accepts null as it is (null, struct, timestamp, duration, any,
// nullable, and the dyn-like kinds).
bool AcceptsNull(const Type& t);

// Whether a value of type `from` may be used where `to` is expected, as the
// checker decides it: dyn, any and error match everything, null matches types
// that accept null, a nullable type matches its parameter both ways, lists and
// maps compare their parameters, structs compare names, any type(..) matches
// type(..). Type parameters are not bound here; they match anything.
bool IsAssignable(const Type& to, const Type& from);

}  // namespace cel

namespace base {
class Printer;
struct FormatSpec;
}  // namespace base

namespace cel {
void GoFormat(base::Printer& p, const Type& t, const base::FormatSpec& spec);
std::string_view GoTypeName(const Type&);

}  // namespace cel
