#pragma once

// Resource names of the data plane:
//   projects/{project}/locations/{location}/services/{service}
//   projects/{project}/locations/{location}/services/{service}/connectors/{connector}
// Each id is one or more characters other than "/"; the whole text must match.

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace tessaro::resource {

struct ServiceName {
  std::string Project;
  std::string Location;
  std::string Service;

  friend bool operator==(const ServiceName&, const ServiceName&) = default;
};

struct ConnectorName : ServiceName {
  std::string Connector;

  friend bool operator==(const ConnectorName&, const ConnectorName&) = default;
};

// Fails with "invalid Connector resource name %v" when `name` does not match.
base::Result<ConnectorName> ParseConnector(std::string_view name);
// Fails with "invalid service resource name %v" when `name` does not match.
base::Result<ServiceName> ParseService(std::string_view name);

}  // namespace tessaro::resource
