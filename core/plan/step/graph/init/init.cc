/*
 * Registers the node kinds that the program's plans carry by handing a registry one sample after
 * another. Setup fills whichever registry it is given, so tests can run it on their own; Init runs
 * it on the process-wide one. Setup expects scalars, enums and data-type kinds to be in place,
 * which is why Init calls it last.
 */
#include "core/plan/step/graph/init/init.h"

#include <mutex>
#include <vector>

#include "core/operation/check/check_describe.h"
#include "core/plan/step/datatype/init/init.h"
#include "core/plan/step/graph/builtin.h"
#include "core/plan/step/graph/generic.h"
#include "core/schema/model/enum/enum.h"
#include "core/schema/model/scalar/literal/literal.h"

namespace tessaro::stepgraphinit {

// Samples keep the order of these calls: own-case kinds at 0 to 12, generic kinds at 13 to 29,
// literals at 30 to 44. Moving a call shifts those positions.
void Setup(stepgraph::Registry& nodes) {
  // Thirteen kinds with their own case.
  stepgraph::RegisterOwnCaseKinds(nodes);

  // Seventeen generic kinds: twelve of the graph layer, the embedding, the
  // four checks.
  stepgraph::RegisterGenericKinds(nodes);
  stepgraph::RegisterGeneric(nodes, std::make_shared<const literal::GenerateEmbedding>(nullptr, nullptr));
  stepgraph::RegisterGeneric(nodes, std::make_shared<const check::Every>(gql::PathPattern{}, nullptr, false));
  stepgraph::RegisterGeneric(nodes, std::make_shared<const check::GQLNonNull>(nullptr));
  stepgraph::RegisterGeneric(nodes, std::make_shared<const check::NotNull>(nullptr));
  stepgraph::RegisterGeneric(nodes, std::make_shared<const check::NotNegative>(nullptr));

  // Fifteen literal samples: the fixed-value literal three times, the scalar
  // literals, the enum values and the vector.
  stepgraph::RegisterLiteralKinds(nodes);
  nodes.RegisterLiteral(std::make_shared<const literal::String>(""));
  nodes.RegisterLiteral(std::make_shared<const literal::Int>(0));
  nodes.RegisterLiteral(std::make_shared<const literal::Int64>(0));
  nodes.RegisterLiteral(std::make_shared<const literal::Boolean>(false));
  nodes.RegisterLiteral(std::make_shared<const literal::Float>(0));
  nodes.RegisterLiteral(std::make_shared<const literal::Date>(base::Date{}));
  nodes.RegisterLiteral(std::make_shared<const literal::Timestamp>(base::Timestamp{}));
  nodes.RegisterLiteral(std::make_shared<const enum_::Direction>("ASC"));
  nodes.RegisterLiteral(std::make_shared<const enum_::TimestampInterval>("DAY"));
  nodes.RegisterLiteral(std::make_shared<const enum_::DateInterval>("WEEK"));
  nodes.RegisterLiteral(std::make_shared<const enum_::VectorSimilarityMethod>("COSINE"));
  nodes.RegisterLiteral(std::make_shared<const literal::Vector>(std::vector<double>{0}));
}

void Init() {
  static std::once_flag once;
  // A second thread calling at the same time waits here until the first has finished, so a return
  // from Init means the registries are filled.
  std::call_once(once, [] {
    literal::Init();
    stepdatatypeinit::Init();
    Setup(stepgraph::Default());
  });
}

}  // namespace tessaro::stepgraphinit
