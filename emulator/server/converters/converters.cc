/*
 * Translates between the engine's results and the data-plane messages in both directions. On the
 * way out, each GraphQL error becomes a wire error, and these end up either in the response or,
 * when the result has a request-level status, as details of that status. Data takes one of three
 * forms: a Struct message, JSON text or encoded Struct bytes; the last two fall back to the first
 * when the direct writer refuses the data. On the way in, the impersonation extensions of a
 * request become the Auth it runs under. No state is kept between calls.
 */
#include "emulator/server/converters/converters.h"

#include <any>
#include <string>

#include "core/ev/ev.h"
#include "core/ev/exts/exts.h"
#include "google/protobuf/any.pb.h"
#include "google/rpc/status.pb.h"
#include "lib/base/value_json.h"
#include "lib/http/json.h"

namespace tessaro::converters {

namespace {

// The value under `key` when it has type T; values of other types are
// ignored, as the extensions of an error are typed by key.
template <class T>
const T* ExtensionOf(const graphql::GQLError& err, std::string_view key) {
  if (!err.extensions) return nullptr;
  auto it = err.extensions->find(std::string(key));
  if (it == err.extensions->end()) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing. The result
  // points into err's own map, so it is good only while err lives.
  return std::any_cast<T>(&it->second);
}

google::protobuf::ListValue PathToProto(const graphql::Path& path) {
  google::protobuf::ListValue out;
  for (const auto& el : path) {
    // Names become strings and list indexes become numbers: the path bs, 0, x gives "bs", 0, "x".
    // A protobuf number is a double, which holds every 32-bit int exactly.
    if (const auto* name = std::get_if<std::string>(&el)) {
      out.add_values()->set_string_value(*name);
    } else {
      out.add_values()->set_number_value(std::get<int>(el));
    }
  }
  return out;
}

wire::WarningLevel WarningLevelToProto(ev::WarningLevel level) {
  int n = ev::WireNumber(level);
  // A number the wire enum does not define is sent as WARNING_LEVEL_UNKNOWN, not cast to an
  // undeclared value.
  return wire::WarningLevel_IsValid(n) ? static_cast<wire::WarningLevel>(n) : wire::WARNING_LEVEL_UNKNOWN;
}

void ExtensionsToProto(const graphql::GQLError& err, wire::GraphqlErrorExtensions* out) {
  if (const auto* file = ExtensionOf<std::string>(err, exts::kFile)) out->set_file(*file);
  if (const auto* code = ExtensionOf<grpc::StatusCode>(err, exts::kCode)) {
    // The cast relies on both enums using the same canonical numbers, for example 3 for
    // INVALID_ARGUMENT.
    out->set_code(static_cast<google::rpc::Code>(*code));
  }
  if (const auto* details = ExtensionOf<std::string>(err, exts::kDebugDetails)) out->set_debug_details(*details);
  if (const auto* resource = ExtensionOf<std::string>(err, exts::kResource)) out->set_resource(*resource);
  if (const auto* level = ExtensionOf<ev::WarningLevel>(err, exts::kWarningLevel)) {
    out->set_warning_level(WarningLevelToProto(*level));
  }
  if (const auto* workarounds = ExtensionOf<std::vector<ev::Workaround>>(err, exts::kWorkarounds)) {
    for (const auto& w : *workarounds) {
      auto* pw = out->add_workarounds();
      pw->set_description(w.Description);
      pw->set_reason(w.Reason);
      pw->set_replace(w.ReplaceWith);
    }
  }
}

// A status carrying the converted errors as details, after any it has.
grpc::Status StatusWithDetails(const result::Status& status, const std::vector<wire::GraphqlError>& errors) {
  if (errors.empty()) return grpc::Status(status.code, status.message);
  // gRPC carries rich details as a serialized google.rpc.Status, so the code and message are
  // repeated inside it beside the packed errors.
  google::rpc::Status rich;
  rich.set_code(static_cast<int>(status.code));
  rich.set_message(status.message);
  for (const auto& e : errors) {
    if (!rich.add_details()->PackFrom(e)) {
      return grpc::Status(grpc::StatusCode::UNKNOWN,
                          "cannot pack the GraphQL error into an Any message: serialization failed");
    }
  }
  return grpc::Status(status.code, status.message, rich.SerializeAsString());
}

}  // namespace

wire::GraphqlError FromError(const graphql::GQLError& err) {
  wire::GraphqlError out;
  out.set_message(err.message);
  if (!err.locations.empty()) {
    auto* loc = out.add_locations();
    loc->set_line(err.locations.front().line);
    loc->set_column(err.locations.front().column);
  }
  if (!err.path.empty()) *out.mutable_path() = PathToProto(err.path);
  // Filled on the side first, because calling mutable_extensions would mark the field as present
  // even if nothing were set in it.
  wire::GraphqlErrorExtensions ext;
  ExtensionsToProto(err, &ext);
  // Every field at its default encodes to nothing.
  if (ext.ByteSizeLong() != 0) *out.mutable_extensions() = std::move(ext);
  return out;
}

std::vector<wire::GraphqlError> FromErrors(const graphql::ErrorList& errs) {
  std::vector<wire::GraphqlError> out;
  out.reserve(errs.size());
  // Each entry is dereferenced, so the list must hold no null pointers.
  for (const auto& e : errs) out.push_back(FromError(*e));
  return out;
}

grpc::Status FromResult(const result::Result& res, Response* out) {
  std::vector<wire::GraphqlError> errors = FromErrors(res.Errors);
  // A request-level status decides the answer alone: both returns leave *out untouched, and with
  // an OK code the result's errors are dropped too.
  if (res.Status) {
    if (res.Status->code == grpc::StatusCode::OK) return grpc::Status::OK;
    return StatusWithDetails(*res.Status, errors);
  }
  out->errors = std::move(errors);
  if (!res.Data) return grpc::Status::OK;
  auto data = base::ToProtoValue(base::Value(res.Data));
  if (!data.ok()) {
    // The errors were already moved into *out, so they are taken back to keep a failed call from
    // leaving half a response.
    out->errors.clear();
    return grpc::Status(grpc::StatusCode::UNKNOWN,
                        base::Sprintf("cannot convert the response data to a Struct message: %v", data.error()));
  }
  // The source was an object, so the Value holds a Struct, whose contents are moved out rather
  // than copied.
  out->data = std::make_unique<google::protobuf::Struct>(std::move(*data->mutable_struct_value()));
  return grpc::Status::OK;
}

namespace {

// The data written straight from the result by `write`, which refuses what
// only the Struct form decides: such data goes the Struct's way.
template <class Write>
grpc::Status FromResultDirect(const result::Result& res, Response* out, Write write) {
  // The order of the tests matters: write runs only when there is no status and there is data to
  // write. When it refuses, FromResult starts again from the result and fills *out itself.
  if (res.Status || !res.Data || !write(res.Data)) return FromResult(res, out);
  out->errors = FromErrors(res.Errors);
  return grpc::Status::OK;
}

}  // namespace

grpc::Status FromResultJSON(const result::Result& res, Response* out, std::string* data_json) {
  // Cleared up front, so that text left from an earlier call cannot be taken for this answer on
  // the paths where nothing is written.
  data_json->clear();
  return FromResultDirect(res, out, [&](const std::shared_ptr<base::Object>& data) {
    // Written to a local string first, so a refusal partway through leaves *data_json empty.
    std::string text;
    if (!http::AppendValueJson(base::Value(data), &text)) return false;
    *data_json = std::move(text);
    return true;
  });
}

grpc::Status FromResultWire(const result::Result& res, Response* out, std::optional<std::string>* data_struct) {
  // An optional is needed here because an empty object encodes to zero bytes, which must differ
  // from data that was not written. The JSON form has no such clash, as an empty object is the
  // text {}.
  data_struct->reset();
  return FromResultDirect(res, out, [&](const std::shared_ptr<base::Object>& data) {
    std::string bytes;
    if (!base::AppendProtoStruct(*data, &bytes)) return false;
    *data_struct = std::move(bytes);
    return true;
  });
}

base::Result<request::Auth> RequestExtensionsToAuth(const wire::GraphqlRequestExtensions* ext) {
  // Wraps the message in a status error, from which StatusOf later recovers the INVALID_ARGUMENT
  // code.
  auto invalid = [](std::string message) {
    return result::Status{grpc::StatusCode::INVALID_ARGUMENT, std::move(message)}.Err();
  };
  if (ext == nullptr || !ext->has_impersonate()) return request::AdminAuth();
  const wire::Impersonation& imp = ext->impersonate();
  switch (imp.kind_case()) {
    case wire::Impersonation::kUnauthenticated:
      // The kind can be chosen with the value false, which names no caller, so it is refused
      // rather than read as no impersonation.
      if (!imp.unauthenticated()) {
        return invalid(base::Sprintf("impersonate.unauthenticated should only be set to true but received %v",
                                     imp.unauthenticated()));
      }
      return request::PublicAuth();
    case wire::Impersonation::kAuthClaims: {
      base::Value claims = base::FromProtoStruct(imp.auth_claims());
      // Claims that do not describe a user fail the request here instead of running it as the
      // plain administrator.
      auto [user, err] = request::UserFromToken(claims.object());
      if (err) return invalid(base::Sprintf("impersonate.authClaims is invalid: %v", err));
      return request::Auth{.Admin = true, .User = std::move(user)};
    }
    case wire::Impersonation::KIND_NOT_SET:
      break;
  }
  // An absent kind prints as a nil value does.
  return invalid("impersonate.kind must be set to `unauthenticated` or `auth_claims` but received <nil>");
}

grpc::Status StatusOf(const base::Error& err) {
  if (!err) return grpc::Status::OK;
  if (const auto* s = base::As<result::StatusError>(err)) {
    // The message is the status's own and not err.Message(), so text wrapped around a status error
    // is not part of the answer.
    return grpc::Status(s->status().code, s->status().message);
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

}  // namespace tessaro::converters
