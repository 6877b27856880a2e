#pragma once

// CEL expressions in execution graphs.
//
//   Expr              evaluates one compiled expression against the request
//   DenyUnlessTrue    passes when its node yields true, denies otherwise
//   RedactError       how a failing expression is shown to the caller
//   RedactCheckError  how a failing @check is shown; it aborts the request
//
// With the preview flag gql_error_debug_details a failure reaches the caller
// as a GraphQL error whose message is the wrapper's subject and whose
// "debugDetails" hold the expression and the cause; without it the caller
// reads the expression and the cause (RedactError) or only the check's
// message (RedactCheckError).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "core/cel/bindings/bindings.h"
#include "core/engineapi/env/env.h"
#include "core/engineapi/request/context.h"
#include "core/ev/ev.h"
#include "core/execution/graph/graph.h"
#include "core/operation/node/value/value.h"
#include "lib/cel/checked.pb.h"
#include "lib/cel/program.h"

namespace tessaro::graphcel {

// One compiled expression and what its result becomes.
class Expr final : public graph::Node, public bindings::Binder {
 public:
  static constexpr std::string_view kGoTypeName = "*graphcel.Expr";
  Expr(std::string original, tessaro::cel::CheckedExpr compiled, bindings::Input input,
       value::DataTypePtr output_type);

  const std::string Original;
  const tessaro::cel::CheckedExpr Compiled;
  const bindings::Input Input;
  const value::DataTypePtr OutputType;

  // The value of the expression through OutputType (null for a CEL null).
  // Without the debug-details flag a failure reads "CEL(...): <cause>";
  // with it the cause is returned as it is, for RedactError to present.
  graph::RunResult Run(const request::Context& ctx) const override;
  // CEL("<text>" -> <output type>)
  std::string String() const;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;

  // The request as the expression reads it.
  std::pair<bool, std::shared_ptr<const request::User>> GetAuth(const request::Context& ctx) const override;
  base::Timestamp GetNow(const request::Context& ctx) const override;
  std::string GetOperationName(const request::Context& ctx) const override;
  // With the final form of the errors recorded so far as an error.
  graph::RunResult GetResponse(const request::Context& ctx) const override;
  graph::RunResult GetResponseField(const request::Context& ctx, std::string_view name) const override;
  // A missing match is graph::ErrMissing() itself.
  graph::RunResult GetThis(const request::Context& ctx) const override;
  std::shared_ptr<const base::Object> GetVariables(const request::Context& ctx) const override;

 private:
  friend graph::NodePtr New(const ev::Reporter& r, const engineenv::Env& env, const bindings::Input& input,
                            std::string_view text, const value::DataTypePtr& data_type);

  // A program planned for the CEL environment `base`, with the variables it
  // reads (nothing: all may be read).
  struct Planned {
    std::shared_ptr<const ::cel::Env> base;
    std::shared_ptr<const ::cel::Program> program;
    std::optional<std::vector<std::string>> names;
  };
  // The program for `base`. Field access is fixed when a program is planned,
  // so each node plans once, in its compiling environment, and reuses the
  // program for every request of that environment. A failure to declare the
  // input sets *declaration_failed.
  base::Result<std::shared_ptr<const Planned>> Plan(const std::shared_ptr<const ::cel::Env>& base,
                                                    bool* declaration_failed) const;

  mutable absl::Mutex mu_;
  mutable std::shared_ptr<const Planned> planned_ ABSL_GUARDED_BY(mu_);
};

// Compiles `text` for the CEL type of `data_type` in the environment of
// `input` over `env`, and wraps the expression node in a RedactError with the
// subject "Failed to compute <data type>_Expr". A failure is reported through
// `r` ("Failed to extend CEL environment: ...", "Failed to compile <type>
// expression "<text>": ...") and gives no node.
graph::NodePtr New(const ev::Reporter& r, const engineenv::Env& env, const bindings::Input& input,
                   std::string_view text, const value::DataTypePtr& data_type);

// Succeeds (with no value) when the node yields the boolean true. Any other
// result denies ("denied due to non-true result: ..."), a failure too
// ("denied due to error: ...", keeping only the cause's text).
class DenyUnlessTrue final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "graphcel.DenyUnlessTrue";
  explicit DenyUnlessTrue(graph::NodePtr node) : Node(std::move(node)) {}

  const graph::NodePtr Node;

  graph::RunResult Run(const request::Context& ctx) const override;
  // DenyUnlessTrue(<node>)
  std::string String() const;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// What RedactError and RedactCheckError share: the node whose failure they
// present, and the subject they present it under. They print as the node.
class Presentation : public graph::Node {
 public:
  Presentation(graph::NodePtr node, std::string subject) : Node(std::move(node)), Subject(std::move(subject)) {}

  const graph::NodePtr Node;
  const std::string Subject;

  // The node's form.
  std::string String() const;
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// The node's value; with the debug-details flag a failure becomes one GraphQL
// error with the message Subject and the expression and cause in
// "debugDetails" (the cause stays in the chain either way).
class RedactError final : public Presentation {
 public:
  static constexpr std::string_view kGoTypeName = "*graphcel.RedactError";
  using Presentation::Presentation;

  graph::RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
};

// A @check: no value on success. A failure aborts the request: it reads
// "<Subject> (aborted)" and wraps graph::ErrAborted(); with the debug-details
// flag it is a GraphQL error with code 7 (permission denied) whose
// "debugDetails" hold the cause and the check, and only then is the cause
// kept.
class RedactCheckError final : public Presentation {
 public:
  static constexpr std::string_view kGoTypeName = "*graphcel.RedactCheckError";
  using Presentation::Presentation;

  graph::RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
};

}  // namespace tessaro::graphcel
