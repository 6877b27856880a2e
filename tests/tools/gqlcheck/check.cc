/*
 * Validates GraphQL queries against schemas, both given as text in a JSON array, and returns a
 * JSON array with one entry per case in the same order. Each case passes through schema loading,
 * query parsing and validation, and the first of these to fail decides its entry. Errors in the
 * GraphQL texts become output, while a malformed case ends the whole call with an error.
 */
#include "tests/tools/gqlcheck/check.h"

#include <map>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/graphql/parser.h"
#include "lib/graphql/schema.h"
#include "lib/graphql/validator.h"

namespace gqlcheck {

namespace {

nlohmann::json ErrorJSON(const graphql::GQLError& e) {
  nlohmann::json locations = nlohmann::json::array();
  for (const graphql::Location& l : e.locations) locations.push_back({{"line", l.line}, {"column", l.column}});
  return {{"message", e.message}, {"locations", locations}};
}

// The entry of a case that stopped at a loading or parsing error.
nlohmann::json Failure(const base::Error& err) {
  nlohmann::json e;
  // Only a GraphQL error carries positions; for others the locations array is empty, so the entry
  // keeps the same shape.
  if (const auto* g = base::As<graphql::GQLError>(err)) {
    e = ErrorJSON(*g);
  } else {
    e = {{"message", err.Message()}, {"locations", nlohmann::json::array()}};
  }
  return {{"errors", nlohmann::json::array({e})}};
}

}  // namespace

base::Result<nlohmann::json> CheckCases(const nlohmann::json& cases) {
  if (!cases.is_array()) return base::New("the input must be a JSON array of cases");
  // Cases often share a schema: each text is loaded once.
  std::map<std::string, base::Result<std::unique_ptr<graphql::Schema>>> schemas;
  nlohmann::json out = nlohmann::json::array();
  for (size_t i = 0; i < cases.size(); ++i) {
    const nlohmann::json& c = cases[i];
    if (!c.is_object() || !c.contains("schema") || !c["schema"].is_string() || !c.contains("query") ||
        !c["query"].is_string()) {
      return base::Errorf("case %d: expected {\"schema\": text, \"query\": text, \"rules\"?: [names]}", i);
    }
    graphql::ValidateOptions options;
    if (c.contains("rules")) {
      if (!c["rules"].is_array()) return base::Errorf("case %d: \"rules\" must be an array of rule names", i);
      // Naming rules replaces the default choice with a new set holding the names listed; without
      // "rules" the options stay at their defaults.
      options.rules = graphql::RuleSet();
      for (const auto& name : c["rules"]) {
        std::optional<graphql::Rule> rule;
        if (name.is_string()) rule = graphql::FindRule(name.get<std::string>());
        if (!rule) return base::Errorf("case %d: unknown rule %s", i, name.dump());
        options.rules.Add(*rule);
      }
    }
    const std::string schema_text = c["schema"].get<std::string>();
    // The stored Result may be an error, so a schema that does not load is also loaded once, and
    // each case using it gets the same failure entry.
    auto it = schemas.find(schema_text);
    if (it == schemas.end()) {
      it =
          schemas.emplace(schema_text, graphql::LoadStandaloneSchema(graphql::NewSource("schema.graphql", schema_text)))
              .first;
    }
    if (!it->second.ok()) {
      out.push_back(Failure(it->second.error()));
      continue;
    }
    auto doc = graphql::ParseDocument(graphql::NewSource("query.graphql", c["query"].get<std::string>()));
    if (!doc.ok()) {
      out.push_back(Failure(doc.error()));
      continue;
    }
    nlohmann::json errors = nlohmann::json::array();
    for (const auto& e : graphql::ValidateDocument(**it->second, *doc, options)) errors.push_back(ErrorJSON(*e));
    // A valid query gives an empty "errors" array, not a missing key.
    out.push_back({{"errors", errors}});
  }
  return out;
}

}  // namespace gqlcheck
