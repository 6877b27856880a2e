// The insert order of the dump: referenced tables first, type name breaking
// ties, cycles broken at nullable references.

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/engine/dump/dump.h"
#include "core/schema/model/fieldkind/fieldkind.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace tessaro::enginedump {
namespace {

// One reference from a table to another table.
struct Edge {
  size_t from = 0;
  size_t to = 0;
  const model::Field* field = nullptr;
  // Its columns may be null, so the rows can be inserted without it.
  bool nullable = false;
  bool broken = false;
};

bool Nullable(const model::Field& ref) {
  if (ref.NonNull()) return false;
  for (const model::Field* fk : ref.FKFields()) {
    if (fk == nullptr || fk->NonNull()) return false;
  }
  return true;
}

// The strongly connected components of the unbroken edges among the tables
// not yet placed, as component numbers per table (Tarjan's algorithm).
std::vector<int> Components(size_t n, const std::vector<Edge>& edges, const std::vector<bool>& placed) {
  std::vector<std::vector<size_t>> out(n);
  for (const Edge& e : edges) {
    if (!e.broken && !placed[e.from] && !placed[e.to]) out[e.from].push_back(e.to);
  }
  std::vector<int> index(n, -1), low(n, 0), component(n, -1);
  std::vector<bool> on_stack(n, false);
  std::vector<size_t> stack;
  int next = 0, components = 0;
  std::function<void(size_t)> visit = [&](size_t v) {
    index[v] = low[v] = next++;
    stack.push_back(v);
    on_stack[v] = true;
    for (size_t w : out[v]) {
      if (index[w] < 0) {
        visit(w);
        low[v] = std::min(low[v], low[w]);
      } else if (on_stack[w]) {
        low[v] = std::min(low[v], index[w]);
      }
    }
    if (low[v] != index[v]) return;
    size_t w;
    do {
      w = stack.back();
      stack.pop_back();
      on_stack[w] = false;
      component[w] = components;
    } while (w != v);
    ++components;
  };
  for (size_t v = 0; v < n; ++v) {
    if (!placed[v] && index[v] < 0) visit(v);
  }
  return component;
}

}  // namespace

base::Result<std::vector<Table>> InsertOrder(const model::Model& m) {
  std::vector<const model::Object*> tables;
  for (const model::Object* o : m.SortedObjects()) {
    if (o->IsTable()) tables.push_back(o);
  }
  const size_t n = tables.size();
  auto position = [&](const model::Object* o) -> size_t {
    return std::find(tables.begin(), tables.end(), o) - tables.begin();
  };

  // Edges in the order of their owner's type name, then the field order. A
  // reference to the table itself is left out: one insert statement holds
  // every row of a table and is checked at its end.
  std::vector<Edge> edges;
  for (size_t i = 0; i < n; ++i) {
    for (const model::Field* f : tables[i]->SortedFields()) {
      if (f->FieldKind() != fieldkind::Ref) continue;
      const size_t to = position(f->ObjectTo());
      if (to == n || to == i) continue;
      edges.push_back(Edge{i, to, f, Nullable(*f)});
    }
  }

  std::vector<Table> order;
  std::vector<bool> placed(n, false);
  std::vector<std::vector<const model::Field*>> deferred(n);
  while (order.size() < n) {
    // The first table by type name whose references all lead to placed
    // tables.
    size_t ready = n;
    for (size_t i = 0; i < n && ready == n; ++i) {
      if (placed[i]) continue;
      const bool waits = std::any_of(edges.begin(), edges.end(), [&](const Edge& e) {
        return e.from == i && !e.broken && !placed[e.to];
      });
      if (!waits) ready = i;
    }
    if (ready != n) {
      placed[ready] = true;
      order.push_back(Table{tables[ready], deferred[ready]});
      continue;
    }
    // Every table left waits on another: break the first nullable reference
    // that lies on a cycle.
    const std::vector<int> component = Components(n, edges, placed);
    auto on_cycle = [&](const Edge& e) {
      return !e.broken && !placed[e.from] && !placed[e.to] && component[e.from] == component[e.to];
    };
    auto breakable =
        std::find_if(edges.begin(), edges.end(), [&](const Edge& e) { return on_cycle(e) && e.nullable; });
    if (breakable != edges.end()) {
      breakable->broken = true;
      deferred[breakable->from].push_back(breakable->field);
      continue;
    }
    auto cycle = std::find_if(edges.begin(), edges.end(), on_cycle);
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) {
      if (!placed[i] && component[i] == component[cycle->from]) names.push_back(tables[i]->Name());
    }
    return base::Errorf("cannot order the dump: the references between %s form a cycle without a nullable reference",
                        base::Join(names, ", "));
  }
  return order;
}

}  // namespace tessaro::enginedump
