/*
 * Runs compiled CEL expressions as graph nodes and shapes the errors they give. New compiles the
 * text, plans it for the environment at hand and wraps the expression in RedactError. At request
 * time Expr::Run gets a program from Plan, binds the input and evaluates, with the Get methods
 * reading the request and the response so far from the context. DenyUnlessTrue and
 * RedactCheckError turn a node's outcome into permission or refusal. How much an error tells
 * depends on the debug details preview, which Expr::Run and the two redacting nodes consult.
 * Requests share the planned program under a mutex.
 */
#include "core/execution/graph/cel/cel.h"

#include "core/cel/compile/compile.h"
#include "core/cel/evaluate/evaluate.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/request/request.h"
#include "core/execution/graph/step/jq/jq.h"
#include "core/execution/graph/step/step.h"
#include "lib/base/format.h"
#include "lib/cel/serialize.h"
#include "lib/graphql/error.h"

namespace tessaro::graphcel {

namespace {

bool DebugDetails(const request::Context& ctx) {
  return graphenv::Env(ctx)->Has(preview::kGqlErrorDebugDetails);
}

// The variables a checked expression reads; nothing for a tree that was not
// checked, whose names are resolved while it runs.
std::optional<std::vector<std::string>> ReadVariables(const tessaro::cel::CheckedExpr& compiled) {
  base::Result<::cel::Ast> ast = ::cel::FromProto(compiled);
  // No value means that the names are unknown, which differs from an empty list, meaning that no
  // variable is read. Run turns the first into a null pointer for Bind.
  if (!ast.ok() || !ast->checked) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [id, ref] : ast->reference_map) {
    // A reference with overload ids is a function call; one with just a name is an identifier.
    if (ref.overload_ids.empty() && !ref.name.empty()) names.push_back(ref.name);
  }
  // The map has an entry for each place a name is used, so x + x gives x twice. Sorting brings
  // equal names together, which unique needs to drop them.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// A missing node becomes an ordinary error instead of a crash, and kind tells which wrapper lacked
// it. For DenyUnlessTrue that means a denial.
graph::RunResult RunInner(const graph::NodePtr& node, std::string_view kind, const request::Context& ctx) {
  if (node == nullptr) return base::Errorf("%s has no node to run", kind);
  return node->Run(ctx);
}

}  // namespace

// ---- Expr ----

Expr::Expr(std::string original, tessaro::cel::CheckedExpr compiled, bindings::Input input,
           value::DataTypePtr output_type)
    : Original(std::move(original)),
      Compiled(std::move(compiled)),
      Input(std::move(input)),
      OutputType(std::move(output_type)) {}

// Keeps one program, the one for the last environment planned. declaration_failed is set when the
// input cannot be declared and is not cleared here, so the caller must start it at false.
base::Result<std::shared_ptr<const Expr::Planned>> Expr::Plan(const std::shared_ptr<const ::cel::Env>& base,
                                                               bool* declaration_failed) const {
  {
    absl::ReaderMutexLock lock(&mu_);
    // Compares the pointer, not the contents: a new environment object means a new plan. The
    // cached entry holds the environment, so its address cannot be reused while it is compared
    // against.
    if (planned_ && planned_->base == base) return planned_;
  }
  if (base == nullptr) return base::New("missing CEL environment during evaluation");
  // The input's declarations over this environment: what Bind would extend
  // it with, less uuidV4, which the activation binds.
  base::Result<std::shared_ptr<const ::cel::Env>> env = Input.Declare(base);
  if (!env.ok()) {
    *declaration_failed = true;
    return base::Errorf("failed to bind CEL input: %w", env.error());
  }
  BASE_ASSIGN_OR_RETURN(std::shared_ptr<const ::cel::Program> program, evaluate::Plan(*env, Compiled));
  auto planned = std::make_shared<const Planned>(Planned{base, program, ReadVariables(Compiled)});
  // The lock is not held while planning, so two requests may plan at the same time. Both programs
  // are valid, the later one stays in the cache, and each caller uses its own.
  absl::MutexLock lock(&mu_);
  planned_ = planned;
  return planned;
}

graph::RunResult Expr::Run(const request::Context& ctx) const {
  std::shared_ptr<const engineenv::Env> env = graphenv::Env(ctx);
  bool declaration_failed = false;
  base::Result<std::shared_ptr<const Planned>> planned = Plan(env->CELEnv, &declaration_failed);
  // Extending the environment is part of binding, as it is at compile time.
  if (declaration_failed) return planned.error();
  // Points into planned, which must therefore stay alive until Bind has returned. A planning error
  // is held back here: binding runs first, and a failure there is the one reported.
  const std::vector<std::string>* names = planned.ok() && (*planned)->names ? &*(*planned)->names : nullptr;
  base::Result<std::unique_ptr<bindings::Activation>> act = Input.Bind(ctx, *this, names);
  if (!act.ok()) return base::Errorf("failed to bind CEL input: %w", act.error());
  // The lambda gathers a missing output type, a held-back planning error and an evaluation error
  // into one result, so that all three get the same treatment below.
  base::Result<base::Value> result = [&]() -> base::Result<base::Value> {
    if (OutputType == nullptr) return base::New("the expression has no output type");
    if (!planned.ok()) return planned.error();
    return evaluate::Run(*(*planned)->program, *OutputType, (*act)->activation());
  }();
  if (result.ok()) return std::move(result).value();
  // With debug details the enclosing RedactError shows the expression.
  if (env->Has(preview::kGqlErrorDebugDetails)) return result.error();
  // Without debug details RedactError passes the error on unchanged, so the expression has to be
  // named here.
  return base::Errorf("%s: %w", String(), result.error());
}

std::string Expr::String() const { return base::Sprintf("CEL(%q -> %v)", Original, OutputType); }

void Expr::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatStringer(p, spec, String(), kGoTypeName, {{"Original", Original}, {"OutputType", OutputType}});
}

