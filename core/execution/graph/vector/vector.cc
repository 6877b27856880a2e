/*
 * Keeps one ErrGeneratorNotFound object for all callers and forwards embedding calls to the stored
 * function, which must not be empty when called.
 */
#include "core/execution/graph/vector/vector.h"

namespace tessaro::graphvector {

const base::Error& ErrGeneratorNotFound() {
  static const base::Error err = base::NewSentinel("vector generator is not found");
  return err;
}

base::Result<base::List> GenerateFunc::GenerateEmbedding(const request::Context& ctx, std::string_view model,
                                                         std::string_view text) {
  return fn_(ctx, model, text);
}

}  // namespace tessaro::graphvector
