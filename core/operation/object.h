#pragma once

// The fields selected inside one object of an operation: the rows of a read,
// or the value of an embedded object.

#include <memory>

#include "core/operation/operation.h"

namespace tessaro::node {
struct Select;
}  // namespace tessaro::node

namespace tessaro::operation {

class ObjectResolver final : public traverse::Traverser {
 public:
  // `owner` is the Select, Embed or nested set whose selection set `sels`
  // fills; a Select also collects its plain columns and grouping.
  ObjectResolver(LoadContext& lc, const model::Object& object, std::shared_ptr<node::Select> select,
                 TreeContext tree_context);
  ObjectResolver(LoadContext& lc, const model::Object& object, std::shared_ptr<gql::SelectionSet> sels,
                 TreeContext tree_context);

  void Inc(const feature::Metric& metric) override { lc_.Inc(metric); }
  traverse::TraverserPtr Visit(const ev::Reporter& r, const graphql::Field& field, bool redact) override;

 private:
  traverse::TraverserPtr aggregate(const ev::Reporter& r, const graphql::Field& field, const model::Field& f,
                                   bool redact);

  LoadContext& lc_;
  const model::Object& object_;
  std::shared_ptr<node::Select> select_;
  SelectionSetCollector sels_;
  TreeContext treeContext_;
};

}  // namespace tessaro::operation
