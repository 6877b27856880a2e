#pragma once

// What one CEL expression may read, and how it reads it.
//
// An Input names the parts of a request an expression may read besides the
// request itself (operation name, time, caller): the operation's variables,
// the current element `this`, the response built so far. From it come the
// declarations the expression is checked against (CompilingEnv) and, for each
// evaluation, the activation that supplies the values (Bind).
//
// Declared variables: `request` (struct qtx.request: operationName, time,
// auth {uid, token}, and variables when the input has them), `this` (when
// set) and `response` (when set), plus aliases that name a field directly:
// request.operationName, request.time, request.auth, request.auth.uid,
// request.auth.token, auth, auth.uid, auth.token, response.<field>, vars,
// vars.<v>, request.variables.<v>, and each variable's bare name unless it is
// a reserved word or already means something else.
//
// Values are computed when the expression first reads them, so a failure
// (a missing variable, an unauthenticated caller, an earlier response error)
// fails only expressions that read it. The phase decides what is unknown:
// in "DryRun" (the operation compiler, which has no request) the caller, the
// time, the variables behind vars. and request.variables., `this` and the
// response; in "Validation" `this` and the response; in "Execution" nothing.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engineapi/env/env.h"
#include "core/engineapi/request/context.h"
#include "core/engineapi/request/request.h"
#include "core/execution/graph/graph.h"
#include "core/operation/node/value/value.h"
#include "lib/base/result.h"
#include "lib/cel/activation.h"
#include "lib/cel/env.h"

namespace tessaro::bindings {

// A data type of values that exist only inside CEL (the request's own
// fields). Results of expressions never have it.
class CELOnlyType final : public value::DataType {
 public:
  static constexpr std::string_view kGoTypeName = "*bindings.CELOnlyType";
  explicit CELOnlyType(::cel::Type type) : Type(std::move(type)) {}

  const ::cel::Type Type;

  std::optional<::cel::Type> CELType() const override { return Type; }
  // Always "unimplemented ParseCELResult for type <type> in CELOnlyType".
  base::Result<base::Value> ParseCELResult(const ::cel::Value& v) const override;
  // The value unchanged.
  base::Result<base::Value> ResolveVar(const request::Context& ctx, const base::Value& v) const override;
  // The CEL type ("string", "map(string, dyn)").
  std::string String() const override { return Type.ToString(); }
  std::string_view TypeName() const override { return kGoTypeName; }
};

// How Bind reads the request of an evaluation.
class Binder {
 public:
  virtual ~Binder() = default;
  // The admin flag and the signed-in user (null for none).
  virtual std::pair<bool, std::shared_ptr<const request::User>> GetAuth(const request::Context& ctx) const = 0;
  virtual base::Timestamp GetNow(const request::Context& ctx) const = 0;
  virtual std::string GetOperationName(const request::Context& ctx) const = 0;
  // The response data so far (an object); with an error when earlier fields
  // failed.
  virtual graph::RunResult GetResponse(const request::Context& ctx) const = 0;
  virtual graph::RunResult GetResponseField(const request::Context& ctx, std::string_view name) const = 0;
  virtual graph::RunResult GetThis(const request::Context& ctx) const = 0;
  // The request's variables; never null.
  virtual std::shared_ptr<const base::Object> GetVariables(const request::Context& ctx) const = 0;
};

// The activation of one evaluation. It reads its Input and Binder while the
// evaluation runs, so both must outlive it; it belongs to one thread.
class Activation {
 public:
  Activation(const Activation&) = delete;
  Activation& operator=(const Activation&) = delete;
  ~Activation();

  const ::cel::Activation& activation() const;

 private:
  friend class Input;
  struct State;
  Activation();

  std::unique_ptr<State> state_;
  ::cel::MapActivation bindings_;
  std::optional<::cel::PartialActivation> partial_;
};

// The names that are not bare aliases of variables: the 27 reserved words.
bool IsReservedWord(std::string_view name);

class Input {
 public:
  Input() = default;

  // A copy with the variables set (and hasVars).
  [[nodiscard]] Input WithVars(value::Object vars) const;
  // A copy with `this` set; `type` may be null (no `this`).
  [[nodiscard]] Input WithThis(value::DataTypePtr type, bool non_null) const;
  // A copy with the response set (and hasResponse).
  [[nodiscard]] Input WithResponse(value::Object response) const;
  // A copy whose response is the first `count` entries of `entries` (a list
  // that may grow meanwhile, never change) followed by `tail`, made when it is
  // first read. Inputs made for each field of a level this way cost nothing
  // until one is read, instead of a copy of all earlier entries each.
  [[nodiscard]] Input WithResponsePrefix(std::shared_ptr<const std::vector<value::ObjectEntry>> entries, size_t count,
                                         std::vector<value::ObjectEntry> tail = {}) const;

  // An empty object when the input has none.
  const value::Object& vars() const;
  bool hasVars() const { return vars_ != nullptr; }
  // Null when the input has no `this`.
  const value::DataTypePtr& this_() const { return this_type_; }
  bool thisNonNull() const { return this_non_null_; }
  const value::Object& response() const;
  bool hasResponse() const { return response_ != nullptr; }

  // The CEL environment of `env` extended with this input's declarations.
  // A declaration clash (a variable named like a standard identifier, such
  // as list) is an error.
  base::Result<std::shared_ptr<const ::cel::Env>> CompilingEnv(const engineenv::Env& env) const;
  // The same over any CEL environment.
  base::Result<std::shared_ptr<const ::cel::Env>> Declare(const std::shared_ptr<const ::cel::Env>& parent) const;

  // The names this input declares: request, this and response when set, and
  // every alias.
  std::vector<std::string> Names() const;

  // The activation of one evaluation for the phase of `ctx`, with uuidV4
  // bound for that phase; checked programs of CompilingEnv evaluate against
  // it. Fails only for a phase without CEL ("unknown CEL phase: ...").
  // With `names`, only those of the declared names are bound: a caller that
  // knows which names its program reads saves binding the rest.
  base::Result<std::unique_ptr<Activation>> Bind(const request::Context& ctx, const Binder& binder,
                                                 const std::vector<std::string>* names = nullptr) const;

  // The unknown patterns of a phase (empty for "Execution" and for phases
  // without CEL).
  std::vector<::cel::AttributePattern> UnknownPatterns(std::string_view phase) const;

 private:
  std::shared_ptr<const value::Object> vars_;
  value::DataTypePtr this_type_;
  bool this_non_null_ = false;
  // The response, made on first read (from any thread).
  struct Response {
    std::shared_ptr<const std::vector<value::ObjectEntry>> entries;
    size_t count = 0;
    std::vector<value::ObjectEntry> tail;
    mutable std::once_flag made_once;
    mutable std::shared_ptr<const value::Object> made;
    const value::Object& Get() const;
  };
  std::shared_ptr<const Response> response_;
};

}  // namespace tessaro::bindings
