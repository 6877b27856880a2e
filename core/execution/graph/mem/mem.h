#pragma once

// Memoised nodes: a node whose result is a per-request constant. However many
// places of a graph read one Memorized, its node runs at most once per request
// and every reader gets the same value or the same error.
//
// A Memorized comes in two forms: with Node set (built in process, keyed by
// the identity of the Memorized object), or with only Index (decoded from a
// plan, keyed by its index into the plan's list of memoised nodes, which the
// executor prepares and hands to NewState). Either form needs the request's
// memoisation state in the context, and Index must lie within that list.

#include <memory>
#include <string_view>

#include "core/engineapi/request/context.h"
#include "core/execution/graph/graph.h"

namespace tessaro::graphmem {

class Memorized final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*graphmem.Memorized";
  Memorized(graph::NodePtr node, int index) : Node(std::move(node)), Index(index) {}

  const graph::NodePtr Node;  // null in the plan form
  const int Index;

  // The first reader runs the node with its own request context (inside a
  // transaction when it runs in one); later readers get the stored result.
  // A node that reaches itself while it runs fails with an error naming it
  // instead of waiting for itself.
  graph::RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// A context that carries a fresh memoisation state over `nodes`, the plan's
// memoised nodes prepared for execution (shared by every request of the plan).
[[nodiscard]] request::Context NewState(const request::Context& ctx, std::shared_ptr<const graph::NodeList> nodes);

}  // namespace tessaro::graphmem
