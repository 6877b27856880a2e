#pragma once

// The literal values of the built-in scalars and the table of their
// behaviours.
//
// A literal (String, Int, Int64, Float, Boolean, Date, Timestamp, UUID,
// Vector) is a typed constant of the operation tree: a value node that runs to
// what it holds and, except Vector, writes itself as SQL. While the response
// is formatted (phase "Format") some run to their response form instead: Int
// as a double, Int64 as decimal text, UUID as 32 hex digits, Date and
// Timestamp as text.
//
// Init registers, once per process, the ten scalar behaviours (String, Int,
// Boolean, Float, UUID, Int64, Date, Timestamp, Any, Vector, in this order),
// the five built-in enums and the factories of sized scalars and user enums
// (userenum::Definition). The program calls
// it at start-up; tests that need real scalars call it too.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/operation/node/value/value.h"
#include "core/schema/model/scalar/scalar.h"
#include "core/schema/model/template/raw.h"
#include "lib/base/value.h"

namespace tessaro::literal {

// What sets one literal kind apart: the held C++ type, the scalar, the run
// result in and outside the "Format" phase, and the SQL text.
template <class K>
class Literal final : public value::SQLValue {
 public:
  using Held = typename K::Held;
  static constexpr std::string_view kGoTypeName = K::kGoTypeName;
  explicit Literal(Held v) : v_(std::move(v)) {}

  const Held& Val() const { return v_; }

  value::DataTypePtr DataType() const override { return K::Type(); }
  graph::RunResult Run(const request::Context& ctx) const override;
  plansql::PlannedSQL ToSQL(const engineenv::Env&) const override { return K::ToSQL(v_); }
  std::string_view TypeName() const override { return kGoTypeName; }
  // %v prints the held value as Go prints it.
  void Format(base::Printer& p, const base::FormatSpec& spec) const override {
    p.Write(base::Sprintf(spec.sharp ? "%#v" : "%v", K::Print(v_)));
  }

 private:
  Held v_;
};

#define TESSARO_LITERAL_KIND(NAME, HELD)                              \
  struct NAME##Kind {                                                 \
    using Held = HELD;                                                \
    static constexpr std::string_view kGoTypeName = "literal." #NAME; \
    static const scalar::ScalarPtr& Type();                           \
    static base::Value Plain(const Held& v);                          \
    static base::Value Response(const Held& v);                       \
    static plansql::PlannedSQL ToSQL(const Held& v);                  \
    static base::Value Print(const Held& v);                          \
  };
TESSARO_LITERAL_KIND(String, std::string)
TESSARO_LITERAL_KIND(Int, int64_t)
TESSARO_LITERAL_KIND(Int64, int64_t)
TESSARO_LITERAL_KIND(Float, double)
TESSARO_LITERAL_KIND(Boolean, bool)
TESSARO_LITERAL_KIND(Date, base::Date)
TESSARO_LITERAL_KIND(Timestamp, base::Timestamp)
TESSARO_LITERAL_KIND(UUID, base::UUID)
#undef TESSARO_LITERAL_KIND

// 'text' with quotes doubled.
using String = Literal<StringKind>;
// Decimal digits, no cast; a double in the "Format" phase. Coercion keeps
// it within 32 bits.
using Int = Literal<IntKind>;
// "n::bigint"; decimal text in the "Format" phase.
using Int64 = Literal<Int64Kind>;
// "n::double precision" in fixed-point notation (never an exponent); a
// non-finite number gives a fragment that carries an error.
using Float = Literal<FloatKind>;
// true, false.
using Boolean = Literal<BooleanKind>;
// date 'YYYY-MM-DD'; its text in the "Format" phase.
using Date = Literal<DateKind>;
// timestamptz 'RFC 3339 with six fractional digits in its own offset'; that
// text in the "Format" phase.
using Timestamp = Literal<TimestampKind>;
// 'canonical form'::uuid; 32 hex digits in the "Format" phase (and printed).
using UUID = Literal<UUIDKind>;

// A vector literal. It has no SQL of its own (it is bound as a parameter,
// formatted as vector text and cast to vector) and runs to the list of its
// numbers, an empty vector to null.
class Vector final : public value::SQLValue, public scalar::LiteralWithSize {
 public:
  static constexpr std::string_view kGoTypeName = "literal.Vector";
  explicit Vector(std::vector<double> v) : v_(std::move(v)) {}

  const std::vector<double>& Val() const { return v_; }
  int Size() const override { return static_cast<int>(v_.size()); }

  value::DataTypePtr DataType() const override { return scalar::Vector(); }
  graph::RunResult Run(const request::Context& ctx) const override;
  plansql::PlannedSQL ToSQL(const engineenv::Env&) const override { return {}; }
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;

 private:
  std::vector<double> v_;
};

// Runs `node` and takes its list result as a vector (coerce::ToVector).
base::Result<std::vector<double>> RunAsVector(const request::Context& ctx, const graph::NodePtr& node);

// The coercion of raw values into `Any`: numbers become Floats, except that
// one no double holds (an integer beyond 2^53, a number kept as text) keeps
// its digits; texts become Strings, truth values Booleans, lists and objects
// list and object literals of such values, a variable stays itself; the whole
// is typed Any.
base::Result<value::ValuePtr> CoerceAny(const template_::Raw& raw);

// The vector text PostgreSQL reads: "[1.1,2,3.3]", each number in the
// shortest form that reads back as the same 32-bit float, never with an
// exponent.
std::string VectorText(const std::vector<double>& v);

// YYYY-MM-DD; a year outside 0 to 9999 keeps its sign and is zero-padded to
// five characters ("-0001", "10000").
std::string DateText(const base::Date& d);

// Registers the built-in scalars, enums and the plan factories, once.
void Init();

// ---- implementation ----

bool InFormatPhase(const request::Context& ctx);

template <class K>
graph::RunResult Literal<K>::Run(const request::Context& ctx) const {
  return InFormatPhase(ctx) ? K::Response(v_) : K::Plain(v_);
}

}  // namespace tessaro::literal
