/*
 * Builds the outcome of a request and converts it to and from error values. A failure other than
 * INTERNAL carries its text in the status itself, while INTERNAL keeps the canned status and gets
 * its text as an added GraphQL error. Additions are made on a new Result, which is what lets the
 * canned ones be shared.
 */
#include "core/engineapi/result/result.h"

#include "core/ev/ev.h"

namespace tessaro::result {

std::string CodeName(grpc::StatusCode code) {
  // Indexed by the numeric gRPC code, so the order matters: 5 gives "NotFound", and 42, past the
  // last name at 16, gives "Code(42)".
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return std::string(kNames[n]);
  return base::Sprintf("Code(%d)", n);
}

base::Error Status::Err() const {
  if (code == grpc::StatusCode::OK) return base::Error();
  return base::Error(std::make_shared<StatusError>(*this));
}

std::string StatusError::Message() const {
  return base::Sprintf("rpc error: code = %s desc = %s", CodeName(status_.code), status_.message);
}

Result Result::WithDetailsText(const base::Error& err, std::string text) const {
  grpc::StatusCode code = Status ? Status->code : grpc::StatusCode::OK;
  // Only the list is new: the data and the earlier errors are the same objects as in this result.
  Result out{.Data = Data, .Status = Status, .Errors = Errors, .FeatureCounters = FeatureCounters};
  if (err) {
    // The wrapper adds nothing to the message; the error's text goes to
    // "debugDetails" and the error stays in the cause chain.
    base::Error detail = ev::DebugErrorf("%w", err);
    // Annotate merely queues the message and the code; FinalErrors runs the queue and completes
    // the message.
    graphql::ErrorList added =
        ev::FinalErrors(graphql::ListAsError(ev::Annotate(detail, {ev::Message("%s", text), ev::Code(code)})));
    out.Errors.insert(out.Errors.end(), added.begin(), added.end());
  } else {
    // Built complete, with its text and code set directly, so it needs no finishing.
    auto e = std::make_shared<graphql::GQLError>(std::move(text));
    exts::Code.Set(*e, code);
    out.Errors.push_back(std::move(e));
  }
  return out;
}

base::Error Result::AsError() const {
  if (Status) return Status->Err();
  return graphql::ListAsError(Errors);
}

Result StatusfText(grpc::StatusCode code, std::string text) {
  if (code == grpc::StatusCode::INTERNAL) return InternalError().WithDetailsText(base::Error(), std::move(text));
  return Result{.Status = result::Status{code, std::move(text)}};
}

Result Errors(const base::Error& err) { return Result{.Errors = ev::FinalErrors(err)}; }

namespace {

// Never freed, so the references stay valid until the process ends. Callers keep the result in a
// function-local static, which makes the allocation happen once.
const Result& Canned(grpc::StatusCode code, std::string_view message) {
  return *new Result{.Status = Status{code, std::string(message)}};
}

}  // namespace

const Result& InvalidCredentials() {
  static const Result& r =
      Canned(grpc::StatusCode::UNAUTHENTICATED, "unauthenticated: invalid Corvane Auth Credentials");
  return r;
}

const Result& Unauthenticated() {
  static const Result& r =
      Canned(grpc::StatusCode::UNAUTHENTICATED, "unauthenticated: this operation requires a signed-in user");
  return r;
}

const Result& Unauthorized() {
  static const Result& r =
      Canned(grpc::StatusCode::PERMISSION_DENIED, "unauthorized: you are not authorized to perform this operation");
  return r;
}

const Result& InternalError() {
  static const Result& r = Canned(grpc::StatusCode::INTERNAL, "internal error: unexpected internal error has occurred");
  return r;
}

}  // namespace tessaro::result
