/*
 * Makes a memoised node run once per request and shares its outcome among the readers. NewState
 * puts a state with empty slots into the context; Run then looks up the slot for its node under
 * the lock. The reader that finds the slot empty fills it by running the node, and later readers
 * wait for that result or take it at once. The lock covers only the lookup, and each result is
 * published through its own notification.
 */
#include "core/execution/graph/mem/mem.h"

#include <thread>

#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"

namespace tessaro::graphmem {

namespace {

struct MemoResult {
  base::Value val;
  base::Error err;
  // Raised once val and err are set.
  absl::Notification done;
  // The thread that runs the node: a reader on that same thread that finds
  // the result pending has reached the node from inside its own computation
  // and would wait for itself.
  std::thread::id runner = std::this_thread::get_id();
};

struct MemoState {
  absl::Mutex mu;
  // Set by NewState before the state is shared and not changed afterwards, so it is read without
  // the lock.
  std::shared_ptr<const graph::NodeList> memorizedNodes;
  // A null entry means that no reader has asked for that node yet.
  std::vector<std::shared_ptr<MemoResult>> memorizedNodesResults ABSL_GUARDED_BY(mu);
  absl::flat_hash_map<const Memorized*, std::shared_ptr<MemoResult>> dynamicNodesResults ABSL_GUARDED_BY(mu);
};

constexpr request::ContextKey<MemoState> kStateKey;

struct MemoLookup {
  std::shared_ptr<MemoResult> slot;
  graph::NodePtr toRun;  // null when another reader came first
};

base::Result<MemoLookup> lookupMemorizedResult(const request::Context& ctx, const Memorized& m) {
  MemoState* s = ctx.Get(kStateKey);
  if (s == nullptr) return base::New("memorized state is not in the context");
  const int64_t len = static_cast<int64_t>(s->memorizedNodes->size());
  // This applies to both forms, so an in-process node also needs an index within the list, though
  // its slot is found by address.
  if (m.Index < 0 || m.Index >= len) {
    return base::Errorf("reserved index %d is out of range, len(s.memorizedNodes) is %d", m.Index, len);
  }
  absl::MutexLock lock(&s->mu);
  std::shared_ptr<MemoResult>* slot;
  graph::NodePtr node;
  if (m.Node != nullptr) {
    slot = &s->dynamicNodesResults[&m];
    node = m.Node;
  } else {
    slot = &s->memorizedNodesResults[m.Index];
    node = (*s->memorizedNodes)[m.Index];
  }
  // Finding the slot empty and filling it happen under one lock, so exactly one reader receives
  // the node to run.
  if (*slot != nullptr) return MemoLookup{*slot, nullptr};
  *slot = std::make_shared<MemoResult>();
  return MemoLookup{*slot, std::move(node)};
}

}  // namespace

graph::RunResult Memorized::Run(const request::Context& ctx) const {
  BASE_ASSIGN_OR_RETURN(MemoLookup l, lookupMemorizedResult(ctx, *this));
  MemoResult& r = *l.slot;
  if (l.toRun != nullptr) {
    // The lock is already released here, so the node may read other memoised nodes of the same
    // request.
    graph::RunResult got = l.toRun->Run(ctx);
    r.err = got.error();
    r.val = std::move(got).value();
    // Waiting readers go on from here, so the value and the error must both be stored before it.
    r.done.Notify();
    return graph::RunResult(r.val, r.err);
  }
  // The thread matters only while the result is pending; once it is there, the thread that
  // computed it reads it like any other.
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
  auto s = std::make_shared<MemoState>();
  // With no list given, an empty one takes its place, and every index is then reported as out of
  // range.
  if (nodes == nullptr) nodes = std::make_shared<const graph::NodeList>();
  {
    // Not shared yet: the lock only tells the lock analysis so.
    absl::MutexLock lock(&s->mu);
    s->memorizedNodesResults.resize(nodes->size());
  }
  s->memorizedNodes = std::move(nodes);
  return ctx.With(kStateKey, std::move(s));
}

}  // namespace tessaro::graphmem
