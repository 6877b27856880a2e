/*
 * Builds, compares and prints the immutable type values. Factories for parameterised and named
 * kinds allocate a shared representation, while other kinds leave it null, and the accessors cover
 * both cases by falling back to static empty objects. Assignability is delegated to the unifier in
 * its non-binding mode.
 */
#include "lib/cel/types.h"

#include "lib/base/format.h"
#include "lib/cel/type_unify.h"

namespace cel {

namespace {

const std::string& EmptyString() {
  // Callers get a reference, so the object must outlive them all; it is not freed, which keeps it
  // valid during static destruction.
  static const std::string* s = new std::string();
  return *s;
}

const std::vector<Type>& EmptyTypes() {
  static const std::vector<Type>* v = new std::vector<Type>();
  return *v;
}

}  // namespace

Type Type::List(Type elem) {
  return Type(TypeKind::kList, std::make_shared<const Rep>(Rep{"", {std::move(elem)}}));
}

Type Type::Map(Type key, Type value) {
  return Type(TypeKind::kMap, std::make_shared<const Rep>(Rep{"", {std::move(key), std::move(value)}}));
}

Type Type::Struct(std::string name) {
  return Type(TypeKind::kStruct, std::make_shared<const Rep>(Rep{std::move(name), {}}));
}

// Leaves the representation null, so num_params() is 0 and elem() must not be called on the
// result.
Type Type::TypeType() { return Type(TypeKind::kType); }

Type Type::TypeOf(Type t) {
  return Type(TypeKind::kType, std::make_shared<const Rep>(Rep{"", {std::move(t)}}));
}

Type Type::Param(std::string name) {
  return Type(TypeKind::kTypeParam, std::make_shared<const Rep>(Rep{std::move(name), {}}));
}

Type Type::Nullable(Type t) {
  // Keeps nullable types normalized: no nullable wraps a type that accepts null, which structural
  // equality and printing depend on.
  if (AcceptsNull(t)) return t;
  return Type(TypeKind::kNullable, std::make_shared<const Rep>(Rep{"", {std::move(t)}}));
}

const std::vector<Type>& Type::params() const { return rep_ ? rep_->params : EmptyTypes(); }

const std::string& Type::name() const { return rep_ ? rep_->name : EmptyString(); }

bool operator==(const Type& a, const Type& b) {
  if (a.kind_ != b.kind_) return false;
  // Catches copies of one type and also kinds without a representation, where both pointers are
  // null. Otherwise names and parameters are compared, recursing through nested types.
  if (a.rep_ == b.rep_) return true;
  return a.name() == b.name() && a.params() == b.params();
}

std::string Type::ToString() const {
  std::string out;
  Print(&out);
  return out;
}

// Appends to one string through all levels of nesting. Kinds without parameters return from the
// switch, and the four parametric kinds leave it for the shared code below.
void Type::Print(std::string* out) const {
  switch (kind_) {
    case TypeKind::kDyn:
      *out += "dyn";
      return;
    case TypeKind::kError:
      *out += "*error*";
      return;
    case TypeKind::kNull:
      *out += "null_type";
      return;
    case TypeKind::kBool:
      *out += "bool";
      return;
    case TypeKind::kInt:
      *out += "int";
      return;
    case TypeKind::kUint:
      *out += "uint";
      return;
    case TypeKind::kDouble:
      *out += "double";
      return;
    case TypeKind::kString:
      *out += "string";
      return;
    case TypeKind::kBytes:
      *out += "bytes";
      return;
    case TypeKind::kTimestamp:
      *out += "google.protobuf.Timestamp";
      return;
    case TypeKind::kDuration:
      *out += "google.protobuf.Duration";
      return;
    case TypeKind::kAny:
      *out += "google.protobuf.Any";
      return;
    case TypeKind::kStruct:
    case TypeKind::kTypeParam:
      *out += name();
      return;
    case TypeKind::kList:
    case TypeKind::kMap:
    case TypeKind::kType:
    case TypeKind::kNullable:
      break;
  }
  const char* head = kind_ == TypeKind::kList   ? "list"
                     : kind_ == TypeKind::kMap  ? "map"
                     : kind_ == TypeKind::kType ? "type"
                                                : "nullable";
  *out += head;
  // Plain `type` prints without parentheses. A map of string to list(int) prints its head, then
  // each parameter after the first behind ", ", giving "map(string, list(int))".
  if (num_params() == 0) return;
  *out += '(';
  for (size_t i = 0; i < num_params(); ++i) {
    if (i) *out += ", ";
    param(i).Print(out);
  }
  *out += ')';
}

// Type parameters answer false, so Nullable(T) keeps its wrapper until Substitute replaces T and
// decides again.
bool AcceptsNull(const Type& t) {
  switch (t.kind()) {
    case TypeKind::kDyn:
    case TypeKind::kError:
    case TypeKind::kAny:
    case TypeKind::kNull:
    case TypeKind::kStruct:
    case TypeKind::kTimestamp:
    case TypeKind::kDuration:
    case TypeKind::kNullable:
      return true;
    default:
      return false;
  }
}

// Formats the printed form as a string, so width and similar settings of the spec apply to the
// whole notation.
void GoFormat(base::Printer& p, const Type& t, const base::FormatSpec& spec) {
  base::internal::FormatStringer(p, t.ToString(), spec, "*types.Type");
}

std::string_view GoTypeName(const Type&) { return "*types.Type"; }

// The arguments swap places, because the unifier takes the given type first and the expected one
// second. The empty mapping stays empty with binding off. An int fits dyn, and a dyn fits int as
// well.
bool IsAssignable(const Type& to, const Type& from) {
  TypeMapping none;
  return IsAssignableWith(none, from, to, /*bind=*/false);
}

}  // namespace cel
