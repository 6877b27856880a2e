#pragma once

// The after phase of every executor: turns the raw value and error of a run
// into the request's result, shaping the data by the response type and
// merging errors reported at the same response path.

#include "core/engineapi/metrics/feature/feature.h"
#include "core/engineapi/request/context.h"
#include "core/engineapi/result/result.h"
#include "core/operation/node/value/value.h"
#include "lib/base/error.h"
#include "lib/base/value.h"
#include "lib/graphql/error.h"

namespace tessaro::response {

struct After {
  value::DataTypePtr DataType;
  feature::Counters FeatureCounters;

  // A null raw value counts as an empty object.
  result::Result CollectData(const request::Context& ctx, const base::Value& raw, const base::Error& err) const;
};

// Exposed for tests.
namespace internal {
graphql::ErrorList mergeSamePathErrors(const graphql::ErrorList& errs);
graphql::GQLErrorPtr mergeError(const graphql::GQLError& first, const graphql::GQLError& second);
graphql::Extensions mergeExtensions(const std::shared_ptr<graphql::Extensions>& first,
                                    const std::shared_ptr<graphql::Extensions>& second);
}  // namespace internal

}  // namespace tessaro::response
