/*
 * Turns a set of named GraphQL texts into one validated document, or into a list of errors.
 * LoadQuery parses each text by itself, moves the operations and fragments into the first document
 * that parsed, and validates the result once against the schema with the shared rule set from
 * Rules.
 */
#include "core/operation/gqlloader/gqlloader.h"

#include <utility>

#include "core/ev/ev.h"
#include "lib/graphql/parser.h"

namespace tessaro::gqlloader {

const graphql::RuleSet& Rules() {
  static const graphql::RuleSet rules = graphql::StandardRules().Remove(graphql::Rule::kNoUnusedVariables);
  return rules;
}

Loaded LoadQuery(const graphql::Schema& schema, const source::Sources& sources,
                 const std::function<base::Error()>& stopped) {
  Loaded out;
  auto stop = [&](base::Error err) {
    out.Document = nullptr;
    out.Errors = ev::FromError(err);
    return std::move(out);
  };
  graphql::ParseOptions parse_options;
  parse_options.stopped = stopped;
  std::unique_ptr<graphql::QueryDocument> merged;
  for (const auto& [name, text] : sources) {
    base::Result<graphql::QueryDocument> doc = graphql::ParseQuery(graphql::NewSource(name, text), parse_options);
    if (!doc.ok()) {
      // A stop can also surface as a failed parse, so stopped is asked first; its error replaces
      // those gathered so far.
      if (stopped) {
        if (base::Error err = stopped()) return stop(err);
      }
      for (graphql::GQLErrorPtr& e : ev::FromError(doc.error())) out.Errors.push_back(std::move(e));
      continue;
    }
    if (merged == nullptr) {
      merged = std::make_unique<graphql::QueryDocument>(std::move(doc).value());
      continue;
    }
    for (auto& op : doc->operations) merged->operations.push_back(std::move(op));
    for (auto& frag : doc->fragments) merged->fragments.push_back(std::move(frag));
  }
  // An empty source set leaves here with merged still null.
  if (!out.Errors.empty() || merged == nullptr) return out;
  if (stopped) {
    if (base::Error err = stopped()) return stop(err);
  }

  graphql::ValidateOptions options;
  options.rules = Rules();
  out.Errors = graphql::ValidateQuery(schema, *merged, options);
  if (out.Errors.empty()) out.Document = std::move(merged);
  return out;
}

}  // namespace tessaro::gqlloader
