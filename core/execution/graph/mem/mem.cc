#include "core/execution/graph/mem/mem.h"

#include <thread>

#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"

namespace tessaro::graphmem {

namespace {

struct result {
  base::Value val;
  base::Error err;
  // Raised once val and err are set.
  absl::Notification done;
  // The thread that runs the node: a reader on that same thread that finds
  // the result pending has reached the node from inside its own computation
  // and would wait for itself.
  std::thread::id runner = std::this_thread::get_id();
};

struct state {
  absl::Mutex mu;
  std::shared_ptr<const graph::NodeList> memorizedNodes;
  std::vector<std::shared_ptr<result>> memorizedNodesResults ABSL_GUARDED_BY(mu);
  absl::flat_hash_map<const Memorized*, std::shared_ptr<result>> dynamicNodesResults ABSL_GUARDED_BY(mu);
};

constexpr request::ContextKey<state> kStateKey;

struct lookup {
  std::shared_ptr<result> slot;
  graph::NodePtr toRun;  // null when another reader came first
};

base::Result<lookup> lookupMemorizedResult(const request::Context& ctx, const Memorized& m) {
  state* s = ctx.Get(kStateKey);
  if (s == nullptr) return base::New("memorized state is not in the context");
  const int64_t len = static_cast<int64_t>(s->memorizedNodes->size());
  if (m.Index < 0 || m.Index >= len) {
    return base::Errorf("reserved index %d is out of range, len(s.memorizedNodes) is %d", m.Index, len);
  }
  absl::MutexLock lock(&s->mu);
  std::shared_ptr<result>* slot;
  graph::NodePtr node;
  if (m.Node != nullptr) {
    slot = &s->dynamicNodesResults[&m];
    node = m.Node;
  } else {
    slot = &s->memorizedNodesResults[m.Index];
    node = (*s->memorizedNodes)[m.Index];
  }
  if (*slot != nullptr) return lookup{*slot, nullptr};
  *slot = std::make_shared<result>();
  return lookup{*slot, std::move(node)};
}

}  // namespace

graph::RunResult Memorized::Run(const request::Context& ctx) const {
  BASE_ASSIGN_OR_RETURN(lookup l, lookupMemorizedResult(ctx, *this));
  result& r = *l.slot;
  if (l.toRun != nullptr) {
    graph::RunResult got = l.toRun->Run(ctx);
    r.err = got.error();
    r.val = std::move(got).value();
    r.done.Notify();
    return graph::RunResult(r.val, r.err);
  }
  if (!r.done.HasBeenNotified() && r.runner == std::this_thread::get_id()) {
    std::string name = Node != nullptr ? base::Sprintf("%v", Node) : base::Sprintf("#%d", Index);
    return base::Errorf("memorized node %s is reached again while it computes its value", name);
  }
  r.done.WaitForNotification();
  return graph::RunResult(r.val, r.err);
}

void Memorized::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {{"Node", Node}, {"Index", Index}});
}

request::Context NewState(const request::Context& ctx, std::shared_ptr<const graph::NodeList> nodes) {
  auto s = std::make_shared<state>();
  if (nodes == nullptr) nodes = std::make_shared<const graph::NodeList>();
  s->memorizedNodesResults.resize(nodes->size());
  s->memorizedNodes = std::move(nodes);
  return ctx.With(kStateKey, std::move(s));
}

}  // namespace tessaro::graphmem
