/*
 * Fills node and data-type registries for tests with sample objects, using fakes in place of the
 * real scalars and enums. Two sorts of state are involved: the process-wide scalar and enum
 * tables, filled once behind a once_flag, and the registries the caller passes in, filled on each
 * call. The scalar layer goes first because the enum literal samples look their types up in those
 * tables. Building a Registries object runs the whole sequence.
 */
#include "core/plan/step/graph/graphtest/graphtest.h"

#include <mutex>

#include "core/plan/step/graph/builtin.h"
#include "core/plan/step/graph/generic.h"

namespace tessaro::graphtest {

// A missing scalar prints as an empty name, so the sample made of a null scalar and size 0 reads
// "(0)".
std::string FakeWithSize::String() const {
  return base::Sprintf("%s(%d)", scalar_ == nullptr ? "" : scalar_->Name(), size_);
}

namespace {

std::shared_ptr<const valuetest::FakeScalar> MakeScalar(std::string name, base::Value::Kind kind) {
  auto s = std::make_shared<valuetest::FakeScalar>();
  s->name = std::move(name);
  s->kind = kind;
  return s;
}

}  // namespace

std::shared_ptr<const valuetest::FakeScalar> DateScalar() {
  // A function-local static, so the scalar in the process-wide table and the one in the date
  // literal sample are the same object.
  static const auto s = MakeScalar("Date", base::Value::Kind::kDate);
  return s;
}

std::shared_ptr<const valuetest::FakeScalar> VectorScalar() {
  static const auto s = MakeScalar("Vector", base::Value::Kind::kVector);
  return s;
}

std::shared_ptr<const value::Enum> BuiltinEnum(std::string_view name) {
  // Registering here lets a test ask for an enum before it builds any registry. The name must be
  // one the table holds, such as the four added below.
  RegisterScalarLayer();
  return value::BuiltinEnums().at(std::string(name));
}

void RegisterScalarLayer() {
  static std::once_flag once;
  // Nothing in this lambda may call BuiltinEnum: that would enter call_once again on the same flag
  // while it is still running, and can deadlock.
  std::call_once(once, [] {
    valuetest::RegisterScalars();
    value::RegisterColumnScalar(DateScalar());
    value::RegisterColumnScalar(VectorScalar());
    for (const char* name : {"OrderDirection", "Timestamp_Interval", "Date_Interval", "VectorSimilarityMethod"}) {
      value::RegisterBuiltinEnum(std::make_shared<FakeEnum>(name));
    }
    value::RegisterWithSizeFactory([](std::shared_ptr<const value::Scalar> scalar, int size) {
      return std::make_shared<const FakeWithSize>(std::move(scalar), size);
    });
    value::RegisterUserEnumFactory([](std::string name, std::vector<std::string> values) {
      return std::make_shared<const FakeUserEnum>(std::move(name), std::move(values));
    });
  });
}

void RegisterAll(stepgraph::Registry& nodes, stepdatatype::Registry& types) {
  RegisterScalarLayer();

  // Data types: object, list and CEL-only, then the scalar layer's four kinds,
  // each by an empty sample.
  stepdatatype::RegisterObject(types, nodes);
  stepdatatype::RegisterList(types);
  stepdatatype::RegisterCELOnlyType(types);
  stepdatatype::RegisterScalar(types, MakeScalar("", base::Value::Kind::kString));
  stepdatatype::RegisterScalarWithSize(types, std::make_shared<const FakeWithSize>(nullptr, 0));
  stepdatatype::RegisterEnum(types, std::make_shared<const FakeEnum>(""));
  stepdatatype::RegisterUserEnum(types, std::make_shared<const FakeUserEnum>("", std::vector<std::string>{}));

  // Thirteen kinds with their own case.
  stepgraph::RegisterOwnCaseKinds(nodes);

  // Fifteen generic kinds: ten of this layer, five stand-ins.
  stepgraph::RegisterGenericKinds(nodes);
  // These samples are built with null operands, so their constructors must accept null.
  stepgraph::RegisterGeneric(nodes, std::make_shared<const GenerateEmbedding>(nullptr, nullptr));
  stepgraph::RegisterGeneric(nodes, std::make_shared<const Every>(std::vector<std::string>{}, nullptr, false));
  stepgraph::RegisterGeneric(nodes, std::make_shared<const GQLNonNull>(nullptr));
  stepgraph::RegisterGeneric(nodes, std::make_shared<const NotNull>(nullptr));
  stepgraph::RegisterGeneric(nodes, std::make_shared<const NotNegative>(nullptr));

  // Fifteen literal kinds.
  stepgraph::RegisterLiteralKinds(nodes);
  // The tag parameter makes each stub a C++ type of its own, so one template serves twelve literal
  // kinds.
  nodes.RegisterLiteral(std::make_shared<const StubLiteral<StringTag>>(base::Value(""), valuetest::String()));
  nodes.RegisterLiteral(std::make_shared<const StubLiteral<IntTag>>(base::Value::Int(0), valuetest::Int()));
  nodes.RegisterLiteral(std::make_shared<const StubLiteral<Int64Tag>>(base::Value::Int64(0), valuetest::Int64()));
  nodes.RegisterLiteral(std::make_shared<const StubLiteral<BooleanTag>>(base::Value(false), valuetest::Boolean()));
  nodes.RegisterLiteral(std::make_shared<const StubLiteral<FloatTag>>(base::Value::Float(0), valuetest::Float()));
  nodes.RegisterLiteral(std::make_shared<const StubLiteral<DateTag>>(base::Value(base::Date{}), DateScalar()));
  nodes.RegisterLiteral(
      std::make_shared<const StubLiteral<TimestampTag>>(base::Value(base::Timestamp{}), valuetest::Timestamp()));
  nodes.RegisterLiteral(std::make_shared<const StubLiteral<VectorTag>>(base::Value::Vector({}), VectorScalar()));
  // The enum object comes from the process-wide table, which RegisterScalarLayer has filled by
  // now.
  nodes.RegisterLiteral(std::make_shared<const StubLiteral<DirectionTag>>(
      base::Value(base::EnumText{value::kDirectionKind, "ASC"}), BuiltinEnum("OrderDirection")));
  nodes.RegisterLiteral(std::make_shared<const StubLiteral<TimestampIntervalTag>>(
      base::Value(base::EnumText{value::kTimestampIntervalKind, "DAY"}), BuiltinEnum("Timestamp_Interval")));
  nodes.RegisterLiteral(std::make_shared<const StubLiteral<DateIntervalTag>>(
      base::Value(base::EnumText{value::kDateIntervalKind, "WEEK"}), BuiltinEnum("Date_Interval")));
  nodes.RegisterLiteral(std::make_shared<const StubLiteral<VectorSimilarityMethodTag>>(
      base::Value(base::EnumText{value::kVectorSimilarityMethodKind, "COSINE"}), BuiltinEnum("VectorSimilarityMethod")));
}

// The node registry takes a pointer to its sibling member, so the two are filled as one pair.
Registries::Registries() : nodes(&types) { RegisterAll(nodes, types); }

}  // namespace tessaro::graphtest
