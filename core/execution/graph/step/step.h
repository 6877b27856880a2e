#pragma once

// Response steps: how running an operation becomes a GraphQL response.
//
// A Root owns the response of one run: an object with one key per root field
// and the GraphQL errors recorded while computing it. Each At computes one
// top-level key and records its failures under that key instead of failing
// the operation. Transactional mutations (NeedsRollback) turn the first
// failure into a rollback of the response: keys written before it become null
// with "(rolled back)", later keys null with "(aborted)". A failure that
// carries graph::ErrAborted() (a rejected check) aborts the later steps of
// any root.
//
// The response under construction lives in the request context, so that
// nodes running between the steps can read it (CEL's `response`) or edit it
// in place (path transforms, the resolver batch).

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/engineapi/request/context.h"
#include "core/ev/ev.h"
#include "core/execution/graph/graph.h"
#include "lib/base/value.h"

namespace tessaro::graphstep {

// Runs its nodes in order against a new, empty response: nodes that yield
// null (as every At does) are passed over, an object result is merged into
// the response, and any other failure ends the run with that error alone.
// The result is the response together with the recorded errors.
class Root final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*graphstep.Root";
  Root(graph::NodeList nodes, bool needs_rollback) : Nodes(std::move(nodes)), NeedsRollback(needs_rollback) {}

  const graph::NodeList Nodes;
  const bool NeedsRollback;

  graph::RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// Writes the top-level key Path: Node's value, or null and Node's errors;
// then PostCheck, whose failure nulls the key and adds its errors. Yields
// null; never fails inside a Root.
class At final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*graphstep.At";
  At(std::string path, graph::NodePtr node, graph::NodePtr post_check = nullptr)
      : Path(std::move(path)), Node(std::move(node)), PostCheck(std::move(post_check)) {}

  const std::string Path;
  const graph::NodePtr Node;       // may be null
  const graph::NodePtr PostCheck;  // may be null

  graph::RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// What a run of a Root has made lasting so far, for the engine that answers
// a mutation a stop (a deadline, a caller gone, an outage) ended: a root
// field whose node succeeded in a Root without one transaction around all
// of its nodes (NeedsRollback) was committed on its own (a mutation without
// @transaction), so the answer must not say the mutation failed. The engine
// puts it in the context of the run and reads it once the run is over.
struct Progress {
  std::atomic<bool> applied{false};
};
[[nodiscard]] request::Context WithProgress(const request::Context& ctx, std::shared_ptr<Progress> progress);

// The note that a stopped mutation's answer carries when any part of it may
// have been applied (a root field committed, a statement sent and not
// answered), on every engine.
inline constexpr std::string_view kMayHaveBeenApplied = "the mutation may have been applied, check before retrying it";

// A context that carries a new response state with an empty response, for
// nodes that edit the response outside any Root.
[[nodiscard]] request::Context WithNewState(const request::Context& ctx);

// The response under construction; null outside a Root.
std::shared_ptr<base::Object> RootData(const request::Context& ctx);

// The errors recorded so far, in order; empty outside a Root.
ev::ErrorList Errors(const request::Context& ctx);

// The value of the root field `name` with the errors recorded for it (final
// formatting applied, first path element `name`) as one GraphQL error list.
// Outside a Root: null and no error. An absent key: null and
// "response field <name>is missing", which wraps graph::ErrMissing().
graph::RunResult RootField(const request::Context& ctx, std::string_view name);

}  // namespace tessaro::graphstep
