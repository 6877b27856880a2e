/*
 * Turns a text into embedding values by posting it to a prediction endpoint. The function made by
 * NewGenerator wraps the text in a request and passes it to Call, which encodes it, gets the
 * checked URL from sorbelapiEndpoint, sends it with the context's HTTP client and hands a 200 body
 * to Decode. The first failing step ends the call with an error, most of them quoting the request
 * through GoFormat. Nothing is kept here between calls: identity, endpoint setting and client come
 * from the context.
 */
#include "emulator/cli/dev/sorbelai/sorbelai.h"

#include "emulator/cli/httpclient/httpclient.h"
#include "emulator/server/context/context.h"
#include "lib/base/value_json.h"
#include "lib/httpc/httpc.h"

namespace tessaro::sorbelai {
namespace {

// One instance "a cat" becomes {"instances":[{"content":"a cat"}]}; no instances give an empty
// list.
std::string Encode(const PredictRequest& req) {
  // Text is always encodable: invalid UTF-8 becomes U+FFFD, as JSON encoders
  // do, so this cannot fail.
  std::string out = R"({"instances":[)";
  for (size_t i = 0; i < req.Instances.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"content":)";
    base::AppendJSONString(&out, req.Instances[i].Content);
    out += "}";
  }
  return out + "]}";
}

// Reads the answer into `resp`: unknown keys ignored, null as absent, a
// value of another kind an error.
base::Error Decode(std::string_view body, PredictResponse* resp) {
  BASE_ASSIGN_OR_RETURN(base::Value doc, base::ParseJSON(body));
  // A null document, like a missing or null "predictions", succeeds and adds nothing; NewGenerator
  // turns the empty result into an error.
  if (doc.is_null()) return base::Error();
  if (!doc.is_object()) return httpclient::UnmarshalTypeError(doc, "predictResponse", "sorbelai.predictResponse");
  const base::Value* predictions = doc.object()->Find("predictions");
  if (predictions == nullptr || predictions->is_null()) return base::Error();
  if (!predictions->is_list()) {
    return httpclient::UnmarshalTypeError(*predictions, "predictResponse.predictions", "[]sorbelai.prediction");
  }
  for (const base::Value& p : *predictions->list()) {
    Prediction out;
    // A null entry passes and is stored with no values, so later predictions keep their positions.
    if (!p.is_null() && !p.is_object()) {
      return httpclient::UnmarshalTypeError(p, "predictResponse.predictions", "sorbelai.prediction");
    }
    // From here on a null pointer stands for "absent", so each level is looked up only if the one
    // above is an object.
    const base::Value* e = p.is_object() ? p.object()->Find("embeddings") : nullptr;
    if (e != nullptr && !e->is_null() && !e->is_object()) {
      return httpclient::UnmarshalTypeError(*e, "predictResponse.predictions.embeddings", "sorbelai.embedding");
    }
    const base::Value* values = e != nullptr && e->is_object() ? e->object()->Find("values") : nullptr;
    if (values != nullptr && !values->is_null()) {
      if (!values->is_list()) {
        return httpclient::UnmarshalTypeError(*values, "predictResponse.predictions.embeddings.values",
                                              "[]interface {}");
      }
      // The elements are not checked: [0.5,-1,"x"] is taken over as it is, string included.
      out.Embeddings.Values = *values->list();
    }
    // Entries before a bad one are already in `resp` when an error is returned, so its content
    // only counts on success.
    resp->Predictions.push_back(std::move(out));
  }
  return base::Error();
}

}  // namespace

// For the texts a and b, %+v gives {Instances:[{Content:a} {Content:b}]} and %v gives {[{a} {b}]}.
void GoFormat(base::Printer& p, const PredictRequest& r, const base::FormatSpec& spec) {
  p.Write(spec.plus ? "{Instances:[" : "{[");
  for (size_t i = 0; i < r.Instances.size(); ++i) {
    if (i > 0) p.Write(" ");
    p.Write(spec.plus ? "{Content:" : "{");
    p.Write(r.Instances[i].Content);
    p.Write("}");
  }
  p.Write("]}");
}

