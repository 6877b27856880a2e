#include "core/plan/step/graph/init/steptest/steptest.h"

#include <mutex>

#include "core/plan/step/graph/builtin.h"
#include "core/plan/step/graph/generic.h"
#include "core/schema/model/enum/enum.h"
#include "core/schema/model/enum/user/user.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/scalar/scalar.h"

namespace tessaro::steptest {

void RegisterScalarLayer() {
  static std::once_flag once;
  std::call_once(once, [] { literal::Init(); });
}

void RegisterAll(stepgraph::Registry& nodes, stepdatatype::Registry& types) {
  RegisterScalarLayer();

  // Data types: object, list and CEL-only, then the scalar layer's four kinds,
  // each by a sample.
  stepdatatype::RegisterObject(types, nodes);
  stepdatatype::RegisterList(types);
  stepdatatype::RegisterCELOnlyType(types);
  stepdatatype::RegisterScalar(types, scalar::String());
  stepdatatype::RegisterScalarWithSize(types, std::make_shared<const scalar::WithSize>(scalar::Vector(), 0));
  stepdatatype::RegisterEnum(types, enum_::OrderDirectionEnum());
  stepdatatype::RegisterUserEnum(types, userenum::Definition::Make("", {}));

  // Thirteen kinds with their own case.
  stepgraph::RegisterOwnCaseKinds(nodes);

  // Fifteen generic kinds: ten of this layer, the embedding, the four checks.
  stepgraph::RegisterGenericKinds(nodes);
  stepgraph::RegisterGeneric(nodes, std::make_shared<const literal::GenerateEmbedding>(nullptr, nullptr));
  stepgraph::RegisterGeneric(nodes, std::make_shared<const check::Every>(gql::PathPattern{}, nullptr, false));
  stepgraph::RegisterGeneric(nodes, std::make_shared<const check::GQLNonNull>(nullptr));
  stepgraph::RegisterGeneric(nodes, std::make_shared<const check::NotNull>(nullptr));
  stepgraph::RegisterGeneric(nodes, std::make_shared<const check::NotNegative>(nullptr));

  // Fifteen literal kinds: the fixed-value literal three times, the scalar
  // literals and the enum values, each by a sample value.
  stepgraph::RegisterLiteralKinds(nodes);
  nodes.RegisterLiteral(std::make_shared<const literal::String>(""));
  nodes.RegisterLiteral(std::make_shared<const literal::Int>(0));
  nodes.RegisterLiteral(std::make_shared<const literal::Int64>(0));
  nodes.RegisterLiteral(std::make_shared<const literal::Boolean>(false));
  nodes.RegisterLiteral(std::make_shared<const literal::Float>(0));
  nodes.RegisterLiteral(std::make_shared<const literal::Date>(base::Date{}));
  nodes.RegisterLiteral(std::make_shared<const literal::Timestamp>(base::Timestamp{}));
  nodes.RegisterLiteral(std::make_shared<const literal::Vector>(std::vector<double>{}));
  nodes.RegisterLiteral(std::make_shared<const enum_::Direction>("ASC"));
  nodes.RegisterLiteral(std::make_shared<const enum_::TimestampInterval>("DAY"));
  nodes.RegisterLiteral(std::make_shared<const enum_::DateInterval>("WEEK"));
  nodes.RegisterLiteral(std::make_shared<const enum_::VectorSimilarityMethod>("COSINE"));
}

Registries::Registries() : nodes(&types) { RegisterAll(nodes, types); }

}  // namespace tessaro::steptest
