/*
 * Evaluates selections on in-memory nodes into JSON-like values. For a field that is not redacted,
 * JSONCollector::Visit resolves it on the node, passes the result through Encode, stores the
 * encoded form and returns the traverser of the sub-selection. A node's dictionary is stored while
 * still empty and filled later through the pointer it shares with its own collector, so the answer
 * is complete only once the whole walk has ended. Lists fan out through traverse::Traversers, with
 * a member for each element that has something to walk.
 */
#include "core/operation/traverse/static/static.h"

#include "core/schema/directive/directive.h"
#include "lib/base/format.h"

namespace tessaro::static_ {

// A null node or opaque pointer prints as nothing does, but a null list still prints its list
// type.
std::string Value::TypeName() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(int64_t) const { return "int64"; }
    std::string operator()(double) const { return "float64"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(const ListPtr&) const { return "[]interface {}"; }
    std::string operator()(const base::Error&) const { return "error"; }
    std::string operator()(const NodePtr& n) const { return n ? n->TypeName() : "<nil>"; }
    std::string operator()(const OpaquePtr& o) const { return o ? o->TypeName() : "<nil>"; }
  };
  return std::visit(Visitor{}, v_);
}

// A node prints only its type name, so printing never resolves fields or runs a Lazy. List
// elements are joined by single spaces: the integers 1 and 2 print as [1 2].
std::string Value::String() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return base::Sprintf("%v", d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const ListPtr& l) const {
      if (!l) return "[]";
      std::string out = "[";
      for (size_t i = 0; i < l->size(); ++i) out += (i ? " " : "") + (*l)[i].String();
      return out + "]";
    }
    std::string operator()(const base::Error& e) const { return e.Message(); }
    std::string operator()(const NodePtr& n) const { return n ? "&{" + n->TypeName() + "}" : "<nil>"; }
    std::string operator()(const OpaquePtr& o) const { return o ? o->String() : "<nil>"; }
  };
  return std::visit(Visitor{}, v_);
}

// Both overloads write the same entry, so a later Set of a name replaces an earlier one, whether
// that was a plain value or a Lazy.
Map& Map::Set(std::string name, Value value) {
  entries_.insert_or_assign(std::move(name), std::move(value));
  return *this;
}

Map& Map::Set(std::string name, Lazy lazy) {
  entries_.insert_or_assign(std::move(name), std::move(lazy));
  return *this;
}

// The lookup uses the field's name, not its response key: `t2: thing` finds the entry "thing".
Value Map::Resolve(const graphql::Field& field) const {
  auto it = entries_.find(field.name);
  if (it == entries_.end()) return {};
  if (const Lazy* lazy = std::get_if<Lazy>(&it->second)) return (*lazy)(field);
  return std::get<Value>(it->second);
}

// Only the outer value is normalised here. The elements of a list are left as they are, and
// resultAndTraverser encodes each of them in turn.
Value Encode(Encoder* encoder, const Value& value) {
  if (const ListPtr* list = value.as_list()) return *list ? value : Value();
  if (const std::string* s = value.as_string()) return s->empty() ? Value() : value;
  if (const NodePtr* node = value.as_node()) return *node ? value : Value();
  if (const OpaquePtr* opaque = value.as_opaque()) {
    // The null test must come first, because IsZero is called through the pointer.
    if (*opaque == nullptr || (*opaque)->IsZero()) return {};
    return encoder != nullptr ? encoder->ToNode(value) : value;
  }
  // Nothing, booleans, integers, floats and errors.
  return value;
}

namespace {

// The encoded form of `value` and the collector of its sub-selection.
std::pair<base::Value, traverse::TraverserPtr> resultAndTraverser(const ev::Reporter& r, const EncoderPtr& encoder,
                                                                  const Value& value) {
  // The pointers taken below point into `e`, so it has to live until the function returns.
  const Value e = Encode(encoder.get(), value);
  if (e.is_none()) return {base::Value(), nullptr};
  if (const bool* b = e.as_bool()) return {base::Value(*b), nullptr};
  if (const int64_t* i = e.as_int()) return {base::Value(*i), nullptr};
  if (const double* d = e.as_float()) return {base::Value(*d), nullptr};
  if (const std::string* s = e.as_string()) return {base::Value(*s), nullptr};
  // Elements without a traverser keep their place in the output but add no member: "a", "", "b"
  // gives ["a", null, "b"] and an empty Traversers. All elements share `r`, so an error in one is
  // reported at the list's field, without an index.
  if (const ListPtr* list = e.as_list()) {
    base::List out;
    std::vector<traverse::TraverserPtr> visitors;
    out.reserve((*list)->size());
    for (const Value& element : **list) {
      auto [v, t] = resultAndTraverser(r, encoder, element);
      out.push_back(std::move(v));
      if (t != nullptr) visitors.push_back(std::move(t));
    }
    return {base::Value(std::move(out)), std::make_shared<traverse::Traversers>(std::move(visitors))};
  }
  if (const base::Error* err = e.as_error()) {
    ev::Error(r, *err);
    return {base::Value(), nullptr};
  }
  if (const NodePtr* node = e.as_node()) {
    // The value and the collector share this dictionary; fields set during the later walk appear
    // in the value already stored in the parent.
    auto dict = std::make_shared<base::Object>();
    return {base::Value(dict), std::make_shared<JSONCollector>(encoder, *node, dict)};
  }
  // Reached when the value is still opaque after Encode, for example when the encoder hands it
  // back unchanged or there is no encoder.
  r({ev::Message("unknown node %s %s, after encode: %s %s", value.TypeName(), value.String(), e.TypeName(),
                 e.String())});
  return {base::Value(), nullptr};
}

}  // namespace

// The map is not owned and must outlive the collector.
JSONCollector::JSONCollector(EncoderPtr encoder, NodePtr node, std::map<std::string, base::Value>* result)
    : encoder_(std::move(encoder)), node_(std::move(node)), result_(result) {}

JSONCollector::JSONCollector(EncoderPtr encoder, NodePtr node, std::shared_ptr<base::Object> result)
    : encoder_(std::move(encoder)), node_(std::move(node)), result_(std::move(result)) {}

void JSONCollector::Inc(const feature::Metric& metric) {
  if (encoder_ != nullptr) encoder_->Inc(metric);
}

// Directives are read before the redact test, so an unexpected directive is reported on a redacted
// field too. Returning null for such a field also keeps its sub-selection from being walked.
traverse::TraverserPtr JSONCollector::Visit(const ev::Reporter& r, const graphql::Field& field, bool redact) {
  dmap::DMap dm = directive::ParseDMap(r, field.directives, this);
  dm.ExpectOnly(r, {"redact"});
  if (redact) return nullptr;
  auto [value, visitor] = resultAndTraverser(r, encoder_, node_->Resolve(field));
  // Both stores go by response key, so two aliases of one field give two entries.
  if (auto* const* literal = std::get_if<std::map<std::string, base::Value>*>(&result_)) {
    (**literal)[field.ResponseKey()] = std::move(value);
  } else {
    std::get<std::shared_ptr<base::Object>>(result_)->Set(field.ResponseKey(), std::move(value));
  }
  return visitor;
}

}  // namespace tessaro::static_
