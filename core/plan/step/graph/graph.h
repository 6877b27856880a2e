#pragma once

// Execution graphs in plans: one process-wide Registry turns graph nodes into
// Node messages and back. Every kind a plan may hold is registered at
// start-up, by a sample, along one of three routes:
//
//   RegisterKind     a kind with a Node case of its own and its own encoder
//                    and decoder (variables, fields, statements, steps, ...);
//   RegisterLiteral  a kind stored as the value it runs to (literal);
//   RegisterGeneric  a kind stored field by field from its declared field
//                    list (generic.h).
//
// Each registration proves itself with an encode-decode round trip of its
// sample; one that fails ends the process. Writing a plan gathers its
// memoised nodes: under WithMemorizedCollector, each memoised node with a
// body is encoded once into the collector's list and every reference to it
// becomes its index.
//
//   auto [ctx2, collector] = stepgraph::WithMemorizedCollector(ctx);
//   BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::Node> root, stepgraph::Default().ToProto(ctx2, graph));
//   *plan.mutable_memorized() = std::move(collector->Memorized);
//
// Registrations happen on one thread during start-up; afterwards any number
// of threads encode and decode without locks.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/engineapi/request/context.h"
#include "core/execution/graph/graph.h"
#include "core/execution/graph/mem/mem.h"
#include "core/plan/converter/converter.h"
#include "core/plan/step/datatype/datatype.h"
#include "core/plan/step/graph/equal.h"
#include "core/plan/step/step.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "lib/base/result.h"

namespace tessaro::stepgraph {

using NodeMessages = google::protobuf::RepeatedPtrField<step::Node>;

// The memoised nodes of one plan being written.
struct MemorizedCollector {
  // Memoised node (by identity) to its index.
  std::map<const graphmem::Memorized*, int> nodesToIdx;
  // The encoded bodies: entry i is the body of index i.
  NodeMessages Memorized;
  // Keeps the recorded nodes alive, so that no address is reused while the
  // plan is written.
  std::vector<graph::NodePtr> keep;
};

// A context carrying a fresh, empty collector, and that collector.
std::pair<request::Context, std::shared_ptr<MemorizedCollector>> WithMemorizedCollector(const request::Context& ctx);

class Registry final : public stepdatatype::NodeConverter {
 public:
  using MainConverter = converter::Proto<graph::Node, step::Node>;
  using GenericConverter = converter::Proto<graph::Node, step::Value>;

  explicit Registry(const stepdatatype::Registry* data_type);
  // Registered functions refer to the registry itself.
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The data-type registry used for every data type met in nodes.
  const stepdatatype::Registry* const DataType;

  // No node: no message. An inline-SQL value is encoded as the node it wraps;
  // a memoised node with a body as the index of its body in the collector of
  // `ctx`; everything else by the encoder of its exact kind.
  base::Result<std::unique_ptr<step::Node>> ToProto(const request::Context& ctx,
                                                    const graph::NodePtr& node) const override;
  // No message, or one without a case: no node.
  base::Result<graph::NodePtr> FromProto(const request::Context& ctx, const step::Node* msg) const override;
  // In order; an absent node is a message without a case at its position,
  // which reads back as an absent node. The first error is returned.
  base::Result<NodeMessages> ListToProto(const request::Context& ctx, const graph::NodeList& nodes) const;
  base::Result<graph::NodeList> ListFromProto(const request::Context& ctx, const NodeMessages& msgs) const;

  // Registers the exact kind of `sample` as a literal: stored as the value
  // it runs to. The sample must run with an empty context.
  void RegisterLiteral(const graph::NodePtr& sample);

  // ---- used by the registration templates ----

  MainConverter& main() { return main_; }
  // Files a generic kind: `to_value` / `from_value` under the kind and under
  // the key of its sample's value, and the shared generic case in the main converter;
  // then round-trips the sample.
  void RegisterGenericKind(const graph::NodePtr& sample, GenericConverter::ToProtoFunc to_value,
                           GenericConverter::FromProtoFunc from_value);
  // Encodes and decodes `sample`, and keeps it among Samples(); a failure
  // ends the process.
  graph::NodePtr checkRoundTrip(const graph::NodePtr& sample);

  // The sample of every registered kind, in the order of registration.
  const graph::NodeList& Samples() const { return samples_; }

 private:
  base::Result<int> saveMemorizeNode(const request::Context& ctx, const graph::NodePtr& node,
                                     const graphmem::Memorized& m) const;

  MainConverter main_;
  GenericConverter generic_;
  graph::NodeList samples_;
};

// The registered kinds whose own %#v differs from the print of their declared
// fields (PrintDeclared), one line each; a check for every registration.
std::vector<std::string> PrinterMismatches(const Registry& r);

// The process-wide registry, over stepdatatype::Default().
Registry& Default();

template <class K>
using ToFunc = std::function<base::Result<step::Node>(const request::Context&, const K&)>;
template <class K>
using FromFunc = std::function<base::Result<std::shared_ptr<const K>>(const request::Context&, const step::Node&)>;

// Registers the exact kind of `sample` with its own Node case: `to` writes
// that case (children through ToProto / ListToProto, data types through the
// data-type registry), `from` reads it. The sample must come back deeply
// equal (equal.h), so K needs a declared field list.
template <class K>
void RegisterKind(Registry& r, std::shared_ptr<const K> sample, ToFunc<K> to, FromFunc<K> from) {
  const std::type_info& want = typeid(*sample);
  std::string want_name(sample->TypeName());
  auto encode = [to = std::move(to), &want, want_name](
                    const request::Context& ctx, const graph::NodePtr& n) -> base::Result<std::unique_ptr<step::Node>> {
    if (typeid(*n) != want) return base::Errorf("unexpected type %T want %s", *n, want_name);
    BASE_ASSIGN_OR_RETURN(step::Node msg, to(ctx, static_cast<const K&>(*n)));
    return std::make_unique<step::Node>(std::move(msg));
  };
  auto decode = [from = std::move(from)](const request::Context& ctx,
                                         const step::Node& msg) -> base::Result<graph::NodePtr> {
    BASE_ASSIGN_OR_RETURN(std::shared_ptr<const K> k, from(ctx, msg));
    return graph::NodePtr(std::move(k));
  };
  r.main().MustRegister(request::Context(), sample, std::move(encode), std::move(decode));
  graph::NodePtr back = r.checkRoundTrip(sample);
  if (!DeepEqual(graph::NodePtr(sample), back)) {
    base::BrokenInvariant("RegisterKind(%T): check original != ToProto(FromProto(_))\nOriginal: %#v\nBack:%#v", *sample, *sample,
                back);
  }
}

}  // namespace tessaro::stepgraph
