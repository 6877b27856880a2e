/*
 * Walks the response along a pattern and replaces each match with what a node makes of it.
 * Transform::Run starts a Walker at the root object, at() recurses towards the end of the pattern,
 * and runAt() puts the match into the context, where Each() and ThisIn read it back. Results
 * travel up the recursion, and each level stores or drops the result of its child. Redact is the
 * same walk with a node that yields the removal marker.
 */
#include "core/execution/graph/step/jq/jq.h"

#include "core/execution/graph/step/step.h"

namespace tessaro::jq {

namespace {

constexpr request::ContextKey<const SubNode> kSubNodeKey;

class Walker {
 public:
  Walker(const Transform& t, const request::Context& ctx) : t_(t), ctx_(ctx) {}

  graph::RunResult at(const graphql::Path& path, size_t depth, const std::shared_ptr<base::Object>& parent,
                      const base::Value& value) const {
    const size_t n = t_.Pattern.size();
    if (value.is_list()) {
      if (depth == n && t_.OnList != nullptr) return runAt(t_.OnList, path, parent, value);
      auto out = std::make_shared<base::List>();
      out->reserve(value.list()->size());
      graphql::Path sub = path;
      sub.emplace_back(0);
      // Copy the elements first: a node run at one of them may rebuild the
      // list that holds them.
      const base::List elems = *value.list();
      for (size_t i = 0; i < elems.size(); ++i) {
        sub.back() = static_cast<int>(i);
        // The depth stays the same because a list uses up no pattern name. The index is the
        // position in the original list: after element 0 is dropped, the next path still ends in
        // 1.
        graph::RunResult r = at(sub, depth, nullptr, elems[i]);
        if (!r.ok()) return r.error();
        if (r->is_remove()) continue;
        out->push_back(std::move(r).value());
      }
      return base::Value(std::move(out));
    }
    if (value.is_object()) {
      if (depth == n) return runAt(t_.OnValue, path, parent, value);
      const std::string& key = t_.Pattern[depth];
      const std::shared_ptr<base::Object>& obj = value.object();
      const base::Value* child = obj->Find(key);
      if (child == nullptr) return value;
      graphql::Path sub = path;
      sub.emplace_back(key);
      // The child is copied because a node run below may change obj, and the pointer from Find
      // could then dangle.
      graph::RunResult r = at(sub, depth + 1, obj, base::Value(*child));
      if (!r.ok()) return r.error();
      if (r->is_remove()) {
        obj->Remove(key);
      } else {
        obj->Set(key, std::move(r).value());
      }
      return value;
    }
    if (depth == n) return runAt(t_.OnValue, path, parent, value);
    return value;
  }

 private:
  graph::RunResult runAt(const graph::NodePtr& node, const graphql::Path& path,
                         const std::shared_ptr<base::Object>& parent, const base::Value& value) const {
    if (node == nullptr) return value;
    auto match = std::make_shared<const SubNode>(SubNode{path, parent, value});
    return node->Run(ctx_.With(kSubNodeKey, std::move(match)));
  }

  const Transform& t_;
  const request::Context& ctx_;
};

}  // namespace

graph::RunResult Transform::Run(const request::Context& ctx) const {
  std::shared_ptr<base::Object> response = graphstep::RootData(ctx);
  if (response == nullptr) response = std::make_shared<base::Object>();
  graph::RunResult r = Walker(*this, ctx).at({}, 0, nullptr, base::Value(response));
  if (!r.ok()) return r.error();
  // Only an empty pattern can bring back another object here. Its keys are merged into the
  // response, which others hold by pointer, so old keys that it lacks remain; a result that is no
  // object is ignored.
  if (r->is_object() && r->object() != response) {
    for (const auto& [key, value] : *r->object()) response->Set(key, value);
  }
  return base::Value(response);
}

base::Result<SubNode> Each(const request::Context& ctx) {
  const SubNode* match = ctx.Get(kSubNodeKey);
  if (match == nullptr) return base::Errorf("jq.Each() failed: *jq.SubNode %w", graph::ErrMissing());
  return *match;
}

graph::RunResult Redact::Run(const request::Context& ctx) const {
  auto remove = std::make_shared<graph::Func>([](const request::Context&) { return base::Value::Remove(); });
  for (const gql::PathPattern& pattern : Patterns) {
    // The node also serves as OnList, so a list at the end of the pattern goes as a whole. With
    // OnValue alone, "users" would stay behind as an empty list.
    graph::RunResult r = Transform{pattern, remove, remove}.Run(ctx);
    if (!r.ok()) return r.error();
  }
  std::shared_ptr<base::Object> response = graphstep::RootData(ctx);
  return response == nullptr ? base::Value::NewObject() : base::Value(response);
}

void Redact::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {{"Patterns", Patterns}});
}

graph::RunResult ThisIn::Run(const request::Context& ctx) const {
  BASE_ASSIGN_OR_RETURN(SubNode match, Each(ctx));
  return match.Value;
}

void ThisIn::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatStringer(p, spec, String(), kGoTypeName, {});
}

}  // namespace tessaro::jq
