#pragma once

// Helpers shared by the files of the model package.

#include <string>
#include <vector>

#include "core/ev/ev.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "lib/graphql/source.h"

namespace tessaro::model::internal {

// At() of a GraphQL position; nothing for a node built by code.
ev::ErrorOption AtPosition(const graphql::Position& pos);

inline std::vector<std::string> ToVector(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace tessaro::model::internal
