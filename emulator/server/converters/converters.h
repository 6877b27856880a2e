#pragma once

// Conversions between the engine's results and the data-plane wire messages:
// GraphQL errors to GraphqlError, a Result to response data, errors or a
// status with the errors as details, and the impersonation extensions of a
// request to the caller of the execution. Stateless.

#include <grpcpp/support/status.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/engineapi/request/request.h"
#include "core/engineapi/result/result.h"
#include "emulator/server/api/http/graphql_error.pb.h"
#include "emulator/server/api/http/graphql_service.pb.h"
#include "google/protobuf/struct.pb.h"
#include "lib/base/result.h"
#include "lib/graphql/error.h"

namespace tessaro::converters {

namespace wire = ::halvorn::corvane::tessaro::http;

// The parts of a data-plane response.
struct Response {
  // The response data; null when the result has none.
  std::unique_ptr<google::protobuf::Struct> data;
  std::vector<wire::GraphqlError> errors;

  // Fills a GraphqlResponse, ExecuteQueryResponse or ExecuteMutationResponse.
  template <class Message>
  void MoveTo(Message* out) && {
    if (data) out->set_allocated_data(data.release());
    for (auto& e : errors) *out->add_errors() = std::move(e);
    errors.clear();
  }
};

// The wire form of a result. A result with a request-level status gives that
// status as the error (its GraphQL errors packed as Any details, in order)
// and no response parts; an OK status gives an empty response. Otherwise the
// data (as a Struct) and the converted errors. The conversion failures, which
// no valid result produces, are UNKNOWN statuses.
grpc::Status FromResult(const result::Result& res, Response* out);

// FromResult for a transport that takes the data as JSON text (the HTTP/JSON
// codec of the data plane). The data is written once, straight
// from the result with keys in the order it holds them (selection order),
// into `*data_json`, and `out->data` stays empty. Data without that form
// (http::AppendValueJson: numbers that are not finite, text that is not
// UTF-8, …) goes the Struct's way into `out` as FromResult does, with
// `*data_json` empty, so the answer is the one FromResult's message gives.
grpc::Status FromResultJSON(const result::Result& res, Response* out, std::string* data_json);

// The same for the gRPC codec of the data plane, which takes the data's
// encoding: `*data_struct` holds the
// protobuf encoding of the data's Struct, written once with keys in the
// result's order (base::AppendProtoStruct), and `out->data` stays empty; data
// without that form goes the Struct's way, with `*data_struct` unset.
grpc::Status FromResultWire(const result::Result& res, Response* out, std::optional<std::string>* data_struct);

// The wire form of each error, in order.
std::vector<wire::GraphqlError> FromErrors(const graphql::ErrorList& errs);
// The wire form of one error: its message, its first location, its path, and
// the extensions the wire knows ("file", "code", "debugDetails", "resource",
// "warningLevel", "workarounds"; values of another kind are ignored), left
// unset when all of them are empty.
wire::GraphqlError FromError(const graphql::GQLError& err);

// The caller of a GraphQL request from its extensions (null for none): the
// administrator without impersonation, the public caller for
// `unauthenticated`, and the administrator impersonating the user of
// `auth_claims`. Malformed impersonation fails with INVALID_ARGUMENT.
base::Result<request::Auth> RequestExtensionsToAuth(const wire::GraphqlRequestExtensions* ext);

// The status a gRPC method answers for an error: a status error keeps its
// code and message, any other error is UNKNOWN with its text. OK for none.
grpc::Status StatusOf(const base::Error& err);

}  // namespace tessaro::converters
