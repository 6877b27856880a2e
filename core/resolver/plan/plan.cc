/*
 * Walks an operation's selections depth first and gathers the resolver fields of each selection
 * into a group, which InOneBatch wraps in a single Batch node. One path vector is shared by the
 * whole recursion.
 */
#include "core/resolver/plan/plan.h"

#include <string>
#include <utility>
#include <vector>

#include "core/operation/node/node.h"

namespace tessaro::resolverplan {
namespace {

void Visit(gql::PathPattern& path, const std::string& type_name,
           const std::vector<std::shared_ptr<gql::FieldSelect>>& fields, std::vector<graphresolver::Resolver>& out) {
  std::vector<graphresolver::Field> group;
  for (const auto& field : fields) {
    if (field->Source == nullptr) continue;
    if (const auto* r = dynamic_cast<const node::Resolver*>(field->Source.get())) {
      group.push_back(graphresolver::Field{field->Name, r->Args, field->Alias});
      continue;
    }
    std::shared_ptr<gql::SelectionSet> nested = field->Source->Nested();
    if (nested == nullptr) continue;
    // Push and pop must stay paired so that siblings see the same path. For movies { director {
    // bio } reviews }, bio is grouped under [movies, director] and reviews under [movies].
    path.push_back(field->Alias);
    Visit(path, nested->TypeName, nested->Fields, out);
    path.pop_back();
  }
  // Adding the group after the loop is what puts nested groups first.
  if (group.empty()) return;
  // The group keeps its own copy of the path: the walk goes on changing it.
  out.push_back(graphresolver::Resolver{gql::PathPattern(path), type_name, std::move(group)});
}

}  // namespace

std::shared_ptr<const graphresolver::Batch> InOneBatch(const operation::Operation& op) {
  std::vector<graphresolver::Resolver> groups;
  gql::PathPattern path;
  Visit(path, op.TypeName(), op.Root, groups);
  if (groups.empty()) return nullptr;
  return std::make_shared<const graphresolver::Batch>(std::move(groups));
}

}  // namespace tessaro::resolverplan
