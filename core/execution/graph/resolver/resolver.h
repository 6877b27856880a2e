#pragma once

// Custom-resolver fields in the execution graph. After the response steps
// have filled the response, one Batch walks it to every object that holds
// such fields, announces each object to the request's resolver provider, and
// asks the provider once to resolve everything; the provider writes the
// values into the objects it was given, which stand in the response.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engineapi/request/context.h"
#include "core/execution/graph/graph.h"
#include "core/operation/node/gql/gql.h"
#include "core/operation/node/value/literal/literal.h"
#include "core/resolver/resolver.h"

namespace tessaro::graphresolver {

// One custom-resolver field of the objects of a Resolver.
struct Field {
  std::string Field;
  std::shared_ptr<const valueliteral::Object> Args;
  // The field's response key.
  std::string Alias;
};

// The custom-resolver fields of the objects at one response path.
struct Resolver {
  // Empty for fields of the root.
  gql::PathPattern PathPattern;
  // The GraphQL type of those objects ("Query", "Mutation" for the root).
  std::string Type;
  std::vector<graphresolver::Field> Fields;
};

void GoFormat(base::Printer& p, const Field& f, const base::FormatSpec& spec);
void GoFormat(base::Printer& p, const Resolver& r, const base::FormatSpec& spec);

// Announces the objects of every resolver, in order, then flushes the
// provider once; the result is the response. Root fields (an empty path) are
// written into the response itself.
class Batch final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*graphresolver.Batch";
  explicit Batch(std::vector<Resolver> resolvers) : Resolvers(std::move(resolvers)) {}

  const std::vector<Resolver> Resolvers;

  graph::RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// A context that carries the request's custom-resolver provider.
[[nodiscard]] request::Context WithProvider(const request::Context& ctx, std::shared_ptr<resolver::Provider> provider);
// The carried provider; null when there is none.
std::shared_ptr<resolver::Provider> GetProvider(const request::Context& ctx);

}  // namespace tessaro::graphresolver
