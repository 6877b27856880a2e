#include "core/execution/graph/vector/vector.h"

namespace tessaro::graphvector {

base::Result<base::List> GenerateFunc::GenerateEmbedding(const request::Context& ctx, std::string_view model,
                                                         std::string_view text) {
  return fn_(ctx, model, text);
}

}  // namespace tessaro::graphvector
