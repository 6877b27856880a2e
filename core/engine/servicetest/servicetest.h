#pragma once

// Engine services of both kinds for the dump's and the resolver provider's
// tests: one in-memory service over a store of its own, or one PostgreSQL
// service in a schema of its own on a scratch database, migrated to the
// compiled schema's model.

#include <functional>
#include <memory>
#include <string>

#include "core/engine/service.h"
#include "core/engineapi/env/db.h"
#include "core/resolver/resolver.h"
#include "lib/base/value.h"

namespace tessaro::servicetest {

enum class Kind { kMemory, kPostgres };
std::string KindName(Kind kind);

struct Options {
  // Required for kPostgres.
  std::shared_ptr<engineenv::DB> DB;
  // The PostgreSQL schema of the service's tables.
  std::string SchemaName;
  // Null: the environment's default resolver provider.
  resolver::ProviderFactory NewResolver;
  // When set, the service's data source is what it makes of the usual one.
  std::function<std::shared_ptr<const engine::DataSource>(std::shared_ptr<const engine::DataSource>)> WrapSource;
};

class TestService {
 public:
  // The service with `schema` applied (and migrated on PostgreSQL); a
  // failure is a test failure. An empty `schema` leaves the service without
  // one.
  static std::unique_ptr<TestService> Make(Kind kind, const std::string& schema, const Options& options);

  // Runs `query` as the administrator through ExecuteGraphql.
  result::Result Run(const std::string& query, const base::Object& variables = {}) const;
  // Run, the data as JSON with sorted keys, then one line per error or the
  // status.
  std::string RunText(const std::string& query, const base::Object& variables = {}) const;

  Kind kind;
  std::shared_ptr<engine::Service> service;
};

}  // namespace tessaro::servicetest