base::Result<std::string> sorbelapiEndpoint(const request::Context& ctx, std::string_view model,
                                            std::string_view method) {
  emulatorcontext::Info info = emulatorcontext::From(ctx);
  // These checks must come first: the location goes into the host name below without escaping.
  BASE_RETURN_IF_ERROR(httpclient::CheckProject(info.Project));
  BASE_RETURN_IF_ERROR(httpclient::CheckLocation(info.Location));
  BASE_RETURN_IF_ERROR(httpclient::CheckModel(model));
  std::string base = httpclient::Of(ctx).settings().sorbel_endpoint;
  if (base.empty()) base = base::Sprintf("https://%s-%s", info.Location, httpclient::kSorbelHost);
  // `method` is the one part that is escaped but not checked.
  return base::Sprintf("%s/%s/projects/%s/locations/%s/publishers/halvorn/models/%s:%s", base, "v1",
                       httpc::PathEscape(info.Project), httpc::PathEscape(info.Location), httpc::PathEscape(model),
                       httpc::PathEscape(method));
}

base::Error Call(const request::Context& ctx, std::string_view model, std::string_view method,
                 const PredictRequest& req, PredictResponse* resp) {
  std::string body = Encode(req);
  BASE_ASSIGN_OR_RETURN(std::string url, sorbelapiEndpoint(ctx, model, method));
  base::Result<std::shared_ptr<httpc::Doer>> client = httpclient::Get(ctx);
  if (!client.ok()) return base::Errorf("failed to build http client for calling Sorbel. Error %w", client.error());
  base::Result<httpc::Response> answer =
      (*client)->Do({.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = body});
  if (!answer.ok()) return base::Errorf("failed to send predict request to %s for %+v. Error %w", url, req, answer.error());
  // Handled apart from other failures to give the user steps to take; the response body is left
  // out of this message.
  if (answer->status == 403) {
    return base::Errorf(
        "predict request to %s for %+v failed with http status code %d. Take the following steps on your project to "
        "remediate: \n1. Ensure %s is enabled on your project. \n2. Set halvorn cloud application default "
        "credentials. \n3. Add Sorbel AI User role to your user in the project.",
        url, req, answer->status, httpclient::kSorbelHost);
  }
  // Tested before read_error, so a failed request whose body also broke off is reported by its
  // status.
  if (answer->status != 200) {
    return base::Errorf("predict request to %s for %+v failed with http status code %d\nResponse: %s", url, req,
                        answer->status, answer->body);
  }
  // Must precede Decode, or a body that broke off would be reported as malformed JSON.
  if (answer->read_error) {
    return base::Errorf("failed to read response from %s for predict request %+v. Error %w", url, req,
                        answer->read_error);
  }
  // Bytes prints the body as decimal byte values, so "oops" appears as [111 111 112 115].
  if (base::Error err = Decode(answer->body, resp)) {
    return base::Errorf("failed to parse predict response from %s with request %+v. Response %+v. Error %w", url, req,
                        httpc::Bytes{answer->body}, err);
  }
  return base::Error();
}

std::shared_ptr<graphvector::Generator> NewGenerator() {
  return std::make_shared<graphvector::GenerateFunc>(
      [](const request::Context& ctx, std::string_view model, std::string_view text) -> base::Result<base::List> {
        PredictRequest req{.Instances = {Instance{.Content = std::string(text)}}};
        PredictResponse resp;
        BASE_RETURN_IF_ERROR(Call(ctx, model, "predict", req, &resp));
        // Guards the front() below, which must not be called on an empty vector. A first
        // prediction without values is no error and yields an empty list.
        if (resp.Predictions.empty()) return base::Errorf("the predict response of model %q holds no prediction", model);
        return resp.Predictions.front().Embeddings.Values;
      });
}

}  // namespace tessaro::sorbelai
