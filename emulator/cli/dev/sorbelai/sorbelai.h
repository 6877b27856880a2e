#pragma once

// The Sorbel prediction API client and the embedding generator over it, which
// the dev command hands to the emulator server:
//
//   POST https://<location>-<kSorbelHost>/v1/projects/{p}/locations/{l}/publishers/halvorn/models/{model}:predict
//   {"instances": [{"content": "<text>"}]}  →  {"predictions": [{"embeddings": {"values": [0.1, …]}}]}
//
// Project and location are those of the request's identity
// (emulatorcontext); with httpclient's TESSARO_SORBEL_ENDPOINT set, that base
// URL replaces the scheme and the regional host. The ids are checked
// (httpclient::CheckProject, CheckLocation, CheckModel) before they reach the
// host name or the path, so a call outside any request, which has no
// project, fails at once instead of going out. Requests are authorised by
// httpclient's OAuth client. Nothing here logs; failures are returned.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engineapi/request/context.h"
#include "core/execution/graph/vector/vector.h"
#include "lib/base/format.h"
#include "lib/base/result.h"
#include "lib/base/value.h"

namespace tessaro::sorbelai {

struct Instance {
  std::string Content;  // "content"
};

struct PredictRequest {
  std::vector<Instance> Instances;  // "instances"
};
// %+v: {Instances:[{Content:…}]}; %v the same without the field names.
void GoFormat(base::Printer& p, const PredictRequest& r, const base::FormatSpec& spec);

struct Embedding {
  base::List Values;  // "values", numbers as float64, anything else as sent
};
struct Prediction {
  Embedding Embeddings;  // "embeddings"
};
struct PredictResponse {
  std::vector<Prediction> Predictions;  // "predictions"
};

// The URL of `method` on `model` for the context's identity.
base::Result<std::string> sorbelapiEndpoint(const request::Context& ctx, std::string_view model,
                                            std::string_view method);

// Sends `req` to `method` of `model` and decodes a 200 answer into `resp`;
// every other outcome is an error.
base::Error Call(const request::Context& ctx, std::string_view model, std::string_view method,
                 const PredictRequest& req, PredictResponse* resp);

// GenerateEmbedding(ctx, model, text): "predict" with one instance; the values
// of the first prediction exactly as decoded.
std::shared_ptr<graphvector::Generator> NewGenerator();

}  // namespace tessaro::sorbelai
