#pragma once

// The outcome of executing one request. Execution never answers with a bare
// error: a Result either fails the whole request with a gRPC status (and the
// GraphQL errors as its details), or carries response data with field-level
// GraphQL errors.

#include <grpcpp/support/status_code_enum.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/engineapi/metrics/feature/feature.h"
#include "lib/base/error.h"
#include "lib/base/value.h"
#include "lib/graphql/error.h"

namespace tessaro::result {

// The name of a status code as printed in status errors ("NotFound").
std::string CodeName(grpc::StatusCode code);

// A request-level failure.
struct Status {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;

  // The status as an error value (StatusError); none for OK.
  base::Error Err() const;
  friend bool operator==(const Status&, const Status&) = default;
};

// The error value of a status: "rpc error: code = NotFound desc = …"; its
// code is found by base::CodeOf.
class StatusError final : public base::ErrorBase {
 public:
  explicit StatusError(Status status) : status_(std::move(status)) {}
  const Status& status() const { return status_; }
  std::string Message() const override;
  std::optional<int> Code() const override { return static_cast<int>(status_.code); }
  std::string_view TypeName() const override { return "*status.Error"; }

 private:
  Status status_;
};

struct Result {
  // The response data; null when the request produced none.
  std::shared_ptr<base::Object> Data;
  // A request-level failure; absent for a request that ran.
  std::optional<result::Status> Status;
  // Finished field-level errors, or the details of the status.
  graphql::ErrorList Errors;
  // Feature usage of the executed operation.
  feature::Counters FeatureCounters;

  // A new result with the same data and status and, after this result's
  // errors, one new error per GraphQL error of `err` (or one without `err`):
  // the formatted text as message, "code" the status code (OK without a
  // status) and, with `err`, its text as "debugDetails". This result is not
  // changed.
  template <class... Args>
  [[nodiscard]] Result WithDetails(const base::Error& err, std::string_view format, const Args&... args) const {
    return WithDetailsText(err, base::Sprintf(format, args...));
  }
  [[nodiscard]] Result WithDetailsText(const base::Error& err, std::string text) const;

  // The failure as an error value: the status when present (none for OK,
  // errors not consulted); else the errors as one list error; else none.
  base::Error AsError() const;
};

// A result that only fails with `code` and the formatted message; for
// INTERNAL it is InternalError with the text as a detail instead, so the
// internal status is always the canned one.
Result StatusfText(grpc::StatusCode code, std::string text);
template <class... Args>
Result Statusf(grpc::StatusCode code, std::string_view format, const Args&... args) {
  return StatusfText(code, base::Sprintf(format, args...));
}

// A result holding only the finished GraphQL errors of `err`.
Result Errors(const base::Error& err);

// The canned results, shared by all requests and never changed.
const Result& InvalidCredentials();
const Result& Unauthenticated();
const Result& Unauthorized();
const Result& InternalError();

}  // namespace tessaro::result
