#pragma once

// Full-text search as a field source.

#include <memory>
#include <string>

#include "core/operation/node/gql/gql.h"
#include "core/operation/node/value/value.h"

namespace tessaro::search {

// A full-text search over the generated search column ColName: the query
// text, the text-search language, and the query-format value that selects how
// the query text is parsed. As a field source its value is the relevance.
struct FullTextSearch final : gql::FieldSource {
  FullTextSearch(value::ValuePtr query, std::string col_name, std::string language, value::SQLValuePtr query_format)
      : Query(std::move(query)),
        ColName(std::move(col_name)),
        Language(std::move(language)),
        QueryFormat(std::move(query_format)) {}

  value::ValuePtr Query;
  std::string ColName;
  std::string Language;
  value::SQLValuePtr QueryFormat;

  std::shared_ptr<gql::SelectionSet> Nested() const override { return nullptr; }
};

}  // namespace tessaro::search
