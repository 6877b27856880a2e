#pragma once

// The batching custom-resolver provider: every resolver field call of one
// execution is gathered and, when the execution flushes its provider, sent as
// one JSON request through a Client; the answers are written back into the
// response objects by position.
//
// The wire records below are what the resolver emulator speaks. Every key is
// always written; a list without elements is written as null ("invokes" of an
// invoker without calls, "batches" of a request without invokers), "fields" is
// always an object, and "context" is always null: this system does not hand the
// caller's identity to resolvers.
//
//   resolver::ProviderFactory factory = batch::New(client);
//   auto provider = factory();  // one per execution

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engineapi/request/context.h"
#include "core/resolver/resolver.h"
#include "lib/base/result.h"
#include "lib/base/value.h"
#include "lib/graphql/error.h"

namespace tessaro::batch {

// "auth": any JSON value. Part of the format, never filled by this system.
struct RequestContext {
  base::Value Auth;
};

// "args": argument name to value.
struct FieldArgument {
  base::Object Args;
};

// One object whose resolver fields are asked for.
struct Invoke {
  // "path": field names as strings, list positions as numbers.
  graphql::Path Path;
  // "parent": the enclosing object, or null for fields of the root.
  std::shared_ptr<const base::Object> Parent;
};

// The calls of one invoker.
struct Batch {
  // "type"
  std::string GQLType;
  // "fields": field name to its arguments, one entry per name, in the order
  // the names first appear.
  std::vector<std::pair<std::string, FieldArgument>> GQLFields;
  // "invokes"
  std::vector<Invoke> Invokes;
};

struct Request {
  // "context"
  std::optional<RequestContext> Context;
  // "batches"
  std::vector<batch::Batch> Batches;
};

struct Response {
  // "batches": per request batch, per invoke, the answer (an object from
  // field name to value).
  std::vector<std::vector<base::Value>> Batches;
  // "errors": passed on to the caller unchanged.
  graphql::ErrorList Errors;
};

// The JSON form of a request, as a value and as text.
base::Value ToValue(const Request& req);
base::Result<std::string> EncodeRequest(const Request& req);
// Reads a response: "batches" (null or absent: none) and "errors" (each with
// "message", optional "locations", "path" and "extensions"). Numbers are read
// as floats, as the engines read JSON rows.
base::Result<Response> DecodeResponse(std::string_view json);

// How a request reaches the resolver. The HTTP client of the resolver emulator
// implements it; any failure (connection, status, encoding, decoding) is an
// error. Shared by every execution of the process.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<Response> Send(const request::Context& ctx, const Request& req) = 0;
};

// A factory that makes a new, empty batching provider over `client` per call.
resolver::ProviderFactory New(std::shared_ptr<Client> client);

}  // namespace tessaro::batch
