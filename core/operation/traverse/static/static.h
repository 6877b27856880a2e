#pragma once

// A small evaluator of selection sets over a tree of resolvable nodes, for
// answers that are known when an operation compiles (introspection).
//
//   auto root = std::make_shared<static_::JSONCollector>(encoder, node, &literal);
//   traverse::VisitAll(r, *root, selections);
//
// A Node gives the value of each field selected on it. The collector encodes
// that value as JSON-like data (null, bool, 64-bit integer, double, string,
// list, dictionary): a node becomes a dictionary filled by a collector of its
// own from the field's sub-selection, a list is encoded element by element and
// its sub-selection goes to every element. An error given as a value is
// reported at its field, which gets null. A value the collector does not know
// (an Opaque) goes through the Encoder's ToNode first.
//
// Nested dictionaries keep their keys in selection order. Collectors, nodes
// and encoders belong to one compilation and are used by one thread.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/operation/traverse/traverse.h"
#include "lib/base/error.h"
#include "lib/base/value.h"

namespace tessaro::static_ {

class Node;
class Opaque;
class Value;
using NodePtr = std::shared_ptr<const Node>;
using OpaquePtr = std::shared_ptr<const Opaque>;
using ListPtr = std::shared_ptr<const std::vector<Value>>;

// A value the collector cannot encode by itself: the encoder turns it into a
// node or a plain value.
class Opaque {
 public:
  virtual ~Opaque() = default;
  // The name printed by %T.
  virtual std::string TypeName() const = 0;
  // The text printed by %v.
  virtual std::string String() const = 0;
  // A reference to nothing encodes as null.
  virtual bool IsZero() const { return false; }
};

// What a node gives for a field: nothing (null), a plain value, a list (a
// null list is absent and encodes as null; an empty one as []), an error, a
// node, or an opaque value.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(int64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::vector<Value> v) : v_(std::make_shared<const std::vector<Value>>(std::move(v))) {}
  Value(ListPtr v) : v_(std::move(v)) {}
  Value(base::Error v) : v_(std::move(v)) {}
  Value(NodePtr v) : v_(std::move(v)) {}
  Value(OpaquePtr v) : v_(std::move(v)) {}

  bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const int64_t* as_int() const { return std::get_if<int64_t>(&v_); }
  const double* as_float() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const ListPtr* as_list() const { return std::get_if<ListPtr>(&v_); }
  const base::Error* as_error() const { return std::get_if<base::Error>(&v_); }
  const NodePtr* as_node() const { return std::get_if<NodePtr>(&v_); }
  const OpaquePtr* as_opaque() const { return std::get_if<OpaquePtr>(&v_); }

  // %T and %v of messages.
  std::string TypeName() const;
  std::string String() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, ListPtr, base::Error, NodePtr, OpaquePtr> v_;
};

// Anything whose fields can be selected.
class Node {
 public:
  virtual ~Node() = default;
  // The value of `field` on this node.
  virtual Value Resolve(const graphql::Field& field) const = 0;
  // %T of messages.
  virtual std::string TypeName() const = 0;
};

// Counts feature use, and turns opaque values into nodes or plain values.
class Encoder : public feature::MetricConsumer {
 public:
  virtual Value ToNode(const Value& value) = 0;
};
using EncoderPtr = std::shared_ptr<Encoder>;

// A value computed only when, and each time, its field is selected; it may
// read the field's arguments.
using Lazy = std::function<Value(const graphql::Field& field)>;

// Field name to value; a Lazy is called with the selected field. A name
// without an entry is null.
class Map final : public Node {
 public:
  Map() = default;
  Map& Set(std::string name, Value value);
  Map& Set(std::string name, Lazy lazy);

  Value Resolve(const graphql::Field& field) const override;
  std::string TypeName() const override { return "static.Map"; }

 private:
  std::map<std::string, std::variant<Value, Lazy>, std::less<>> entries_;
};

// Plain values as they are, a null list and an empty string as nothing, an
// opaque value through the encoder (a list it gives stays a list).
Value Encode(Encoder* encoder, const Value& value);

// The collector of one selection level: each selected field is resolved on
// the node, encoded and stored under its response key. Only @redact is
// accepted on the fields; a redacted field is left out.
class JSONCollector final : public traverse::Traverser {
 public:
  // Stores into an operation's literal answers.
  JSONCollector(EncoderPtr encoder, NodePtr node, std::map<std::string, base::Value>* result);
  // Stores into a dictionary of the answer.
  JSONCollector(EncoderPtr encoder, NodePtr node, std::shared_ptr<base::Object> result);

  void Inc(const feature::Metric& metric) override;
  traverse::TraverserPtr Visit(const ev::Reporter& r, const graphql::Field& field, bool redact) override;

 private:
  EncoderPtr encoder_;
  NodePtr node_;
  std::variant<std::map<std::string, base::Value>*, std::shared_ptr<base::Object>> result_;
};

}  // namespace tessaro::static_