std::pair<bool, std::shared_ptr<const request::User>> Expr::GetAuth(const request::Context& ctx) const {
  const request::Auth& auth = graphrequest::dataInCtx(ctx)->Request->Auth;
  return {auth.Admin, auth.User};
}

base::Timestamp Expr::GetNow(const request::Context& ctx) const { return graphrequest::GetNow(ctx); }

std::string Expr::GetOperationName(const request::Context& ctx) const {
  return graphrequest::dataInCtx(ctx)->Request->OperationName;
}

// Can return a value and an error together, so a partly failed response still shows what it has.
// Before there is data, the value is an empty object and not null.
graph::RunResult Expr::GetResponse(const request::Context& ctx) const {
  std::shared_ptr<base::Object> data = graphstep::RootData(ctx);
  base::Value v = data ? base::Value(data) : base::Value(base::Object());
  ev::ErrorList errs = graphstep::Errors(ctx);
  if (errs.empty()) return v;
  return graph::RunResult(std::move(v), graphql::ListAsError(ev::FinalErrors(errs)));
}

graph::RunResult Expr::GetResponseField(const request::Context& ctx, std::string_view name) const {
  return graphstep::RootField(ctx, name);
}

graph::RunResult Expr::GetThis(const request::Context& ctx) const {
  base::Result<jq::SubNode> match = jq::Each(ctx);
  if (!match.ok()) {
    // A wrapped ErrMissing is replaced by the bare one, which drops the text around it; other
    // errors pass through as they are.
    if (base::Is(match.error(), graph::ErrMissing())) return graph::ErrMissing();
    return match.error();
  }
  return match->Value;
}

std::shared_ptr<const base::Object> Expr::GetVariables(const request::Context& ctx) const {
  std::shared_ptr<const request::Request> req = graphrequest::dataInCtx(ctx)->Request;
  // The aliasing constructor points at the variables but shares ownership of the request, so they
  // stay valid as long as the result is held, and nothing is copied.
  return std::shared_ptr<const base::Object>(req, &req->Variables);
}

