/*
 * Answers each operation on a scalar by finding the Behavior record for its name in a process-wide
 * table when the call is made, so Register must have run for a name before its coercion, SQL or
 * aggregate operations are used. Request and response values enter through ResolveVar, which hands
 * back values already in their final form and sends the rest through the coercer and then the
 * literal's Run. Schema generation enters through FillTemplateInParam, whose Defs carry parse
 * functions that later coerce the arguments. The sized wrapper delegates to its scalar and adds a
 * length check on both paths.
 */
#include "core/schema/model/scalar/scalar.h"

#include <cmath>
#include <limits>

#include "core/execution/graph/env/env.h"
#include "core/execution/graph/print.h"
#include "core/schema/model/template/servervalue/servervalue.h"
#include "core/schema/prelude/prelude.h"
#include "lib/base/exit.h"

namespace tessaro::scalar {

namespace {

// Allocated on first use and never freed, so it can be reached from other static initialisers and
// is not destroyed at exit. std::less<> lets behavior() search with a string_view without building
// a std::string.
std::map<std::string, Behavior, std::less<>>& BehaviorRegistry() {
  static auto* registry = new std::map<std::string, Behavior, std::less<>>();
  return *registry;
}

std::map<std::string, ScalarPtr, std::less<>>& ColumnScalarTable() {
  static auto* table = new std::map<std::string, ScalarPtr, std::less<>>();
  return *table;
}

}  // namespace

void Register(Behavior b) {
  auto& registry = BehaviorRegistry();
  // This has to come before emplace, which would silently keep the first record and drop the
  // second.
  if (registry.contains(b.Scalar)) base::BrokenInvariant("Registered scalar %s behavior twice", b.Scalar);
  // Both values are read out of b before it is moved into the registry; the code after the move
  // must use these copies.
  bool column = !b.SQLDataType.IsEmpty();
  std::string name = b.Scalar;
  registry.emplace(name, std::move(b));
  if (column) {
    // For a built-in name this is the shared instance that Int() and its siblings return, so
    // pointer comparison with the column tables works. Any other name gets one new instance, which
    // both tables then share.
    ScalarPtr s = Scalar::Named(name);
    ColumnScalarTable()[name] = s;
    value::RegisterColumnScalar(s);
  }
}

// The reference stays valid while further records are added, because inserting into a std::map
// does not move its existing elements.
const Behavior& behavior(std::string_view name) {
  const auto& registry = BehaviorRegistry();
  auto it = registry.find(name);
  if (it == registry.end()) base::BrokenInvariant("scalar %s does not have behavior registered", name);
  return it->second;
}

const std::map<std::string, ScalarPtr, std::less<>>& ColumnScalars() { return ColumnScalarTable(); }

const std::set<std::string, std::less<>>& AuxiliaryScalarNames() {
  static const auto* names = new std::set<std::string, std::less<>>{
      "String_Expr",        "Int_Expr",     "Int64_Expr",       "Float_Expr", "Timestamp_Expr",
      "Date_Expr",          "Boolean_Expr", "UUID_Expr",        "Any_Expr",   "Any_SQL",
      "Vector_Embed_Model", "True",         "SchemaCoordinate", "ID",         "Void",
  };
  return *names;
}

// The keys are what PerType::Suffix() returns. FillTemplateInParam gives no Def for a label whose
// suffix is not listed here, so adding a per-type input for scalars starts with this table.
const std::map<std::string, PerScalarParseFunc, std::less<>>& ScalarPerTypeParsers() {
  static const auto* parsers = new std::map<std::string, PerScalarParseFunc, std::less<>>{
      {std::string(label::pertype::kFilter), &ParseFilterInput},
      {std::string(label::pertype::kListFilter), &ParseListFilterInput},
  };
  return *parsers;
}

// ---- Scalar ----

ScalarPtr Scalar::Named(std::string name) {
  // Built once under the language's thread-safe static initialisation and only read afterwards, so
  // lookups need no lock.
  static const auto* builtins = [] {
    auto* m = new std::map<std::string, ScalarPtr, std::less<>>();
    for (const char* n : {"String", "Int", "Boolean", "Float", "UUID", "Int64", "Date", "Timestamp", "Any", "Vector"}) {
      (*m)[n] = std::make_shared<const Scalar>(n);
    }
    return m;
  }();
  auto it = builtins->find(name);
  if (it != builtins->end()) return it->second;
  // Other names get a new object on each call, so two such scalars must be compared by Name() and
  // not by pointer.
  return std::make_shared<const Scalar>(std::move(name));
}

graphql::Position Scalar::Position() const {
  const graphql::Definition* def = prelude::PreludeSchema().FindType(name_);
  return def == nullptr ? graphql::Position{} : def->position;
}

// The record must hold a Coercer: calling an empty std::function is an error, and nothing checks
// for it here or in Register.
base::Result<value::ValuePtr> Scalar::Coerce(const template_::Raw& raw) const { return behavior(name_).Coercer(raw); }

const std::vector<label::GenFieldKind>& Scalar::SupportedAggregates() const {
  return behavior(name_).SupportedAggregates;
}

value::SQLValuePtr Scalar::ZeroValue() const { return behavior(name_).ZeroValue; }

namespace {

// A UUID with dashes or upper-case digits fails this test and goes through coercion, which brings
// it to this form.
bool LowerHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsDateText(const std::string& s) {
  // The length test comes first, so that the fixed indexes here and in the loop are in range.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  // Digits in the right places are not enough: "2023-02-29" gets this far and is turned down by
  // the calendar check.
  return base::ParseDate(s).ok();
}

// Whether coercing `v` into the built-in scalar `name` and running the
// literal gives `v` back unchanged. Such values, which are most of what a
// response holds (the database already answers in the response's JSON kinds),
// skip the literal node that coercion builds.
bool Unchanged(std::string_view name, const base::Value& v, const request::Context& ctx) {
  // These three kinds give the same value in every phase. The later checks also need the Format
  // phase, since outside it a literal runs to a typed value: the double 7 becomes int32 7 for an
  // Int.
  if (name == "String") return v.is_string();
  if (name == "Boolean") return v.is_bool();
  if (name == "Float") return v.is_float();
  auto in_format = [&] { return graphenv::GetPhase(ctx) == graphenv::Format; };
  if (name == "Int" && v.is_float()) {
    // An Int runs to a double while the response is formatted: an integral
    // double within 32 bits comes back as itself (not -0, which runs to 0).
    double d = v.float_value();
    // For example, 7.0 passes, 2.5 fails the trunc test and 4294967296.0 fails the range test. NaN
    // fails both range comparisons.
    return d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max() &&
           std::trunc(d) == d && !(d == 0 && std::signbit(d)) && in_format();
  }
  // A UUID runs to its 32 lowercase hex digits while the response is formatted.
  if (name == "UUID" && v.is_string()) return LowerHex32(v.string_value()) && in_format();
  // A Date runs to YYYY-MM-DD (a year of four digits); a valid date in that
  // form comes back as itself.
  if (name == "Date" && v.is_string()) return IsDateText(v.string_value()) && in_format();
  // The remaining scalars, and values of another kind such as an Int held as an int64, take the
  // full path through coercion.
  return false;
}

}  // namespace

base::Result<base::Value> Scalar::ResolveVar(const request::Context& ctx, const base::Value& v) const {
  if (v.is_null()) return base::Value();
  if (Unchanged(name_, v, ctx)) return v;
  // JSON has no number for a stored NaN or infinity: the database writes
  // them as text, which reads back here as the Float itself (what the
  // in-memory engine answers). Requests still give Floats as numbers.
  if (name_ == "Float" && v.is_string() && graphenv::GetPhase(ctx) == graphenv::Format) {
    // Only these exact spellings are read. "nan" falls through to the coercer, which reports it as
    // invalid.
    const std::string& text = v.string_value();
    if (text == "NaN") return base::Value::Float(std::numeric_limits<double>::quiet_NaN());
    if (text == "Infinity") return base::Value::Float(std::numeric_limits<double>::infinity());
    if (text == "-Infinity") return base::Value::Float(-std::numeric_limits<double>::infinity());
  }
  // A request's Int64 given as a number of magnitude 2^53 or more came as a
  // double (a google.protobuf.Struct holds no other number; JSON bodies keep
  // such a number as its text), which stands for several integers (2^53 + 1
  // arrives as 2^53): which one was sent cannot be known.
  if (name_ == "Int64" && v.is_float() && std::fabs(v.float_value()) >= 9007199254740992.0 &&
      graphenv::GetPhase(ctx) == graphenv::Validation) {
    // The limit itself is refused: 9007199254740992.0 stops here, while 9007199254740991.0 goes on
    // to the coercer. fabs applies the same limit to negative numbers.
    return base::Errorf(
        "is invalid %s: a number of magnitude 2^53 or more (%v) cannot carry an integer exactly: send Int64 values "
        "as strings",
        name_, v);
  }
  base::Result<value::ValuePtr> node = Coerce(template_::Raw::FromValue(v));
  // %w keeps the coercion error inside the new one, so callers can still find its type with
  // base::As.
  if (!node.ok()) return base::Errorf("is invalid %s: %w", name_, node.error());
  // A coercer may succeed without giving a node. That counts as null here and as an absent
  // argument in ParseArgs.
  if (*node == nullptr) return base::Value();
  graph::RunResult run = (*node)->Run(ctx);
  if (!run.ok()) return base::Errorf("cannot resolve: %w", run.error());
  return std::move(run).value();
}

plansql::PlannedSQL Scalar::OutputSQL(const plansql::PlannedSQL& expr, std::string_view sql_type) const {
  const Behavior& b = behavior(name_);
  return b.OutputSQL ? b.OutputSQL(expr, sql_type) : expr;
}

value::SQLFormatterFunc Scalar::SQLFormatter() const {
  const Behavior& b = behavior(name_);
  if (!b.SQLFormatter) return nullptr;
  // The closure owns a copy of the formatter, so it depends neither on this Scalar nor on the
  // registry. Nulls are answered before the call, and a record's formatter need not handle them.
  return [f = b.SQLFormatter](const base::Value& v) -> base::Result<base::Value> {
    if (v.is_null()) return base::Value();
    return f(v);
  };
}

plansql::PlannedSQL Scalar::ToSQLDataType() const { return behavior(name_).SQLDataType; }

namespace {

template_::DefPtr NamedDef(std::string type_name, graphql::Position position, template_::ParseArgsFunc parse) {
  auto def = std::make_shared<template_::Def>();
  def->Type = graphql::Type::Named(std::move(type_name));
  def->Type.position = std::move(position);
  def->ParseArgs = std::move(parse);
  return def;
}

}  // namespace

template_::DefPtr Scalar::FillTemplate(const template_::ParamPtr&) const {
  return FillTemplateInParam(*template_::Self());
}

listbuilder::ListBuilderPtr Scalar::ListBuilder(const template_::ParamPtr&) const {
  return listbuilder::NewValue(shared_from_this());
}

// Tries Self, then per-type labels, then variants. A null result tells the caller that this scalar
// declares nothing for t.
template_::DefPtr Scalar::FillTemplateInParam(const template_::ParamBasedType& t) const {
  if (template_::IsSelf(t)) {
    // The captured shared pointer keeps the scalar alive as long as the parse function. It
    // requires that the object is already owned by a shared_ptr, as those from Named are.
    return NamedDef(name_, Position(),
                    [self = shared_from_this()](const template_::ParseArgsInfo& info, const ev::Reporter& r,
                                                const template_::Raw& v) { return self->ParseArgs(info, r, v); });
  }
  if (const auto* per_type = dynamic_cast<const label::PerType*>(&t)) {
    // The record is not consulted here, so every scalar name gets these inputs. The variant branch
    // below does look it up and ends the process for an unregistered name.
    auto it = ScalarPerTypeParsers().find(per_type->Suffix());
    if (it == ScalarPerTypeParsers().end()) return nullptr;
    return NamedDef(per_type->Of(name_), Position(),
                    [self = shared_from_this(), parse = it->second](const template_::ParseArgsInfo& info,
                                                                    const ev::Reporter& r, const template_::Raw& v) {
                      // When v is not an object, NewMap reports that to r and gives no map; the
                      // empty result then means there is no argument.
                      std::optional<input::Map> m = input::NewMap(v, self, info, r);
                      if (!m) return std::any();
                      return parse(*m, servervalue::ServerValueVariants());
                    });
  }
  if (const auto* variant = dynamic_cast<const template_::VariantType*>(&t)) {
    const Behavior& b = behavior(name_);
    auto it = b.VariantParsers.find(variant->Key());
    if (it == b.VariantParsers.end()) return nullptr;
    return NamedDef(variant->Of(name_), Position(), it->second);
  }
  return nullptr;
}

std::any Scalar::ParseArgs(const template_::ParseArgsInfo&, const ev::Reporter& r, const template_::Raw& v) const {
  base::Result<value::ValuePtr> node = Coerce(v);
  if (!node.ok()) {
    ev::Error(r, node.error());
    return {};
  }
  if (*node == nullptr) return {};
  // The any must hold exactly a value::ValuePtr, because any_cast does not convert between pointer
  // types. The size check in WithSize finds the literal this way.
  return *node;
}

void Scalar::Format(base::Printer& p, const base::FormatSpec& spec) const { p.String(name_, spec, kGoTypeName); }

// The function name doubles as the scalar name. It must also be in the built-in list of
// Scalar::Named, or the accessor would hold an instance that Named does not return.
#define TESSARO_BUILTIN_SCALAR(NAME)                            \
  const ScalarPtr& NAME() {                                     \
    static const auto* s = new ScalarPtr(Scalar::Named(#NAME)); \
    return *s;                                                  \
  }
TESSARO_BUILTIN_SCALAR(String)
TESSARO_BUILTIN_SCALAR(Int)
TESSARO_BUILTIN_SCALAR(Boolean)
TESSARO_BUILTIN_SCALAR(Float)
TESSARO_BUILTIN_SCALAR(UUID)
TESSARO_BUILTIN_SCALAR(Int64)
TESSARO_BUILTIN_SCALAR(Date)
TESSARO_BUILTIN_SCALAR(Timestamp)
TESSARO_BUILTIN_SCALAR(Any)
TESSARO_BUILTIN_SCALAR(Vector)
#undef TESSARO_BUILTIN_SCALAR

// ---- WithSize ----

plansql::PlannedSQL WithSize::ToSQLDataType() const {
  return plansql::Format("$0($1)", scalar_->ToSQLDataType(), plansql::Int64Literal(size_));
}

base::Result<base::Value> WithSize::ResolveVar(const request::Context& ctx, const base::Value& v) const {
  // The scalar's own errors come first, so text given for a Vector is reported as invalid and not
  // as wrongly sized.
  BASE_ASSIGN_OR_RETURN(base::Value got, scalar_->ResolveVar(ctx, v));
  if (got.is_null()) return got;
  size_t n = 0;
  // Resolution may give the elements as a general list or as a vector value; both are counted.
  if (got.is_list()) {
    n = got.list()->size();
  } else if (got.is_vector()) {
    n = got.vector()->size();
  } else {
    return base::Errorf("unsupported type: %T for specifying size", got);
  }
  if (n != static_cast<size_t>(size_)) {
    return base::Errorf("mismatched size of value: %v - input size :%d, expected size: %d", got, n, size_);
  }
  return got;
}

template_::DefPtr WithSize::FillTemplateInParam(const template_::ParamBasedType& t) const {
  // Copied so that the callback holds no pointer to this object, which the Def may outlive.
  int size = size_;
  return template_::Wrap(
      scalar_->FillTemplateInParam(t), [size](const template_::ParseArgsInfo&, const ev::Reporter& r, std::any parsed) {
        // Only a literal that knows its size is compared. An empty result or a filter fails the
        // any_cast, a variable fails the dynamic_cast, and both are passed on as they are.
        if (const auto* v = std::any_cast<value::ValuePtr>(&parsed)) {
          if (const auto* sized = dynamic_cast<const LiteralWithSize*>(v->get());
              sized != nullptr && sized->Size() != size) {
            r({ev::Message("mismatched size of value: %v - input literal size :%d, expected size: %d", *v,
                           sized->Size(), size)});
          }
        }
        return parsed;
      });
}

std::string WithSize::String() const { return base::Sprintf("%s(%d)", scalar_->Name(), size_); }

void WithSize::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatStringer(p, spec, String(), kGoTypeName, {{"Scalar", scalar_}, {"Size", size_}});
}

}  // namespace tessaro::scalar
