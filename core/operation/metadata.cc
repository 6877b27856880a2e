// The `_metadata` fields of search results.

#include "core/operation/node/operator/operator.h"
#include "core/operation/node/search/search.h"
#include "core/operation/operation.h"
#include "core/schema/model/scalar/scalar.h"

namespace tessaro::operation {

void MetadataResolver::Inc(const feature::Metric& metric) { lc_.Inc(metric); }

// Null is returned on success as well as on failure, because both known fields are leaves with
// nothing below them to visit. Only the reporter shows whether a field was refused.
traverse::TraverserPtr MetadataResolver::Visit(const ev::Reporter& r, const graphql::Field& field, bool redact) {
  if (field.name == "distance") {
    // The search node serves as both the check and the source: when present, it is the field
    // source that supplies the distance.
    if (metadataContext_.VectorSimilarity == nullptr) {
      r({ev::Message("_metadata.distance can only be selected during vector similarity search")});
      return nullptr;
    }
    lc_.addField(r, *sels_, field, metadataContext_.VectorSimilarity, scalar::Float(), redact);
    return nullptr;
  }
  if (field.name == "relevance") {
    // Relevance depends on the full text node alone, so a vector search by itself does not allow
    // it.
    if (metadataContext_.FullTextSearch == nullptr) {
      r({ev::Message("_metadata.relevance can only be selected during full text search")});
      return nullptr;
    }
    lc_.addField(r, *sels_, field, metadataContext_.FullTextSearch, scalar::Float(), redact);
    return nullptr;
  }
  r({ev::Message("unrecognized object field _metadata.%s", field.name)});
  return nullptr;
}

}  // namespace tessaro::operation
