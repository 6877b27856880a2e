/*
 * Splits data-plane resource names at their slashes and fills a struct with the ids. Both parsers
 * hand the expected collection words to Match, which returns the ids in that order or nothing, and
 * they turn a mismatch into an error quoting the whole name.
 */
#include "emulator/server/resource/resource.h"

#include <optional>
#include <vector>

#include "absl/strings/str_split.h"
#include "lib/base/strings.h"

namespace tessaro::resource {

namespace {

// The ids of `name` when it is `collection/id` pairs with exactly the given
// collections in order and no empty id.
std::optional<std::vector<std::string>> Match(std::string_view name, std::initializer_list<std::string_view> collections) {
  std::vector<std::string> parts = absl::StrSplit(base::AsAbsl(name), '/');
  // Three collections need exactly 6 parts, four need 8. This also keeps parts[i + 1] in range
  // below, and refuses a slash added before or after a valid name, since it adds an empty part.
  if (parts.size() != 2 * collections.size()) return std::nullopt;
  std::vector<std::string> ids;
  size_t i = 0;
  for (std::string_view collection : collections) {
    if (parts[i] != collection || parts[i + 1].empty()) return std::nullopt;
    ids.push_back(std::move(parts[i + 1]));
    i += 2;
  }
  return ids;
}

}  // namespace

base::Result<ConnectorName> ParseConnector(std::string_view name) {
  auto ids = Match(name, {"projects", "locations", "services", "connectors"});
  if (!ids) return base::Errorf("invalid Connector resource name %v", name);
  ConnectorName out;
  out.Project = (*ids)[0];
  out.Location = (*ids)[1];
  out.Service = (*ids)[2];
  out.Connector = (*ids)[3];
  return out;
}

base::Result<ServiceName> ParseService(std::string_view name) {
  auto ids = Match(name, {"projects", "locations", "services"});
  if (!ids) return base::Errorf("invalid service resource name %v", name);
  return ServiceName{(*ids)[0], (*ids)[1], (*ids)[2]};
}

}  // namespace tessaro::resource
