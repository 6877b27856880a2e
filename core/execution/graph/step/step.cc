#include "core/execution/graph/step/step.h"

#include <algorithm>

#include "core/execution/graph/as.h"

namespace tessaro::graphstep {

namespace {

// The response of one run of a Root. It belongs to the request's thread.
struct RunState {
  std::shared_ptr<base::Object> Response = std::make_shared<base::Object>();
  ev::ErrorList Errors;
  bool IsAborted = false;
  bool NeedsRollback = false;
  bool IsRolledBack = false;

  void addErrors(const base::Error& err);
  void updateResponse(const std::string& key, base::Value value, const base::Error& err);
};

constexpr request::ContextKey<RunState> kStateKey;
constexpr request::ContextKey<Progress> kProgressKey;

void RunState::addErrors(const base::Error& err) {
  if (NeedsRollback || base::Is(err, graph::ErrAborted())) IsAborted = true;
  ev::ErrorList errs = ev::FromError(err);
  Errors.insert(Errors.end(), errs.begin(), errs.end());
  if (!NeedsRollback || IsRolledBack) return;
  // Everything written so far belongs to a transaction that is being rolled
  // back; the keys go in byte order so that the errors come out the same way
  // whatever order the steps ran in.
  for (const std::string& key : Response->SortedKeys()) {
    Response->Set(key, base::Value());
    auto rolled_back = std::make_shared<ev::GQLError>(graph::ErrRolledBack().Message());
    rolled_back->path = {key};
    rolled_back->cause = graph::ErrRolledBack();
    Errors.push_back(std::move(rolled_back));
  }
  IsRolledBack = true;
}

// Copies of the GraphQL errors of `err`. One failure can reach several steps
// (a shared statement read through Field nodes gives every reader the same
// error value), and annotating the shared errors in place would give each of
// them every reader's key.
ev::ErrorList copyErrors(const base::Error& err) {
  ev::ErrorList out;
  for (const ev::GQLErrorPtr& e : ev::FromError(err)) {
    auto c = std::make_shared<ev::GQLError>(*e);
    if (e->extensions) c->extensions = std::make_shared<graphql::Extensions>(*e->extensions);
    out.push_back(std::move(c));
  }
  return out;
}

void RunState::updateResponse(const std::string& key, base::Value value, const base::Error& err) {
  if (err) addErrors(graphql::ListAsError(ev::Annotate(graphql::ListAsError(copyErrors(err)), {ev::Path({key})})));
  // Set only now: a rollback caused by this very error leaves the failing key
  // to its own errors.
  Response->Set(key, std::move(value));
}

request::Context withState(const request::Context& ctx, bool needs_rollback) {
  auto s = std::make_shared<RunState>();
  s->NeedsRollback = needs_rollback;
  return ctx.With(kStateKey, std::move(s));
}

}  // namespace

graph::RunResult Root::Run(const request::Context& outer) const {
  request::Context ctx = withState(outer, NeedsRollback);
  RunState& s = *ctx.Get(kStateKey);
  for (const graph::NodePtr& n : Nodes) {
    base::Result<graph::ObjectRef> obj = graph::As<graph::ObjectRef>(ctx, n);
    if (!obj.ok()) {
      if (obj.error() == graph::ErrNull()) continue;
      return obj.error();
    }
    if (*obj == s.Response) continue;
    for (const auto& [key, value] : **obj) s.Response->Set(key, value);
  }
  return graph::RunResult(base::Value(s.Response), graphql::ListAsError(s.Errors));
}

void Root::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {{"Nodes", Nodes}, {"NeedsRollback", NeedsRollback}});
}

graph::RunResult At::Run(const request::Context& ctx) const {
  RunState* s = ctx.Get(kStateKey);
  if (s == nullptr) return base::New("*graphstep.At is called outside without a state in context");
  if (s->IsAborted) {
    s->updateResponse(Path, base::Value(), graph::ErrAborted());
    return nullptr;
  }
  if (Node != nullptr) {
    graph::RunResult r = Node->Run(ctx);
    if (r.ok()) {
      if (Progress* p = ctx.Get(kProgressKey); p != nullptr && !s->NeedsRollback) p->applied = true;
      s->updateResponse(Path, std::move(r).value(), base::Error());
    } else {
      s->updateResponse(Path, base::Value(), r.error());
    }
  }
  if (PostCheck != nullptr) {
    graph::RunResult r = PostCheck->Run(ctx);
    if (!r.ok()) s->updateResponse(Path, base::Value(), r.error());
  }
  return nullptr;
}

void At::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {{"Path", Path}, {"Node", Node}, {"PostCheck", PostCheck}});
}

request::Context WithNewState(const request::Context& ctx) { return withState(ctx, false); }

request::Context WithProgress(const request::Context& ctx, std::shared_ptr<Progress> progress) {
  return ctx.With(kProgressKey, std::move(progress));
}

std::shared_ptr<base::Object> RootData(const request::Context& ctx) {
  RunState* s = ctx.Get(kStateKey);
  return s == nullptr ? nullptr : s->Response;
}

ev::ErrorList Errors(const request::Context& ctx) {
  RunState* s = ctx.Get(kStateKey);
  return s == nullptr ? ev::ErrorList() : s->Errors;
}

graph::RunResult RootField(const request::Context& ctx, std::string_view name) {
  RunState* s = ctx.Get(kStateKey);
  if (s == nullptr) return nullptr;
  const base::Value* v = s->Response->Find(name);
  if (v == nullptr) return graph::RunResult(base::Value(), base::Errorf("response field %s%w", name, graph::ErrMissing()));
  ev::ErrorList kept;
  for (const ev::GQLErrorPtr& e : ev::FinalErrors(s->Errors)) {
    if (e->path.empty()) continue;
    const std::string* first = std::get_if<std::string>(&e->path.front());
    if (first != nullptr && *first == name) kept.push_back(e);
  }
  return graph::RunResult(*v, graphql::ListAsError(kept));
}

}  // namespace tessaro::graphstep
