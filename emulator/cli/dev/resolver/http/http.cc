/*
 * Posts one batch request to a resolver and decodes the reply, returning an error worded for the
 * stage that failed. Send goes through encoding, address check, post, status, body read and
 * decoding in that order, and the first failure ends it. Its messages show the request through
 * RequestDump, which GoFormat prints in the style of a Go struct.
 */
#include "emulator/cli/dev/resolver/http/http.h"

#include <algorithm>

namespace tessaro::resolverhttp {
namespace {

// Without the plus flag only the values are printed, so a batch starts "{Movie map[" instead of
// "{GQLType:Movie GQLFields:map[".
void Field(base::Printer& p, const base::FormatSpec& spec, std::string_view name) {
  if (spec.plus) {
    p.Write(name);
    p.Write(":");
  }
}

// A Value needs shared ownership while o is only borrowed, hence the copy. Null prints as <nil>,
// an empty object as map[].
void Object(base::Printer& p, const base::Object* o) {
  p.Write(o == nullptr ? "<nil>" : base::Sprintf("%v", base::Value(std::make_shared<base::Object>(*o))));
}

}  // namespace

void GoFormat(base::Printer& p, const RequestDump& d, const base::FormatSpec& spec) {
  p.Write("&{");
  Field(p, spec, "Context");
  if (d.req.Context.has_value()) {
    p.Write("&{");
    Field(p, spec, "Auth");
    p.Write(base::Sprintf("%v", d.req.Context->Auth));
    p.Write("}");
  } else {
    p.Write("<nil>");
  }
  p.Write(" ");
  Field(p, spec, "Batches");
  p.Write("[");
  for (size_t b = 0; b < d.req.Batches.size(); ++b) {
    const batch::Batch& batch = d.req.Batches[b];
    if (b > 0) p.Write(" ");
    p.Write("{");
    Field(p, spec, "GQLType");
    p.Write(batch.GQLType);
    p.Write(" ");
    Field(p, spec, "GQLFields");
    // A map prints in key order.
    std::vector<const std::pair<std::string, batch::FieldArgument>*> fields;
    // Sorting pointers leaves the request untouched and copies no arguments.
    for (const auto& f : batch.GQLFields) fields.push_back(&f);
    std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->first < b->first; });
    p.Write("map[");
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) p.Write(" ");
      p.Write(fields[i]->first);
      p.Write(":{");
      Field(p, spec, "Args");
      Object(p, &fields[i]->second.Args);
      p.Write("}");
    }
    p.Write("] ");
    Field(p, spec, "Invokes");
    p.Write("[");
    for (size_t i = 0; i < batch.Invokes.size(); ++i) {
      if (i > 0) p.Write(" ");
      p.Write("{");
      Field(p, spec, "Path");
      p.Write("[");
      for (size_t k = 0; k < batch.Invokes[i].Path.size(); ++k) {
        if (k > 0) p.Write(" ");
        // Path elements are variants; visiting passes Sprintf the held type, so "movies" and 0
        // print as [movies 0].
        std::visit([&](const auto& e) { p.Write(base::Sprintf("%v", e)); }, batch.Invokes[i].Path[k]);
      }
      p.Write("] ");
      Field(p, spec, "Parent");
      Object(p, batch.Invokes[i].Parent.get());
      p.Write("}");
    }
    p.Write("]}");
  }
  p.Write("]}");
}

base::Result<batch::Response> Client::Send(const request::Context&, const batch::Request& req) {
  RequestDump dump{req};
  base::Result<std::string> body = batch::EncodeRequest(req);
  if (!body.ok()) return base::Errorf("failed to marshal request %+v. Error %w", dump, body.error());
  // Checked ahead of the post so that a malformed address, such as a host and port without a
  // scheme, gets its own message.
  if (base::Error err = httpc::CheckURL(resolverAddress)) {
    return base::Errorf("failed to create http request for resolver %s and payload %+v. Error %w", resolverAddress,
                        dump, err);
  }
  // Sent apart from the caller's request: its cancellation does not reach
  // the post.
  base::Result<httpc::Response> resp = httpc::Do(
      {.method = "POST", .url = resolverAddress, .headers = {{"Content-Type", "application/json"}}, .body = *body},
      options_);
  if (!resp.ok()) {
    return base::Errorf("failed to send post request to resolver %s with payload %+v. Error %w", resolverAddress, dump,
                        resp.error());
  }
  // Only 200 passes; even 204 is an error. Testing this before read_error means a failed status is
  // reported as such even if its body also broke off. The body is kept out of the message.
  if (resp->status != 200) {
    return base::Errorf("post request to resolver %s with payload %+v failed with http status code %d", resolverAddress,
                        dump, resp->status);
  }
  // The status arrived, but the body could not be read to its end.
  if (resp->read_error) {
    return base::Errorf("failed to parse response received upon calling resolver %s with payload %+v. Error %w",
                        resolverAddress, dump, resp->read_error);
  }
  base::Result<batch::Response> decoded = batch::DecodeResponse(resp->body);
  if (!decoded.ok()) {
    // The body appears as decimal byte values, "nope" as [110 111 112 101]. This is the one
    // message without the request.
    return base::Errorf("failed to unmarshal response %+v received from resolver %s. Error %w",
                        httpc::Bytes{resp->body}, resolverAddress, decoded.error());
  }
  return decoded;
}

std::shared_ptr<batch::Client> New(std::string address) { return std::make_shared<Client>(std::move(address)); }

}  // namespace tessaro::resolverhttp
