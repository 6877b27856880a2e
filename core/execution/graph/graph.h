#pragma once

// The execution graph: every compiled operation runs as a graph of nodes, each
// of which computes one value for the current request from the request
// context. Graphs are built once and never changed afterwards; nodes keep no
// per-request state (that lives in request-context entries), so one node may
// stand at several places of a graph and serve any number of requests at once.
// Nodes are therefore held as shared references to const.
//
// Conventions every node kind keeps:
//   * Run may be called any number of times in one request and computes anew
//     each time, unless its kind says otherwise.
//   * ErrMissing means the value does not exist in this request (a variable
//     the request did not give, an absent key); a null value with no error
//     means it exists and is null. Callers test ErrMissing by identity.
//   * A failure is an error; the value returned with it is ignored except by
//     the few callers whose node kinds document a value beside errors.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engineapi/request/context.h"
#include "core/execution/graph/print.h"
#include "lib/base/result.h"
#include "lib/base/value.h"

namespace tessaro::graph {

// What a run gives: a value, an error, or, for the node kinds that document
// it, a value together with errors. It works with BASE_ASSIGN_OR_RETURN like
// base::Result.
class [[nodiscard]] RunResult {
 public:
  RunResult() = default;
  RunResult(std::nullptr_t) {}
  RunResult(base::Value value) : value_(std::move(value)) {}
  RunResult(base::Error err) : err_(std::move(err)) {}
  RunResult(base::Value value, base::Error err) : value_(std::move(value)), err_(std::move(err)) {}
  RunResult(base::Result<base::Value> r) {
    if (r.ok()) {
      value_ = std::move(r).value();
    } else {
      err_ = r.error();
    }
  }

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const base::Error& error() const { return err_; }
  // The value; null after a failure unless the node gave one beside it.
  const base::Value& value() const& { return value_; }
  base::Value&& value() && { return std::move(value_); }
  const base::Value& operator*() const& { return value_; }
  const base::Value* operator->() const { return &value_; }

 private:
  base::Value value_;
  base::Error err_;
};

class Node : public Printable {
 public:
  virtual RunResult Run(const request::Context& ctx) const = 0;
};

using NodePtr = std::shared_ptr<const Node>;
using NodeList = std::vector<NodePtr>;

// The sentinel errors of execution, process-wide and compared by identity.
const base::Error& ErrMissing();     // "is missing": the value does not exist at run time
const base::Error& ErrNull();        // "is null": null where a value was required
const base::Error& ErrAborted();     // "(aborted)": a step skipped because the request was aborted
const base::Error& ErrRolledBack();  // "(rolled back)": a response key nulled by a rollback

// ---- structural node kinds ----

// Runs every node, whatever the earlier ones gave; null, with all failures
// together as one GraphQL error list.
class All final : public Node {
 public:
  static constexpr std::string_view kGoTypeName = "*graph.All";
  explicit All(NodeList nodes) : Nodes(std::move(nodes)) {}

  const NodeList Nodes;

  RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// Whether one of the nodes yields a value: true at the first that runs
// without error, skipping those that are missing; another failure is
// returned at once. No nodes: false.
class AnyExist final : public Node {
 public:
  static constexpr std::string_view kGoTypeName = "*graph.AnyExist";
  explicit AnyExist(NodeList nodes) : Nodes(std::move(nodes)) {}

  const NodeList Nodes;

  RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// One key of the object that Node yields; missing for null or an absent key.
class Field final : public Node {
 public:
  static constexpr std::string_view kGoTypeName = "*graph.Field";
  static std::shared_ptr<const Field> Make(NodePtr node, std::string key);

  NodePtr Node;
  std::string Key;  // printed and stored as "Field"

  RunResult Run(const request::Context& ctx) const override;
  // "%v.%s" of the inner node and the key.
  std::string String() const;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// A node made of a function, for callbacks built in process; never stored in
// plans.
class Func final : public Node {
 public:
  using Fn = std::function<RunResult(const request::Context&)>;
  static constexpr std::string_view kGoTypeName = "graph.Func";
  explicit Func(Fn fn) : fn_(std::move(fn)) {}

  RunResult Run(const request::Context& ctx) const override { return fn_(ctx); }
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;

 private:
  Fn fn_;
};

// A stored value, the same at every run: consumers must not change a list or
// object it hands out.
class Literal final : public Node {
 public:
  static constexpr std::string_view kGoTypeName = "*graph.Literal";
  explicit Literal(base::Value data) : Data(std::move(data)) {}

  const base::Value Data;

  RunResult Run(const request::Context&) const override { return Data; }
  // "%v" of Data.
  std::string String() const;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// A fresh value at every run, made by the function New.
class New final : public Node {
 public:
  using Fn = std::function<base::Value()>;
  static constexpr std::string_view kGoTypeName = "*graph.New";
  static std::shared_ptr<const New> Make(Fn fn);

  Fn Create;  // printed as "New"

  RunResult Run(const request::Context&) const override { return Create(); }
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// Runs the nodes in order and stops at the first failure; null on success.
class Sequence final : public Node {
 public:
  static constexpr std::string_view kGoTypeName = "graph.Sequence";
  explicit Sequence(NodeList nodes) : Nodes(std::move(nodes)) {}

  const NodeList Nodes;

  RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

}  // namespace tessaro::graph
