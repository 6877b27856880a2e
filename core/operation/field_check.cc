// @check of a selected field, compiled into a post-check of its root field.

#include "core/engineapi/env/preview/preview.h"
#include "core/execution/graph/cel/cel.h"
#include "core/operation/check/check.h"
#include "core/operation/operation.h"
#include "core/schema/model/model.h"
#include "core/schema/model/scalar/scalar.h"

namespace tessaro::operation {

// Adds nothing to postChecksBuf on either early return. The transaction rule applies only while
// its preview is enabled, and it rejects the check before the expression is compiled.
void LoadContext::parseCheck(const ev::Reporter& r, const gql::PathPattern& path, const directive::proto::Check& check,
                             const gql::FieldSelect& field, const bindings::Input& input) {
  const engineenv::Env& env = Model().Env();
  if (env.Has(preview::kNoSideEffectCheckWithoutTransaction) && hasSideEffect && !result().Transactional) {
    r({ev::Message("@check is disallowed on side-effect fields unless the operation has @transaction")});
    return;
  }
  const bindings::Input this_input = input.WithThis(field.DataType(), field.NonNull);
  // Compiles against an input where "this" has the field's own type and nullability, and asks for
  // a Boolean. A null result means there is no usable expression to wrap.
  graph::NodePtr expr = graphcel::New(r, env, this_input, check.expr(), scalar::Boolean());
  if (expr == nullptr) return;
  // Nests from the inside out: deny unless true, applied along the path, then the check's message
  // around the whole.
  auto every = std::make_shared<const check::Every>(path, std::make_shared<const graphcel::DenyUnlessTrue>(expr),
                                                    check.optional());
  postChecksBuf.push_back(std::make_shared<const graphcel::RedactCheckError>(every, check.message()));
}

}  // namespace tessaro::operation