// On failure the reason goes to the reporter and the result is null, so callers have to check for
// it.
graph::NodePtr New(const ev::Reporter& r, const engineenv::Env& env, const bindings::Input& input,
                   std::string_view text, const value::DataTypePtr& data_type) {
  base::Result<std::shared_ptr<const ::cel::Env>> cel_env = input.CompilingEnv(env);
  if (!cel_env.ok()) {
    r({ev::Message("Failed to extend CEL environment: %v", cel_env.error())});
    return nullptr;
  }
  // A data type without a CEL type of its own takes any result; its
  // ParseCELResult decides at evaluation.
  ::cel::Type want = data_type ? data_type->CELType().value_or(::cel::Type::Dyn()) : ::cel::Type::Dyn();
  base::Result<tessaro::cel::CheckedExpr> compiled = compile::Compile(*cel_env, text, want);
  if (!compiled.ok()) {
    r({ev::Message("Failed to compile %s expression %q: %v", want, text, compiled.error())});
    return nullptr;
  }
  auto expr = std::make_shared<Expr>(std::string(text), std::move(compiled).value(), input, data_type);
  // Plan now, in the environment the expression was checked in; requests of
  // this environment reuse the program.
  if (base::Result<std::shared_ptr<const ::cel::Program>> program = evaluate::Plan(*cel_env, expr->Compiled);
      program.ok()) {
    // The key is env.CELEnv, not the extended cel_env, because that is what Run hands to Plan;
    // with the extended one the cache would never match. A failed plan is not reported here: the
    // first Run plans again and returns the error.
    auto planned = std::make_shared<const Expr::Planned>(Expr::Planned{env.CELEnv, *program, ReadVariables(expr->Compiled)});
    absl::MutexLock lock(&expr->mu_);
    expr->planned_ = std::move(planned);
  }
  return std::make_shared<RedactError>(expr, base::Sprintf("Failed to compute %v_Expr", data_type));
}

// ---- DenyUnlessTrue ----

graph::RunResult DenyUnlessTrue::Run(const request::Context& ctx) const {
  graph::RunResult r = RunInner(Node, "DenyUnlessTrue", ctx);
  // An error in the condition denies, as a false one does. It is formatted with %v, so its text is
  // kept but callers cannot match the inner error.
  if (!r.ok()) return base::Errorf("denied due to error: %v", r.error());
  // Only the boolean true passes, and the result is then null. The number 1, the string "true" and
  // null are all denied.
  if (r->is_bool() && r->bool_value()) return nullptr;
  return base::Errorf("denied due to non-true result: %v", *r);
}

std::string DenyUnlessTrue::String() const { return base::Sprintf("DenyUnlessTrue(%v)", Node); }

void DenyUnlessTrue::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatStringer(p, spec, String(), kGoTypeName, {{"Node", Node}});
}

// ---- RedactError, RedactCheckError ----

std::string Presentation::String() const { return base::Sprintf("%v", Node); }

void Presentation::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatStringer(p, spec, String(), TypeName(), {{"Node", Node}, {"Subject", Subject}});
}

// Without debug details the inner result goes through untouched, including its error. With them
// the error is rebuilt with the expression in the details and Subject as the message.
graph::RunResult RedactError::Run(const request::Context& ctx) const {
  graph::RunResult r = RunInner(Node, "RedactError", ctx);
  if (r.ok() || !DebugDetails(ctx)) return r;
  return graphql::ListAsError(
      ev::Annotate(ev::DebugErrorf("CEL expression failed: %w\nExpression evaluated: %v", r.error(), Node),
                   {ev::Message("%s", Subject)}));
}

// Success gives null, as only the error of a check counts. Without debug details the inner error
// is dropped and the answer is just Subject and ErrAborted.
graph::RunResult RedactCheckError::Run(const request::Context& ctx) const {
  graph::RunResult r = RunInner(Node, "RedactCheckError", ctx);
  if (r.ok()) return nullptr;
  if (!DebugDetails(ctx)) return base::Errorf("%s %w", Subject, graph::ErrAborted());
  // ErrAborted is wrapped here too, as in the short form above, and the message reads the same;
  // the inner error and the requirement go into the details.
  return graphql::ListAsError(ev::Annotate(
      ev::DebugErrorf("@check(expr) rejected the request: %w %w\nCheck Requirement Evaluated: %v", r.error(),
                      graph::ErrAborted(), Node),
      {ev::Message("%s %s", Subject, graph::ErrAborted()), ev::Code(grpc::StatusCode::PERMISSION_DENIED)}));
}

}  // namespace tessaro::graphcel
