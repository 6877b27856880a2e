/*
 * Creates shared sources and turns positions into text such as "a.gql:2:21" or into located
 * errors.
 */
#include "lib/graphql/source.h"

namespace graphql {

SourcePtr NewSource(std::string name, std::string text, bool built_in) {
  return std::make_shared<const Source>(Source{std::move(name), std::move(text), built_in});
}

const std::string& Position::SourceName() const {
  // Static, so the returned reference stays valid when the position has no source.
  static const std::string kEmpty;
  return source ? source->name : kEmpty;
}

std::string Position::String() const {
  std::string out = SourceName();
  if (!out.empty()) out += ':';
  out += std::to_string(line) + ":" + std::to_string(column);
  return out;
}

GQLErrorPtr ErrorAtPosition(const Position& pos, std::string message) {
  auto e = std::make_shared<GQLError>(std::move(message));
  if (pos.IsValid()) e->locations.push_back(pos.ToLocation());
  // A nameless source adds no "file" entry, just as String() omits its prefix.
  if (pos.source && !pos.source->name.empty()) e->MutableExtensions()["file"] = pos.source->name;
  return e;
}

}  // namespace graphql
