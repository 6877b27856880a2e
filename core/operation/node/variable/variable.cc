/*
 * Looks the variable up by name in the request held by the context. No request and no such entry
 * both give ErrMissing(), while a stored null is returned as an ordinary value.
 */
#include "core/operation/node/variable/variable.h"

#include "core/execution/graph/request/request.h"

namespace tessaro::variable {

graph::RunResult Variable::Run(const request::Context& ctx) const {
  std::shared_ptr<graphrequest::Data> data = graphrequest::dataInCtx(ctx);
  const base::Value* v = data->Request == nullptr ? nullptr : data->Request->Variables.Find(Name);
  if (v == nullptr) return graph::ErrMissing();
  return *v;
}

void Variable::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatStringer(p, spec, String(), kGoTypeName, {{"Name", Name}, {"Type", Type}});
}

}  // namespace tessaro::variable
