#pragma once

// Embedding generation as the execution graph calls it. The service
// environment carries the generator (Env::VectorGenerator), so the interface is
// the environment's own.

#include <functional>
#include <string_view>
#include <utility>

#include "core/engineapi/env/env.h"

namespace tessaro::graphvector {

// GenerateEmbedding(ctx, model, text): the embedding of `text` with the model
// `model`, a list of numbers.
using Generator = engineenv::EmbeddingGenerator;

// "vector generator is not found": what a generator slot without a generator
// answers. The execution graph recognises it by identity as the sign that no
// generator is configured.
const base::Error& ErrGeneratorNotFound();

// A plain function serving as a Generator; its results are passed on
// unchanged.
class GenerateFunc final : public Generator {
 public:
  using Fn = std::function<base::Result<base::List>(const request::Context&, std::string_view, std::string_view)>;
  explicit GenerateFunc(Fn fn) : fn_(std::move(fn)) {}

  base::Result<base::List> GenerateEmbedding(const request::Context& ctx, std::string_view model,
                                             std::string_view text) override;

 private:
  Fn fn_;
};

}  // namespace tessaro::graphvector
